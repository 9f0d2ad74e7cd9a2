// The connection test: opens a session from separate arguments, asks for the server's version,
// the current database and the session id, and reports how long the opening took.
#include "exec/exec.h"
#include "commands.h"

#include <cstring>

namespace {

constexpr char kVersionQuery[] = "SELECT @@version";
constexpr char kDatabaseQuery[] = "SELECT DB_NAME()";

}  // namespace

char* zk_impl_connect_test(const char* host, int port, const char* user, const char* password,
                           const char* database, int encrypt, int timeout_s) {
  zk_reset();
  if (!host || !host[0] || !user || !user[0]) {
    zk_seterr("host and user are required");
    return zk_err_json();
  }
  char refused[128];
  if (zk_check_credentials(user, password, refused, sizeof refused) != 0) {
    zk_seterr("%s", refused);
    return zk_err_json();
  }
  zk_conn conn;
  zk_conn_defaults(&conn);
  zk_copy_text(conn.host, sizeof conn.host, host);
  conn.port = port > 0 ? port : 1433;
  zk_copy_text(conn.user, sizeof conn.user, user);
  zk_copy_text(conn.password, sizeof conn.password, password);
  zk_copy_text(conn.database, sizeof conn.database, database);
  conn.encrypt = encrypt;
  conn.login_timeout_s = zk_clamp_timeout(timeout_s);
  conn.query_timeout_s = conn.login_timeout_s;

  const int64_t start = zk_now_ms();
  zk_session_guard session(zk_open(&conn, conn.database[0] ? conn.database : "master"));
  const int64_t elapsed = zk_now_ms() - start;

  char version[512] = {0};
  char dbname[256] = {0};
  int spid = 0;
  const bool opened = session.p != nullptr;
  bool answered = false;
  if (opened) {
    // A query the server refuses leaves its member empty, its text readable as the last error.
    // A session lost on the way (dropped, timed out) is no working connection: the answer
    // says so, with what it did read.
    zk_scalar(session.p, kVersionQuery, version, sizeof version);
    zk_scalar(session.p, kDatabaseQuery, dbname, sizeof dbname);
    answered = !DBDEAD(session.p);
    spid = answered ? dbspid(session.p) : 0;  // db-lib answers -1 for a lost session
    session.close();
  }

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  bool added;
  if (opened) {
    const char* error = nullptr;
    if (!answered) {
      error = zk_err_msg();
      if (!error[0]) error = "connect failed";
    }
    added = yyjson_mut_obj_add_bool(d, root, "ok", answered) &&
            yyjson_mut_obj_add_strcpy(d, root, "server_version", version) &&
            yyjson_mut_obj_add_int(d, root, "spid", spid) &&
            yyjson_mut_obj_add_strcpy(d, root, "database", dbname) &&
            yyjson_mut_obj_add_int(d, root, "elapsed_ms", elapsed) &&
            zk_add_error(d, root, error) &&
            yyjson_mut_obj_add_bool(d, root, "encrypted", zk_opened_encrypted());
  } else {
    const char* error = zk_err_msg();
    if (!error[0]) error = "connect failed";
    added = yyjson_mut_obj_add_bool(d, root, "ok", false) &&
            yyjson_mut_obj_add_null(d, root, "server_version") &&
            yyjson_mut_obj_add_int(d, root, "spid", 0) &&
            yyjson_mut_obj_add_null(d, root, "database") &&
            yyjson_mut_obj_add_int(d, root, "elapsed_ms", elapsed) &&
            yyjson_mut_obj_add_strcpy(d, root, "error", error) &&
            yyjson_mut_obj_add_bool(d, root, "encrypted", false);
  }
  if (!added) return zk_out_of_memory_json();
  return zk_finish_doc(doc.release());
}
