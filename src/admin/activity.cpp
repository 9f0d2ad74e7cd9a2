// The activity monitor: four views of what the server is doing, each one listing from master.
#include "admin/admin.h"
#include "commands.h"

#include <cstring>

namespace {

// Every user session, idle ones included (they may hold locks in an open transaction): the
// request and its text are joined where there is one.
constexpr char kSessionsQuery[] =
    "SELECT s.session_id AS spid, DB_NAME(r.database_id) AS database_name, s.login_name, "
    "s.host_name, s.program_name, s.status AS session_status, r.status AS request_status, "
    "r.command, r.cpu_time, r.total_elapsed_time, r.blocking_session_id, r.wait_type, "
    "r.wait_time, SUBSTRING(st.text, (r.statement_start_offset/2)+1,  ((CASE "
    "r.statement_end_offset WHEN -1 THEN DATALENGTH(st.text)  ELSE r.statement_end_offset END "
    "- r.statement_start_offset)/2)+1) AS statement FROM sys.dm_exec_sessions s LEFT JOIN "
    "sys.dm_exec_requests r ON r.session_id = s.session_id OUTER APPLY "
    "sys.dm_exec_sql_text(r.sql_handle) st WHERE s.is_user_process = 1 ORDER BY s.session_id";

// Lists just the requests waiting on another session, so a blocker that is idle or not itself
// blocked shows up only as a blocked_by number. Statement offsets count bytes of two-byte
// characters: start 20 and end 58 give SUBSTRING(text, 11, 20). An end of -1 means the statement
// runs to the end of the batch, so the text's byte length stands in.
constexpr char kBlockingQuery[] =
    "SELECT r.session_id AS spid, r.blocking_session_id AS blocked_by, DB_NAME(r.database_id) "
    "AS database_name, r.wait_type, r.wait_time, r.command, s.login_name, s.host_name, "
    "SUBSTRING(st.text, (r.statement_start_offset/2)+1,  ((CASE r.statement_end_offset WHEN -1 "
    "THEN DATALENGTH(st.text)  ELSE r.statement_end_offset END - "
    "r.statement_start_offset)/2)+1) AS statement FROM sys.dm_exec_requests r JOIN "
    "sys.dm_exec_sessions s ON s.session_id = r.session_id CROSS APPLY "
    "sys.dm_exec_sql_text(r.sql_handle) st WHERE r.blocking_session_id <> 0 ORDER BY "
    "r.blocking_session_id, r.session_id";

// These are counters accumulated across the server, not waits in progress; the two prefixes are
// filtered out before the top 100 are taken.
constexpr char kWaitsQuery[] =
    "SELECT TOP (100) wait_type, waiting_tasks_count, wait_time_ms, max_wait_time_ms, "
    "signal_wait_time_ms FROM sys.dm_os_wait_stats WHERE wait_type NOT LIKE 'SESSION%' AND "
    "wait_type NOT LIKE 'SLEEP%' ORDER BY wait_time_ms DESC";

// Ranks by total time, not average: 1000 runs of 5 ms come before one run of 2 s. NULLIF turns a
// zero count into a NULL average instead of a divide error. The text is the start of the whole
// batch, so several rows can show the same text.
constexpr char kExpensiveQuery[] =
    "SELECT TOP (100) DB_NAME(st.dbid) AS database_name, SUBSTRING(st.text, 1, 4000) AS "
    "query_text, qs.total_elapsed_time, qs.total_worker_time, qs.execution_count, "
    "qs.total_elapsed_time / NULLIF(qs.execution_count,0) AS avg_elapsed_time FROM "
    "sys.dm_exec_query_stats qs CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) st ORDER BY "
    "qs.total_elapsed_time DESC";

struct view_def {
  const char* name;
  const char* sql;
};

// A view added here must also be named in the error text of zk_impl_activity, which spells the
// list out by hand.
constexpr view_def kViews[] = {
    {"sessions", kSessionsQuery},
    {"blocking", kBlockingQuery},
    {"waits", kWaitsQuery},
    {"expensive", kExpensiveQuery},
};

constexpr char kViewDatabase[] = "master";
// Sessions and blocking have no TOP of their own, so this cap is their only row limit here.
constexpr int kViewRowCap = ZK_DEFAULT_ROW_CAP;

}  // namespace

char* zk_impl_activity(const char* conn_json, const char* view) {
  // The view is judged before the settings are read.
  for (const view_def& v : kViews) {
    // A null view matches nothing and is reported below as an empty name. The caller's text is
    // only compared, never placed in a statement.
    if (view && strcmp(view, v.name) == 0) {
      return zk_admin_rows_json(conn_json, kViewDatabase, v.sql, kViewRowCap);
    }
  }
  zk_seterr("unknown activity view: %s (sessions|waits|expensive|blocking)", view ? view : "");
  return zk_err_json();
}
