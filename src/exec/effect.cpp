// One statement run for its effect on a session of its own: the run shared by the commands
// that answer whether it happened and what the server said (a backup, a job procedure, a KILL).
#include "exec/exec.h"

int zk_run_for_effect(const zk_conn* conn, const char* database, const char* statement,
                      const char* fallback, zk_effect_run* out) {
  zk_reset();
  zk_session_guard session(zk_open(conn, database));
  if (!session.p) return -1;
  out->encrypted = zk_opened_encrypted();
  out->message_index = zk_cap()->msg_count;
  const int64_t start = zk_now_ms();
  const int rc = zk_exec_simple(session.p, statement);
  out->elapsed_ms = zk_now_ms() - start;
  out->ok = rc == 0 && !zk_cap()->failed;
  session.close();
  out->error = nullptr;
  if (!out->ok) {
    out->error = zk_err_msg();
    if (!out->error[0]) out->error = fallback;
  }
  return 0;
}
