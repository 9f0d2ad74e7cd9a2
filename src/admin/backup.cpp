// The backup action: BACKUP DATABASE to a file on the server, run from master without a
// statement time-out unless the caller set one. The answer says whether it finished and carries
// its progress messages.
#include "admin/admin.h"

namespace {

// Overwrites the file, compresses, and reports progress every 10 percent.
constexpr char kBackupStatement[] =
    "BACKUP DATABASE %s TO DISK = N'%s' WITH INIT, COMPRESSION, STATS = 10";
constexpr size_t kPathLiteralCap = 1024;
constexpr char kBackupFailed[] = "backup failed";
constexpr char kBackupSessionDatabase[] = "master";

}  // namespace

char* sx_storage_backup(const sx_conn* conn, const char* database, const char* path) {
  if (!path || !path[0]) {
    sx_seterr("backup requires arg = destination file path");
    return sx_err_json();
  }
  char path_literal[kPathLiteralCap];
  if (sx_sql_escape(path, path_literal, sizeof path_literal) != 0) {
    sx_seterr("invalid path");
    return sx_err_json();
  }
  char ident[kNameIdentCap];
  if (sx_database_ident(database, ident) != 0) return sx_err_json();
  char sql[kStatementCap];
  if (sx_fill_statement(sql, sizeof sql, kBackupStatement, ident, path_literal) != 0) {
    return sx_err_json();
  }
  const sx_conn unhurried = sx_long_work_settings(conn);
  return sx_effect_answer(&unhurried, kBackupSessionDatabase, sql, true, kBackupFailed);
}
