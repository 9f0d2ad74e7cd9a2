// The answer of a statement run for its effect (a backup, a job procedure): did it succeed,
// what was sent, the server's reason when it did not and everything the server said.
#include "admin/admin.h"

zk_conn zk_admin_long_work_settings(const zk_conn* conn) {
  zk_conn c = *conn;
  if (!c.query_timeout_set) c.query_timeout_s = 0;
  return c;
}

char* zk_admin_effect_answer(const zk_conn* conn, const char* database, const char* statement,
                             bool with_arrays, const char* fallback) {
  zk_effect_run run;
  if (zk_run_for_effect(conn, database, statement, fallback, &run) != 0) return zk_err_json();

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  bool built = yyjson_mut_obj_add_bool(d, root, "ok", run.ok);
  if (with_arrays) {
    built = built && yyjson_mut_obj_add_arr(d, root, "columns") &&
            yyjson_mut_obj_add_arr(d, root, "rows");
  }
  built = built && yyjson_mut_obj_add_strcpy(d, root, "sql", statement) &&
          zk_add_error(d, root, run.error) &&
          zk_add_messages(d, root, zk_cap(), &run.message_index, 0, true);
  if (!built) return zk_out_of_memory_json();
  return zk_finish_doc(doc.release());
}
