// db-lib's two handlers, installed once per thread. db-lib calls them on the thread that made the
// failing call, so they write straight into that thread's capture record; a cancelled call and a
// login still waiting are answered by the cancel and the session code first.
#include "exec/exec.h"

namespace {

thread_local int installed = 0;
thread_local zk_msg_listener t_listener = nullptr;
thread_local void* t_listener_context = nullptr;

void tell_listener() {
  if (t_listener) t_listener(t_listener_context);
}

}  // namespace

int zk_err_handler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                   char* oserrstr) {
  // A call cancelled by request answers db-lib its own way and keeps the cancel text.
  const int cancel_answer = zk_cancel_on_error(dbproc, dberr);
  if (cancel_answer >= 0) return cancel_answer;
  // A login still within its own time-out waits on.
  const int login_answer = zk_login_wait_answer(dbproc, dberr);
  if (login_answer >= 0) return login_answer;
  if (!dberrstr) return INT_CANCEL;
  zk_capture* c = zk_cap();
  c->last_dberr = dberr;
  c->last_oserr = oserr;
  if (severity > 10 || dberr == SYBECONN) c->failed = 1;
  // A call on a session already lost says only that it is lost: the text that says why (a
  // read that met the end of the stream, a time-out, a bad token) stays.
  if (dberr == SYBEDDNE && c->has_error && c->error[0]) return INT_CANCEL;
  if (oserrstr && *oserrstr) {
    zk_seterr("%s (dberr=%d, oserr=%d: %s)", dberrstr, dberr, oserr, oserrstr);
  } else {
    zk_seterr("%s (dberr=%d)", dberrstr, dberr);
  }
  c->error_dberr = dberr;
  return INT_CANCEL;
}

int zk_msg_handler(DBPROCESS* /*dbproc*/, DBINT msgno, int msgstate, int severity, char* msgtext,
                   char* srvname, char* procname, int line) {
  if (!msgtext) return 0;
  zk_cap()->last_msgno = static_cast<int>(msgno);
  if (msgno != SYBECONN && severity <= 10) {
    if (msgno == ZK_MSG_DATABASE_CHANGED || msgno == ZK_MSG_LANGUAGE_CHANGED) return 0;
    zk_add_server_msg(msgno == 0 ? "print" : "info", msgno, severity, msgstate, line, msgtext,
                   srvname, procname);
    tell_listener();
    return 0;
  }
  zk_cap()->failed = 1;
  if (severity > 10) ++zk_cap()->server_errors;
  zk_seterr_server(msgtext, static_cast<int>(msgno), severity, msgstate, line);
  zk_add_server_msg("error", msgno, severity, msgstate, line, msgtext, srvname, procname);
  tell_listener();
  return 2;
}

void zk_set_msg_listener(zk_msg_listener listener, void* context) {
  t_listener = listener;
  t_listener_context = context;
}

void zk_install_handlers() {
  if (installed) return;
  dberrhandle(zk_err_handler);
  dbmsghandle(zk_msg_handler);
  installed = 1;
}
