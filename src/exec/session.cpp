// Opening and closing server sessions: db-lib's one-time initialisation, the login record, the
// statements every session starts with and the switch to the command's database.
#include "zelk_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

int g_dbinit_done = 0;

namespace {

constexpr char kHostName[] = "quorvane";
constexpr char kCharset[] = "UTF-8";
constexpr char kTextSizeStatement[] = "SET TEXTSIZE 4194304";
constexpr char kEncryptQuery[] = "SELECT CONNECTIONPROPERTY('encrypt_option')";
// db-lib's own text when a login ends without a session (SYBEFCON).
constexpr char kConnFailedMark[] = "(dberr=20002";

std::once_flag g_dbinit_once;

// The first server error captured from index `from` on, or null.
const sx_msg* first_server_error(int from) {
  const sx_capture* c = sx_cap();
  for (int i = from; i < c->msg_count; ++i) {
    const sx_msg* m = &c->msgs[i];
    if (m->type[0] == 'e' && m->text[0]) return m;
  }
  return nullptr;
}

// A refused login leaves db-lib's connection-failed text last; the server's refusal is the
// reason the user needs.
void keep_login_refusal(int msgs_before_login) {
  const sx_msg* m = first_server_error(msgs_before_login);
  if (!m || !strstr(sx_err(), kConnFailedMark)) return;
  sx_seterr("%s (msg %d, severity %d, state %d, line %d)", m->text, m->number, m->severity,
            m->state, m->line);
}

// db-lib's process-wide dbsettime rewrites the time-out of every session without one of its
// own; a session's own setting keeps another thread's opening from cutting its query short.
void set_session_timeout(DBPROCESS* dbproc, int seconds) {
  char text[16];
  snprintf(text, sizeof text, "%d", seconds);
  dbsetopt(dbproc, DBSETTIME, text, 0);
}

// db-lib of this version cannot ask for encryption, so the opening checks what it got rather
// than report a request that did nothing as success.
int check_encrypted(DBPROCESS* dbproc) {
  char value[64] = {0};
  if (sx_scalar(dbproc, kEncryptQuery, value, sizeof value) == 0 && strcmp(value, "TRUE") == 0) {
    return 0;
  }
  sx_seterr("encryption was requested but the connection is not encrypted");
  return -1;
}

void run_text_size(DBPROCESS* dbproc) {
  dbfreebuf(dbproc);
  // A failure is ignored, but every result is read so the session stays in step.
  if (dbcmd(dbproc, kTextSizeStatement) == SUCCEED && dbsqlexec(dbproc) == SUCCEED) {
    sx_skip_results(dbproc);
  }
  dbfreebuf(dbproc);
}

}  // namespace

int sx_dbinit_once() {
  // dbinit resets db-lib's error handler: it must finish before any thread installs its own.
  std::call_once(g_dbinit_once, [] {
    if (dbinit() != FAIL) g_dbinit_done = 1;
  });
  if (!g_dbinit_done) {
    sx_seterr("dbinit() failed");
    return -1;
  }
  sx_install_handlers();
  return 0;
}

DBPROCESS* sx_open(const sx_conn* c, const char* database) {
  // From here until the call returns, zelk_core_cancel finds the call by its id.
  sx_cancel_enter(c->request_id);
  if (sx_dbinit_once() != 0) return nullptr;
  sx_install_handlers();

  const int t = c->timeout_s > 0 ? c->timeout_s : 10;
  dbsetlogintime(t);
  dbsettime(t);

  LOGINREC* login = dblogin();
  if (!login) {
    sx_seterr("dblogin() failed");
    return nullptr;
  }
  DBSETLUSER(login, c->user);
  DBSETLPWD(login, c->password);
  DBSETLAPP(login, c->app_name[0] ? c->app_name : kDefaultAppName);
  DBSETLHOST(login, kHostName);
  DBSETLCHARSET(login, kCharset);
  if (c->encrypt) {
    dbsetlbool(login, DBSETENCRYPT, TRUE);
#ifdef DBSETENCRYPTION
    dbsetlname(login, "require", DBSETENCRYPTION);
#endif
  }
  dbsetlversion(login, DBVERSION_74);
  const bool has_db = database && database[0];
  if (has_db) DBSETLDBNAME(login, database);

  char addr[320];
  snprintf(addr, sizeof addr, "%s:%d", c->host, c->port);

  sx_capture* cap = sx_cap();
  cap->failed = 0;
  const int msgs_before_login = cap->msg_count;
  DBPROCESS* dbproc = dbopen(login, addr);
  dbloginfree(login);

  if (!dbproc || cap->failed) {
    sx_close(dbproc);
    keep_login_refusal(msgs_before_login);
    if (!sx_err()[0]) sx_seterr("unable to connect to %s:%d", c->host, c->port);
    return nullptr;
  }
  // A call cancelled during its login ends here, before its first statement.
  if (sx_cancel_watch(dbproc) != 0) {
    sx_close(dbproc);
    return nullptr;
  }

  set_session_timeout(dbproc, t);
  if (c->encrypt && check_encrypted(dbproc) != 0) {
    sx_close(dbproc);
    return nullptr;
  }
  run_text_size(dbproc);

  if (has_db && dbuse(dbproc, database) == FAIL) {
    if (!sx_err()[0]) sx_seterr("cannot open database '%s'", database);
    sx_close(dbproc);
    return nullptr;
  }
  // Reports the opening recovered from (a login value too long for db-lib, left unset) must not
  // pass for the error of the work that follows.
  sx_capture* done = sx_cap();
  done->error[0] = '\0';
  done->has_error = 0;
  return dbproc;
}

void sx_close(DBPROCESS* dbproc) {
  if (dbproc) dbclose(dbproc);
}

const char* sx_pick_database(const char* database, const sx_conn* c) {
  if (database && database[0]) return database;
  if (c && c->database[0]) return c->database;
  return "master";
}
