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
// The largest TDS packet a login may ask for: a big result then arrives in a fraction of the
// packets (and of db-lib's reads) that the default 4096 bytes take.
constexpr int kPacketSize = 32767;
// db-lib's login leaves a session with DB-Library's old defaults (ANSI_WARNINGS and friends
// off): strings cut silently, overflows stored as NULL, modules stored with the wrong settings.
// Every session first sets what the SQL Server tools set, then the text size and the database,
// in one batch: one round trip.
constexpr char kSessionOptions[] =
    "SET ANSI_NULLS ON\n"
    "SET ANSI_PADDING ON\n"
    "SET ANSI_WARNINGS ON\n"
    "SET ARITHABORT ON\n"
    "SET CONCAT_NULL_YIELDS_NULL ON\n"
    "SET QUOTED_IDENTIFIER ON\n"
    "SET ANSI_NULL_DFLT_ON ON\n"
    "SET NUMERIC_ROUNDABORT OFF\n"
    "SET IMPLICIT_TRANSACTIONS OFF\n"
    "SET TEXTSIZE 4194304";
// CONNECTIONPROPERTY answers sql_variant, which db-lib cannot read: the text form is compared.
constexpr char kEncryptQuery[] = "SELECT CAST(CONNECTIONPROPERTY('encrypt_option') AS nvarchar(10))";
// The database switch; the name goes between the brackets with each "]" doubled.
constexpr char kUseStatement[] = "\nuse [";
// db-lib refuses a login value longer than this many bytes (its error 20042).
constexpr size_t kLoginValueMax = 128;

// db-lib's initialisation, its process-wide handler pointers and time-outs, and a session's
// own time-out (which dbsettime reads while it walks every open session) are set only under
// this lock.
std::mutex g_dblib_mu;

// A refused login leaves db-lib's connection-failed error last; the server's refusal is the
// reason the user needs.
void keep_login_refusal(int msgs_before_login) {
  const sx_msg* m = sx_first_server_error(msgs_before_login);
  if (!m || sx_cap()->last_dberr != SYBEFCON) return;
  sx_seterr_server(m->text, m->number, m->severity, m->state, m->line);
}


// A name's length as SQL Server counts it: UTF-16 code units.
size_t name_length(const char* s) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if ((*p & 0xC0) == 0x80) continue;  // inside a character
    n += *p >= 0xF0 ? 2 : 1;            // outside the BMP: a surrogate pair
  }
  return n;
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

}  // namespace

int sx_run_opening(DBPROCESS* dbproc, const char* database) {
  const bool has_db = database && database[0];
  // db-lib's dbuse would send a name that begins with "[" and ends with "]" unquoted, so the
  // switch is written here, the name quoted whole.
  char stmt[sizeof kSessionOptions + sizeof kUseStatement + 2 * 4 * SX_MAX_NAME_CHARS + 2];
  sx_text t;
  sx_text_init(&t, stmt, sizeof stmt);
  sx_text_puts(&t, kSessionOptions);
  if (has_db) {
    sx_text_puts(&t, kUseStatement);
    for (const char* p = database; *p; ++p) {
      sx_text_append(&t, p, 1);
      if (*p == ']') sx_text_append(&t, p, 1);
    }
    sx_text_puts(&t, "]");
  }
  if (t.cut) {  // cannot happen for a name within the limit
    sx_seterr("database name is longer than %d characters", int(SX_MAX_NAME_CHARS));
    return -1;
  }
  if (sx_exec_simple(dbproc, stmt) == 0) return 0;
  if (!sx_err()[0]) sx_seterr("cannot open database '%s'", has_db ? database : "");
  return -1;
}

// db-lib's process-wide dbsettime rewrites the time-out of every session without one of its
// own; a session's own setting keeps another thread's opening from cutting its query short.
void sx_set_session_timeout(DBPROCESS* dbproc, int seconds) {
  char text[16];
  snprintf(text, sizeof text, "%d", seconds);
  std::lock_guard<std::mutex> lock(g_dblib_mu);
  dbsetopt(dbproc, DBSETTIME, text, 0);
}

int sx_dbinit_once() {
  std::lock_guard<std::mutex> lock(g_dblib_mu);
  // dbinit resets db-lib's error handler: it must finish before any thread installs its own.
  // One that failed is tried again by the next call.
  if (!g_dbinit_done) {
    if (dbinit() == FAIL) {
      sx_seterr("dbinit() failed");
      return -1;
    }
    g_dbinit_done = 1;
  }
  sx_install_handlers();
  return 0;
}

DBPROCESS* sx_open(const sx_conn* c, const char* database) {
  // From here until the call returns, zelk_core_cancel finds the call by its id.
  sx_cancel_enter(c->request_id);
  const bool has_db = database && database[0];
  if (has_db && name_length(database) > SX_MAX_NAME_CHARS) {
    sx_seterr("database name is longer than %d characters", int(SX_MAX_NAME_CHARS));
    return nullptr;
  }
  if (sx_dbinit_once() != 0) return nullptr;

  const int t = c->timeout_s > 0 ? c->timeout_s : SX_DEFAULT_TIMEOUT_S;
  {
    std::lock_guard<std::mutex> lock(g_dblib_mu);
    dbsetlogintime(t);
    dbsettime(t);
  }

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
  DBSETLPACKET(login, kPacketSize);
  // A legal name of more than 128 bytes is reached by the switch alone.
  if (has_db && strlen(database) <= kLoginValueMax) DBSETLDBNAME(login, database);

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

  sx_set_date_form(dbproc, c->classic_dates);
  sx_set_session_timeout(dbproc, t);
  if (c->encrypt && check_encrypted(dbproc) != 0) {
    sx_close(dbproc);
    return nullptr;
  }
  if (sx_run_opening(dbproc, database) != 0) {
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
