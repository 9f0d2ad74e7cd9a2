// The administration command: agent jobs, logins, a database's users, the error log and the
// query store as row listings, and control of one agent job.
#include "admin/admin.h"
#include "commands.h"

#include <cstring>

namespace {

// The agent's own status codes, from the activity row the join selects: 1 executing, 4 idle.
constexpr char kJobsQuery[] =
    "SELECT j.job_id, j.name, j.enabled, j.description, j.date_created, CASE WHEN s.job_id IS "
    "NULL THEN 4 ELSE 1 END AS current_execution_status FROM msdb.dbo.sysjobs j LEFT JOIN "
    "msdb.dbo.sysjobactivity s ON s.job_id = j.job_id AND s.session_id = (SELECT "
    "MAX(session_id) FROM msdb.dbo.sysjobactivity) AND s.start_execution_date IS NOT NULL AND "
    "s.stop_execution_date IS NULL ORDER BY j.name";

constexpr char kLoginsQuery[] =
    "SELECT sp.name, sp.type_desc, sp.is_disabled, sp.create_date, sp.default_database_name, "
    "dl.name AS default_server_role FROM sys.server_principals sp LEFT JOIN "
    "sys.server_role_members rm ON rm.member_principal_id = sp.principal_id LEFT JOIN "
    "sys.server_principals dl ON dl.principal_id = rm.role_principal_id WHERE sp.type IN "
    "('S','U','G') ORDER BY sp.name";

// Every %s takes the database name, bracket-quoted.
constexpr char kDbUsersQuery[] =
    "SELECT dp.name, dp.type_desc, dp.authentication_type_desc, ISNULL(STRING_AGG(rp.name, ', "
    "') WITHIN GROUP (ORDER BY rp.name), '') AS roles FROM %s.sys.database_principals dp LEFT "
    "JOIN %s.sys.database_role_members rm ON rm.member_principal_id = dp.principal_id LEFT JOIN "
    "%s.sys.database_principals rp ON rp.principal_id = rm.role_principal_id WHERE dp.type IN "
    "('S','U','G') GROUP BY dp.name, dp.type_desc, dp.authentication_type_desc ORDER BY "
    "dp.name";

constexpr char kErrorLogQuery[] = "EXEC master.sys.xp_readerrorlog 0, 1, N'', N''";

// Every %s takes the database name, bracket-quoted.
constexpr char kQueryStoreQuery[] =
    "SELECT TOP (100) q.query_id, p.plan_id, SUBSTRING(qt.query_sql_text, 1, 4000) AS "
    "query_sql_text, rs.count_executions, rs.avg_duration, rs.avg_cpu_time, "
    "rs.avg_logical_io_reads FROM %s.sys.query_store_runtime_stats rs JOIN "
    "%s.sys.query_store_plan p ON p.plan_id = rs.plan_id JOIN %s.sys.query_store_query q ON "
    "q.query_id = p.query_id JOIN %s.sys.query_store_query_text qt ON qt.query_text_id = "
    "q.query_text_id ORDER BY rs.avg_duration DESC";

constexpr int kListingRowCap = ZK_DEFAULT_ROW_CAP;
constexpr int kErrorLogRowCap = 2000;
constexpr int kQueryStoreRowCap = 100;

// A listing of the given database, its name in every %s of the statement.
char* database_listing(const char* conn_json, const char* database, const char* fmt,
                       int max_rows) {
  char ident[ZK_NAME_IDENT_CAP];
  if (zk_admin_database_ident(database, ident) != 0) return zk_err_json();
  char sql[kStatementCap];
  // The formats hold three or four %s; a surplus argument is ignored.
  if (zk_admin_fill_statement(sql, sizeof sql, fmt, ident, ident, ident, ident) != 0) {
    return zk_err_json();
  }
  return zk_admin_rows_json(conn_json, database, sql, max_rows);
}

}  // namespace

char* zk_impl_admin(const char* conn_json, const char* kind, const char* database,
                    const char* arg) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  const char* k = kind ? kind : "";
  const bool listing = strcmp(k, "db_users") == 0 || strcmp(k, "querystore") == 0;
  const char* db = listing ? zk_name_database(database, &conn) : nullptr;
  if (listing && !db) return zk_err_json();
  if (strcmp(k, "jobs") == 0)
    return zk_admin_rows_json(conn_json, "msdb", kJobsQuery, kListingRowCap);
  if (strcmp(k, "job_control") == 0) return zk_admin_job_control(&conn, arg);
  if (strcmp(k, "logins") == 0) {
    return zk_admin_rows_json(conn_json, "master", kLoginsQuery, kListingRowCap);
  }
  if (strcmp(k, "db_users") == 0) {
    return database_listing(conn_json, db, kDbUsersQuery, kListingRowCap);
  }
  if (strcmp(k, "errorlog") == 0) {
    return zk_admin_rows_json(conn_json, "master", kErrorLogQuery, kErrorLogRowCap);
  }
  if (strcmp(k, "querystore") == 0) {
    return database_listing(conn_json, db, kQueryStoreQuery, kQueryStoreRowCap);
  }
  zk_seterr("unknown admin kind: %s (jobs|job_control|logins|db_users|errorlog|querystore)", k);
  return zk_err_json();
}
