// The answer of a statement run for its effect (a backup, a job procedure): did it succeed,
// what was sent, the server's reason when it did not and everything the server said.
#include "admin_common.h"

sx_conn sx_long_work_settings(const sx_conn* conn) {
  sx_conn c = *conn;
  if (!c.query_timeout_set) c.query_timeout_s = 0;
  return c;
}

char* sx_effect_answer(const sx_conn* conn, const char* database, const char* statement,
                       bool with_arrays, const char* fallback) {
  sx_reset();
  sx_session_guard session(sx_open(conn, database));
  if (!session.p) return sx_err_json();
  int message_index = sx_cap()->msg_count;
  const bool ok = sx_exec_simple(session.p, statement) == 0;
  session.close();

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  const char* error = nullptr;
  if (!ok) {
    error = sx_err_msg();
    if (!error[0]) error = fallback;
  }
  bool built = yyjson_mut_obj_add_bool(d, root, "ok", ok);
  if (with_arrays) {
    built = built && yyjson_mut_obj_add_arr(d, root, "columns") &&
            yyjson_mut_obj_add_arr(d, root, "rows");
  }
  built = built && yyjson_mut_obj_add_strcpy(d, root, "sql", statement) &&
          (error ? yyjson_mut_obj_add_strcpy(d, root, "error", error)
                 : yyjson_mut_obj_add_null(d, root, "error")) &&
          sx_add_messages(d, root, sx_cap(), &message_index, 0, true);
  if (!built) {
    sx_seterr("out of memory");
    return sx_err_json();
  }
  return sx_finish_doc(doc.release());
}
