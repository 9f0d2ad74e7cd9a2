// Job control: starts, stops, enables or disables one agent job through msdb's procedures.
// Every check of the argument comes before a session is opened.
#include "admin/admin.h"

#include <cstring>

namespace {

struct job_action {
  const char* name;
  const char* statement;  // %s: the job id, quotes doubled
};

constexpr job_action kJobActions[] = {
    {"start", "EXEC msdb.dbo.sp_start_job @job_id = N'%s'"},
    {"stop", "EXEC msdb.dbo.sp_stop_job @job_id = N'%s'"},
    {"enable", "EXEC msdb.dbo.sp_update_job @job_id = N'%s', @enabled = 1"},
    {"disable", "EXEC msdb.dbo.sp_update_job @job_id = N'%s', @enabled = 0"},
};

constexpr char kNotJson[] =
    "arg must be JSON: {\"job_id\":\"...\",\"action\":\"start|stop|enable|disable\"}";
constexpr size_t kJobIdCap = 128;
constexpr size_t kActionCap = 64;
constexpr char kJobControlFailed[] = "job control failed";
constexpr char kJobDatabase[] = "msdb";

struct read_doc_guard {
  yyjson_doc* d = nullptr;
  ~read_doc_guard() { yyjson_doc_free(d); }
};

int fail(const char* text) {
  zk_seterr("%s", text);
  return -1;
}

}  // namespace

int zk_admin_job_control_statement(const char* arg, char* sql, size_t cap) {
  if (!arg || !arg[0]) return fail("job_control requires arg JSON");
  read_doc_guard doc;
  doc.d = yyjson_read(arg, strlen(arg), 0);
  if (!doc.d) return fail(kNotJson);
  // Names compare as exact bytes and the first of a repeated member counts.
  yyjson_val* root = yyjson_doc_get_root(doc.d);
  yyjson_val* id = yyjson_is_obj(root) ? yyjson_obj_get(root, "job_id") : nullptr;
  yyjson_val* action = yyjson_is_obj(root) ? yyjson_obj_get(root, "action") : nullptr;
  if (!yyjson_is_str(id) || !yyjson_is_str(action)) return fail("job_id and action required");

  // A text holding NUL would reach the server cut at it.
  const bool whole = strlen(yyjson_get_str(id)) == yyjson_get_len(id) &&
                     strlen(yyjson_get_str(action)) == yyjson_get_len(action);
  char id_literal[kJobIdCap];
  char action_literal[kActionCap];
  if (!whole || zk_sql_escape(yyjson_get_str(id), id_literal, sizeof id_literal) != 0 ||
      zk_sql_escape(yyjson_get_str(action), action_literal, sizeof action_literal) != 0) {
    return fail("invalid job id/action");
  }
  const char* name = yyjson_get_str(action);
  const job_action* chosen = nullptr;
  for (const job_action& a : kJobActions) {
    if (strcmp(name, a.name) == 0) chosen = &a;
  }
  if (!chosen) {
    zk_seterr("unknown job action: %s", name);
    return -1;
  }
  return zk_admin_fill_statement(sql, cap, chosen->statement, id_literal);
}

char* zk_admin_job_control(const zk_conn* conn, const char* arg) {
  char sql[kJobStatementCap];
  if (zk_admin_job_control_statement(arg, sql, sizeof sql) != 0) return zk_err_json();
  return zk_admin_effect_answer(conn, kJobDatabase, sql, false, kJobControlFailed);
}
