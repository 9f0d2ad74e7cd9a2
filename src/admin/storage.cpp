// The storage command: a database's files with their space use, shrinking one file, a backup
// to a file on the server, and the backup history.
#include "admin/admin.h"
#include "commands.h"

#include <cstring>

namespace {

// Turns a storage action into a T-SQL statement and answers the server's result set as JSON.
// zk_impl_storage parses the settings and picks the action; the helpers quote the names they are
// given, fill a query template and hand it to the shared row answer, while a backup goes to
// zk_admin_storage_backup. The templates are printf formats, so the order and number of their %s
// must match the arguments at the call. A refusal sets the thread's error text first, since the
// answer is built from it.
constexpr char kFilesQuery[] =
    "SELECT f.name AS logical_name, CAST(FILEPROPERTY(f.name, 'SpaceUsed') AS bigint) AS "
    "used_pages, f.size AS size_pages, CASE WHEN f.size > FILEPROPERTY(f.name,'SpaceUsed')  "
    "THEN f.size - FILEPROPERTY(f.name,'SpaceUsed') ELSE 0 END AS free_pages, CASE WHEN f.size "
    "> FILEPROPERTY(f.name,'SpaceUsed')  THEN (f.size - FILEPROPERTY(f.name,'SpaceUsed')) * 8 / "
    "1024 ELSE 0 END AS free_mb, f.type_desc AS file_type, mf.physical_name FROM "
    "%s.sys.database_files f JOIN %s.sys.master_files mf ON mf.database_id = DB_ID(N'%s') AND "
    "mf.file_id = f.file_id ORDER BY f.file_id";
// Target size 0: as far as the file's contents allow.
constexpr char kShrinkStatement[] = "DBCC SHRINKFILE(N'%s', 0) WITH NO_INFOMSGS";
constexpr char kHistoryQuery[] =
    "SELECT TOP (200) bs.database_name, bs.type AS backup_type, bs.backup_start_date, "
    "bs.backup_finish_date, bs.compressed_backup_size, bs.media_set_id, "
    "bmf.physical_device_name FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily bmf "
    "ON bmf.media_set_id = bs.media_set_id %s%s%sORDER BY bs.backup_start_date DESC";
constexpr char kHistoryFilterStart[] = "WHERE bs.database_name = N'";
// With a filter the query ends in N'Sales'ORDER BY, where the closing quote separates the tokens;
// without one, three empty pieces leave the join followed by ORDER BY.
constexpr char kHistoryFilterEnd[] = "'";

constexpr int kFilesRowCap = ZK_DEFAULT_ROW_CAP;
constexpr int kShrinkRowCap = 500;
// Matches TOP (200) in kHistoryQuery. The join gives one row per media family, so a backup striped
// over four files takes four of the 200.
constexpr int kHistoryRowCap = 200;
constexpr char kHistoryDatabase[] = "msdb";

char* fail(const char* text) {
  zk_seterr("%s", text);
  return zk_err_json();
}

char* files(const char* conn_json, const char* database) {
  char ident[ZK_NAME_IDENT_CAP];
  char literal[ZK_NAME_LITERAL_CAP];
  if (zk_admin_database_ident(database, ident) != 0) return zk_err_json();
  if (zk_sql_escape(database, literal, sizeof literal) != 0) return fail("invalid database");
  char sql[kStatementCap];
  if (zk_admin_fill_statement(sql, sizeof sql, kFilesQuery, ident, ident, literal) != 0) {
    return zk_err_json();
  }
  // FILEPROPERTY looks names up in the session's current database, so the session is opened in the
  // same database the query names.
  return zk_admin_rows_json(conn_json, database, sql, kFilesRowCap);
}

char* shrink(const zk_conn* conn, const char* database, const char* file) {
  if (!file || !file[0]) return fail("shrink requires arg = logical file name");
  char literal[ZK_NAME_LITERAL_CAP];
  if (zk_sql_escape(file, literal, sizeof literal) != 0) return fail("invalid file name");
  char sql[kStatementCap];
  if (zk_admin_fill_statement(sql, sizeof sql, kShrinkStatement, literal) != 0)
    return zk_err_json();
  const zk_conn unhurried = zk_admin_long_work_settings(conn);
  // DBCC SHRINKFILE acts on the current database and the statement names none: the database passed
  // here decides whose file shrinks.
  return zk_admin_rows_answer(&unhurried, database, sql, kShrinkRowCap, true);
}

char* history(const char* conn_json, const char* database) {
  // Only the argument counts: without one, the backups of every database are listed.
  char literal[ZK_NAME_LITERAL_CAP] = "";
  const bool filtered = database && database[0];
  if (filtered && zk_sql_escape(database, literal, sizeof literal) != 0) {
    return fail("invalid database");
  }
  char sql[kStatementCap];
  if (zk_admin_fill_statement(sql, sizeof sql, kHistoryQuery, filtered ? kHistoryFilterStart : "",
                              literal, filtered ? kHistoryFilterEnd : "") != 0) {
    return zk_err_json();
  }
  return zk_admin_rows_json(conn_json, kHistoryDatabase, sql, kHistoryRowCap);
}

}  // namespace

char* zk_impl_storage(const char* conn_json, const char* database, const char* action,
                      const char* arg) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  const char* a = action ? action : "";
  if (strcmp(a, "history") == 0) return history(conn_json, database);
  // Settled before the database is named, so that an unknown action is answered with the list of
  // actions and not with a database error.
  const bool known = strcmp(a, "files") == 0 || strcmp(a, "shrink") == 0 || strcmp(a, "backup") == 0;
  const char* db = known ? zk_name_database(database, &conn) : nullptr;
  if (known && !db) return zk_err_json();
  if (strcmp(a, "files") == 0) return files(conn_json, db);
  if (strcmp(a, "shrink") == 0) return shrink(&conn, db, arg);
  if (strcmp(a, "backup") == 0) return zk_admin_storage_backup(&conn, db, arg);
  zk_seterr("unknown storage action: %s (files|shrink|backup|history)", a);
  return zk_err_json();
}
