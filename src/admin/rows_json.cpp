// The row-set answer shared by the listing commands: one statement's first result set as
// {"ok","columns","rows","row_count","error"}.
#include "admin/admin.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr char kListingFailed[] = "query failed";

}  // namespace

int zk_admin_fill_statement(char* out, size_t cap, const char* fmt, ...) {
  zk_text t;
  zk_text_init(&t, out, cap);
  va_list ap;
  va_start(ap, fmt);
  zk_text_vprintf(&t, fmt, ap);
  va_end(ap);
  if (!t.cut) return 0;
  zk_seterr("statement too long");
  return -1;
}

int zk_admin_database_ident(const char* database, char* out) {
  if (database && strlen(database) <= ZK_NAME_MAX_BYTES &&
      zk_ident_escape(database, out, ZK_NAME_IDENT_CAP) == 0) {
    return 0;
  }
  zk_seterr("invalid database");
  return -1;
}

char* zk_admin_rows_json(const char* conn_json, const char* database, const char* sql,
                         int max_rows) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  return zk_admin_rows_answer(&conn, database, sql, max_rows, false);
}

char* zk_admin_rows_answer(const zk_conn* conn, const char* database, const char* sql, int max_rows,
                           bool with_messages) {
  zk_reset();
  zk_session_guard session(zk_open(conn, database));
  if (!session.p) return zk_err_json();
  int message_index = zk_cap()->msg_count;

  zk_doc_guard doc(zk_new_doc());
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* cols = d ? yyjson_mut_arr(d) : nullptr;
  yyjson_mut_val* rows = d ? yyjson_mut_arr(d) : nullptr;
  int row_count = 0;
  int incomplete = 0;
  // Only a server error raised by this statement counts against it (see below).
  int rc;
  bool server_error;
  {
    zk_failure_scope scope;
    rc = zk_select_to_json(session.p, sql, max_rows, d, cols, rows, &row_count, &incomplete);
    server_error = scope.failed();
  }
  session.close();
  // Arrays with a column or row left out are never answered as the listing's.
  if (!d || !cols || !rows || incomplete) return zk_out_of_memory_json();

  // A server error while the listing ran (after some rows, say) fails it too: a list the
  // server did not finish is not reported as complete.
  const bool ok = rc == 0 && !server_error;
  const char* error = nullptr;
  if (!ok) {
    error = zk_err_msg();
    if (!error[0]) error = kListingFailed;
  }
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  if (!yyjson_mut_obj_add_bool(d, root, "ok", ok) ||
      !yyjson_mut_obj_add_val(d, root, "columns", cols) ||
      !yyjson_mut_obj_add_val(d, root, "rows", rows) ||
      !yyjson_mut_obj_add_int(d, root, "row_count", int64_t(yyjson_mut_arr_size(rows))) ||
      !zk_add_error(d, root, error) ||
      (with_messages && !zk_add_messages(d, root, zk_cap(), &message_index, 0, true))) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
