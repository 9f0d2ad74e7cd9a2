// The session kill: ends a server session by its id from a session opened on master.
#include "exec/exec.h"
#include "commands.h"

#include <cstdio>

namespace {

constexpr int kMaxSpid = 32767;

}  // namespace

char* zk_impl_kill_spid(const char* conn_json, int spid) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  if (spid < 1 || spid > kMaxSpid) {
    zk_seterr("spid out of range: %d", spid);
    return zk_err_json();
  }

  char statement[64];
  // KILL accepts no variable in T-SQL, so the id is printed into the text. The range check above
  // bounds its length: the longest statement, "KILL 32767", takes 10 characters and its
  // terminator.
  snprintf(statement, sizeof statement, "KILL %d", spid);
  zk_effect_run run;
  if (zk_run_for_effect(&conn, "master", statement, "KILL failed", &run) != 0) {
    return zk_err_json();
  }

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  // Getting here does not mean that the kill succeeded: "ok" and "error" come from the run's own
  // record, so the answer can carry a failure beside the messages.
  if (!yyjson_mut_obj_add_bool(d, root, "ok", run.ok) ||
      !yyjson_mut_obj_add_int(d, root, "spid", spid) ||
      !yyjson_mut_obj_add_int(d, root, "elapsed_ms", run.elapsed_ms) ||
      !zk_add_error(d, root, run.error) ||
      !yyjson_mut_obj_add_bool(d, root, "encrypted", run.encrypted) ||
      !zk_add_messages(d, root, zk_cap(), &run.message_index, 0, true)) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
