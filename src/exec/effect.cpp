// One statement run for its effect on a session of its own: the run shared by the commands
// that answer whether it happened and what the server said (a backup, a job procedure, a KILL).
#include "exec/exec.h"

int sx_run_for_effect(const sx_conn* conn, const char* database, const char* statement,
                      const char* fallback, sx_effect_run* out) {
  sx_reset();
  sx_session_guard session(sx_open(conn, database));
  if (!session.p) return -1;
  out->encrypted = sx_opened_encrypted();
  out->message_index = sx_cap()->msg_count;
  const int64_t start = sx_now_ms();
  const int rc = sx_exec_simple(session.p, statement);
  out->elapsed_ms = sx_now_ms() - start;
  out->ok = rc == 0 && !sx_cap()->failed;
  session.close();
  out->error = nullptr;
  if (!out->ok) {
    out->error = sx_err_msg();
    if (!out->error[0]) out->error = fallback;
  }
  return 0;
}
