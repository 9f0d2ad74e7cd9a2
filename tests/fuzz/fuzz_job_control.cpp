// The job-control argument: the input is the arg text. It gives a statement exactly when it
// is a JSON object whose first "job_id" and "action" are texts without NUL or control bytes,
// the id at most 127 bytes once its quotes are doubled and the action one of the four; the
// statement is then that action's own text around one N'...' literal that gives the id back
// whole. Any other argument fails the call with one of its messages, in an envelope that is
// strict JSON.
#include <cstring>
#include <vector>

#include "admin/admin.h"
#include "fuzz_entry.h"
#include "fuzz_sql.h"

using namespace zelk_fuzz;

namespace {

struct read_doc {
  yyjson_doc* d;
  ~read_doc() { yyjson_doc_free(d); }
};

struct action_text {
  const char* action;
  const char* before;  // the statement up to the id's literal
  const char* after;
};

const action_text kActions[] = {
    {"start", "EXEC msdb.dbo.sp_start_job @job_id = ", ""},
    {"stop", "EXEC msdb.dbo.sp_stop_job @job_id = ", ""},
    {"enable", "EXEC msdb.dbo.sp_update_job @job_id = ", ", @enabled = 1"},
    {"disable", "EXEC msdb.dbo.sp_update_job @job_id = ", ", @enabled = 0"},
};

const char* const kMessages[] = {
    "job_control requires arg JSON",
    "arg must be JSON: {\"job_id\":\"...\",\"action\":\"start|stop|enable|disable\"}",
    "job_id and action required",
    "invalid job id/action",
};

// A text member the argument may use: no NUL and no control byte but tab, LF and CR.
bool plain(yyjson_val* v, size_t cap) {
  const char* s = yyjson_get_str(v);
  size_t escaped = 0;
  for (size_t i = 0; i < yyjson_get_len(v); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    escaped += c == '\'' ? 2 : 1;
  }
  return escaped + 1 <= cap;
}

int check_failure(const char* expected_prefix) {
  const std::string e = zk_err();
  bool known = false;
  for (const char* m : kMessages) known = known || e == m;
  if (!known && e.rfind("unknown job action: ", 0) != 0) return broken("unknown message");
  if (expected_prefix && e.rfind(expected_prefix, 0) != 0) return broken("another failure than expected");
  char* answer = zk_err_json();
  read_doc a{answer ? yyjson_read(answer, strlen(answer), 0) : nullptr};
  free(answer);
  if (!yyjson_is_false(yyjson_obj_get(yyjson_doc_get_root(a.d), "ok"))) {
    return broken("error envelope is not strict JSON with ok false");
  }
  return 0;
}

}  // namespace

int zelk_fuzz_job_control(const uint8_t* data, size_t size) {
  const std::string arg = as_text(data, size);
  read_doc doc{yyjson_read(arg.data(), arg.size(), 0)};
  yyjson_val* root = yyjson_doc_get_root(doc.d);
  yyjson_val* id = yyjson_is_obj(root) ? yyjson_obj_get(root, "job_id") : nullptr;
  yyjson_val* action = yyjson_is_obj(root) ? yyjson_obj_get(root, "action") : nullptr;

  // What the argument must give: a failure beginning with this text, or (null) a statement.
  const char* failure = nullptr;
  const action_text* chosen = nullptr;
  if (arg.empty()) failure = kMessages[0];
  else if (!doc.d) failure = kMessages[1];
  else if (!yyjson_is_str(id) || !yyjson_is_str(action)) failure = kMessages[2];
  else if (!plain(id, 128) || !plain(action, 64)) failure = kMessages[3];
  else {
    for (const action_text& a : kActions) {
      if (std::string(yyjson_get_str(action), yyjson_get_len(action)) == a.action) chosen = &a;
    }
    if (!chosen) failure = "unknown job action: ";
  }

  std::vector<char> sql(kJobStatementCap, '\x5A');
  zk_reset();
  const int rc = zk_admin_job_control_statement(arg.c_str(), sql.data(), sql.size());
  if (rc != 0) {
    if (!failure) return broken("a sound argument was refused");
    const int r = check_failure(failure);
    zk_reset();
    return r;
  }
  if (failure) return broken("an argument its rules refuse gave a statement");
  if (!memchr(sql.data(), '\0', sql.size())) return broken("statement not terminated");
  const std::string s = sql.data();
  const size_t before = strlen(chosen->before), after = strlen(chosen->after);
  if (s.size() < before + after || s.compare(0, before, chosen->before) != 0 ||
      s.compare(s.size() - after, after, chosen->after) != 0) {
    return broken("statement is not the action's own text");
  }
  std::vector<sql_token> t;
  if (const char* why = sql_tokens(s.substr(before, s.size() - before - after), {}, &t)) return broken(why);
  if (t.size() != 1 || !literal_matches(t[0], id)) return broken("the id's literal does not give it back whole");
  return 0;
}
