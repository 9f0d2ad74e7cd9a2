// The row-set answer shared by the listing commands: one statement's first result set as
// {"ok","columns","rows","row_count","error"}.
#include "admin/admin.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr char kListingFailed[] = "query failed";

}  // namespace

int sx_fill_statement(char* out, size_t cap, const char* fmt, ...) {
  sx_text t;
  sx_text_init(&t, out, cap);
  va_list ap;
  va_start(ap, fmt);
  sx_text_vprintf(&t, fmt, ap);
  va_end(ap);
  if (!t.cut) return 0;
  sx_seterr("statement too long");
  return -1;
}

int sx_database_ident(const char* database, char* out) {
  if (database && strlen(database) <= kNameMaxBytes &&
      sx_ident_escape(database, out, kNameIdentCap) == 0) {
    return 0;
  }
  sx_seterr("invalid database");
  return -1;
}

char* rows_json(const char* conn_json, const char* database, const char* sql, int max_rows) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  return sx_rows_answer(&conn, database, sql, max_rows, false);
}

char* sx_rows_answer(const sx_conn* conn, const char* database, const char* sql, int max_rows,
                     bool with_messages) {
  sx_reset();
  sx_session_guard session(sx_open(conn, database));
  if (!session.p) return sx_err_json();
  int message_index = sx_cap()->msg_count;

  sx_doc_guard doc(sx_new_doc());
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* cols = d ? yyjson_mut_arr(d) : nullptr;
  yyjson_mut_val* rows = d ? yyjson_mut_arr(d) : nullptr;
  int row_count = 0;
  int incomplete = 0;
  // Only a server error raised by this statement counts against it (see below).
  int rc;
  bool server_error;
  {
    sx_failure_scope scope;
    rc = sx_select_to_json(session.p, sql, max_rows, d, cols, rows, &row_count, &incomplete);
    server_error = scope.failed();
  }
  session.close();
  // Arrays with a column or row left out are never answered as the listing's.
  if (!d || !cols || !rows || incomplete) return sx_out_of_memory_json();

  // A server error while the listing ran (after some rows, say) fails it too: a list the
  // server did not finish is not reported as complete.
  const bool ok = rc == 0 && !server_error;
  const char* error = nullptr;
  if (!ok) {
    error = sx_err_msg();
    if (!error[0]) error = kListingFailed;
  }
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  if (!yyjson_mut_obj_add_bool(d, root, "ok", ok) ||
      !yyjson_mut_obj_add_val(d, root, "columns", cols) ||
      !yyjson_mut_obj_add_val(d, root, "rows", rows) ||
      !yyjson_mut_obj_add_int(d, root, "row_count", int64_t(yyjson_mut_arr_size(rows))) ||
      !sx_add_error(d, root, error) ||
      (with_messages && !sx_add_messages(d, root, sx_cap(), &message_index, 0, true))) {
    return sx_out_of_memory_json();
  }
  return sx_finish_doc(doc.release());
}
