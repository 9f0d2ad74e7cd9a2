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

char* zk_admin_storage_backup(const zk_conn* conn, const char* database, const char* path) {
  if (!path || !path[0]) {
    zk_seterr("backup requires arg = destination file path");
    return zk_err_json();
  }
  char path_literal[kPathLiteralCap];
  if (zk_sql_escape(path, path_literal, sizeof path_literal) != 0) {
    zk_seterr("invalid path");
    return zk_err_json();
  }
  char ident[ZK_NAME_IDENT_CAP];
  if (zk_admin_database_ident(database, ident) != 0) return zk_err_json();
  char sql[kStatementCap];
  if (zk_admin_fill_statement(sql, sizeof sql, kBackupStatement, ident, path_literal) != 0) {
    return zk_err_json();
  }
  const zk_conn unhurried = zk_admin_long_work_settings(conn);
  return zk_admin_effect_answer(&unhurried, kBackupSessionDatabase, sql, true, kBackupFailed);
}
