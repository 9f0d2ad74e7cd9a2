// The session kill: ends a server session by its id from a session opened on master.
#include "exec/exec.h"
#include "commands.h"

#include <cstdio>

namespace {

constexpr int kMaxSpid = 32767;

}  // namespace

char* sx_impl_kill_spid(const char* conn_json, int spid) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  if (spid < 1 || spid > kMaxSpid) {
    sx_seterr("spid out of range: %d", spid);
    return sx_err_json();
  }

  char statement[64];
  snprintf(statement, sizeof statement, "KILL %d", spid);
  sx_effect_run run;
  if (sx_run_for_effect(&conn, "master", statement, "KILL failed", &run) != 0) {
    return sx_err_json();
  }

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  if (!yyjson_mut_obj_add_bool(d, root, "ok", run.ok) ||
      !yyjson_mut_obj_add_int(d, root, "spid", spid) ||
      !yyjson_mut_obj_add_int(d, root, "elapsed_ms", run.elapsed_ms) ||
      !sx_add_error(d, root, run.error) ||
      !yyjson_mut_obj_add_bool(d, root, "encrypted", run.encrypted) ||
      !sx_add_messages(d, root, sx_cap(), &run.message_index, 0, true)) {
    return sx_out_of_memory_json();
  }
  return sx_finish_doc(doc.release());
}
