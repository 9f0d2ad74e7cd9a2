// Opening and closing server sessions: db-lib's one-time initialisation, the login record, the
// statements every session starts with and the switch to the command's database.
#include "exec/exec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

int zk_dbinit_done = 0;

namespace {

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
    "SET TEXTSIZE " ZK_TEXT_SIZE_TEXT;
// The database switch; the name goes between the brackets with each "]" doubled.
constexpr char kUseStatement[] = "\nuse ";
// db-lib refuses a login value longer than this many bytes (its error 20042).
constexpr size_t kLoginValueMax = 128;

// db-lib's initialisation and its process-wide handler pointers are set only under this lock.
// Time-outs are never set process-wide: each opening's own come from its configuration section.
std::mutex g_dblib_mu;

thread_local bool t_opened_encrypted = false;
// While this thread's dbopen logs in: when its own login time-out ends (0: not logging in).
thread_local int64_t t_login_deadline_ms = 0;
// A report of db-lib's once-a-second login time-out within this much of the deadline ends it.
constexpr int64_t kLoginTickSlackMs = 150;

// The opening's login: the section's `connect timeout` is one second, so db-lib reports each
// silent second and the error handler decides (the call's own deadline, a cancel); a TCP
// connection attempt that timed out within that second is made again while time is left.
struct login_clock {
  explicit login_clock(int seconds) {
    t_login_deadline_ms = zk_now_ms() + int64_t(seconds) * 1000;
    zk_cancel_set_logging_in(true);
  }
  ~login_clock() {
    t_login_deadline_ms = 0;
    zk_cancel_set_logging_in(false);
  }
  bool time_left() const { return zk_now_ms() + kLoginTickSlackMs < t_login_deadline_ms; }
};

// A connection attempt that found no answer to its SYN within the second (and no server said
// anything since `msgs_before`).
bool connect_timed_out(const zk_capture* cap, int msgs_before) {
  return cap->last_dberr == SYBECONN && cap->last_oserr == ETIMEDOUT &&
         cap->msg_count == msgs_before;
}

// A refused login leaves db-lib's connection-failed error last; the server's refusal is the
// reason the user needs.
void keep_login_refusal(int msgs_before_login) {
  const zk_msg* m = zk_first_server_error(msgs_before_login);
  if (!m || zk_cap()->last_dberr != SYBEFCON) return;
  zk_seterr_server(m->text, m->number, m->severity, m->state, m->line);
}

int login_timeout_of(const zk_conn* c) {
  return c->login_timeout_s > 0 ? c->login_timeout_s : ZK_DEFAULT_TIMEOUT_S;
}

// 0: no statement time-out.
int query_timeout_of(const zk_conn* c) { return c->query_timeout_s > 0 ? c->query_timeout_s : 0; }

// db-lib names the server by the section in its texts; the user named the host.
void name_the_host(const char* section, const char* host) {
  const char* text = zk_err();
  const char* at = strstr(text, section);
  if (!at) return;
  char fixed[ZK_ERR_CAP];
  zk_format_text(fixed, sizeof fixed, "%.*s%s%s", int(at - text), text, host,
                 at + strlen(section));
  zk_seterr("%s", fixed);
}

// The opening's configuration section, held from before dbopen until db-lib has read it.
struct section_lease {
  char name[320] = {0};
  bool held = false;
  ~section_lease() {
    if (held) zk_tds_section_release(name);
  }
};

}  // namespace

int zk_run_opening(DBPROCESS* dbproc, const char* database) {
  const bool has_db = database && database[0];
  // db-lib's dbuse would send a name that begins with "[" and ends with "]" unquoted, so the
  // switch is written here, the name quoted whole.
  char stmt[sizeof kSessionOptions + sizeof kUseStatement + 2 * 4 * ZK_MAX_NAME_CHARS + 2];
  zk_text t;
  zk_text_init(&t, stmt, sizeof stmt);
  zk_text_puts(&t, kSessionOptions);
  if (has_db) {
    zk_text_puts(&t, kUseStatement);
    zk_quote_ident(&t, database);
  }
  if (t.cut) {  // cannot happen for a name within the limit
    zk_seterr("database name is longer than %d characters", int(ZK_MAX_NAME_CHARS));
    return -1;
  }
  if (zk_exec_simple(dbproc, stmt) == 0) return 0;
  if (!zk_err()[0]) zk_seterr("cannot open database '%s'", has_db ? database : "");
  return -1;
}

// db-lib's process-wide dbsettime rewrites the time-out of every session without one of its
// own; a session's own setting keeps another thread's opening from cutting its query short.
void zk_set_session_timeout(DBPROCESS* dbproc, int seconds) {
  char text[16];
  snprintf(text, sizeof text, "%d", seconds);
  std::lock_guard<std::mutex> lock(g_dblib_mu);
  dbsetopt(dbproc, DBSETTIME, text, 0);
}

int zk_dbinit_once() {
  std::lock_guard<std::mutex> lock(g_dblib_mu);
  // dbinit resets db-lib's error handler: it must finish before any thread installs its own.
  // One that failed is tried again by the next call.
  if (!zk_dbinit_done) {
    if (dbinit() == FAIL) {
      zk_seterr("dbinit() failed");
      return -1;
    }
    zk_dbinit_done = 1;
  }
  // Before any opening, so every dbopen reads the library's own file.
  if (zk_tds_config_init() != 0) return -1;
  zk_cancel_signal_init();
  zk_install_handlers();
  return 0;
}

DBPROCESS* zk_open(const zk_conn* c, const char* database) {
  // From here until the call returns, zelk_core_cancel finds the call by its id.
  zk_cancel_enter(c->request_id);
  const bool has_db = database && database[0];
  if (has_db && zk_utf16_length(database) > ZK_MAX_NAME_CHARS) {
    zk_seterr("database name is longer than %d characters", int(ZK_MAX_NAME_CHARS));
    return nullptr;
  }
  if (zk_dbinit_once() != 0) return nullptr;

  t_opened_encrypted = false;
  const zk_tds_target target = {c->host,
                                c->port,
                                c->encrypt,
                                c->trust_server_certificate,
                                c->check_host_name,
                                c->ca_file,
                                query_timeout_of(c)};
  section_lease section;
  if (zk_tds_section_acquire(&target, section.name, sizeof section.name) != 0) return nullptr;
  section.held = true;

  LOGINREC* login = dblogin();
  if (!login) {
    zk_seterr("dblogin() failed");
    return nullptr;
  }
  DBSETLUSER(login, c->user);
  DBSETLPWD(login, c->password);
  DBSETLAPP(login, c->app_name[0] ? c->app_name : zk_default_app_name);
  DBSETLHOST(login, c->workstation[0] ? c->workstation : zk_default_workstation);
  DBSETLCHARSET(login, kCharset);
  dbsetlversion(login, DBVERSION_74);
  DBSETLPACKET(login, kPacketSize);
  // A legal name of more than 128 bytes is reached by the switch alone.
  if (has_db && strlen(database) <= kLoginValueMax) DBSETLDBNAME(login, database);

  zk_capture* cap = zk_cap();
  cap->failed = 0;
  const int msgs_before_login = cap->msg_count;
  const int64_t login_start = zk_now_ms();
  DBPROCESS* dbproc = nullptr;
  {
    login_clock clock(login_timeout_of(c));
    for (;;) {
      cap->last_dberr = cap->last_oserr = 0;
      dbproc = dbopen(login, section.name);
      if (dbproc || !connect_timed_out(cap, msgs_before_login) || !clock.time_left() ||
          zk_cancel_requested()) {
        break;
      }
      cap->failed = 0;
    }
  }
  dbloginfree(login);
  zk_tds_section_release(section.name);
  section.held = false;

  if (!dbproc || cap->failed) {
    zk_close(dbproc);
    const bool refused_by_server = zk_first_server_error(msgs_before_login) != nullptr;
    keep_login_refusal(msgs_before_login);
    // db-lib says only that the connection failed; a handshake of our own says why.
    if (c->encrypt && !refused_by_server && !zk_cancel_requested()) {
      const int64_t left_ms = login_timeout_of(c) * 1000 - (zk_now_ms() - login_start);
      zk_tls_explain_refusal(&target, int(left_ms < 1000 ? 1000 : left_ms));
    }
    if (!zk_err()[0]) zk_seterr("unable to connect to %s:%d", c->host, c->port);
    name_the_host(section.name, c->host);
    return nullptr;
  }
  // A call cancelled during its login ends here, before its first statement.
  if (zk_cancel_watch(dbproc) != 0) {
    zk_close(dbproc);
    return nullptr;
  }

  // With encryption required db-lib runs the whole session in TLS or does not connect.
  t_opened_encrypted = c->encrypt != 0;
  zk_set_date_form(dbproc, c->classic_dates);
  if (zk_run_opening(dbproc, database) != 0) {
    zk_close(dbproc);
    return nullptr;
  }
  // Reports the opening recovered from (a login value too long for db-lib, left unset) must not
  // pass for the error of the work that follows.
  zk_clear_error();
  return dbproc;
}

bool zk_opened_encrypted() { return t_opened_encrypted; }

int zk_login_wait_answer(DBPROCESS* dbproc, int dberr) {
  if (t_login_deadline_ms == 0 || dberr != SYBETIME || !dbproc) return -1;
  zk_cancel_watch_login(dbproc);
  return zk_now_ms() + kLoginTickSlackMs < t_login_deadline_ms ? INT_CONTINUE : -1;
}

void zk_close(DBPROCESS* dbproc) {
  if (dbproc) dbclose(dbproc);
}

const char* zk_pick_database(const char* database, const zk_conn* c) {
  if (database && database[0]) return database;
  if (c && c->database[0]) return c->database;
  return c && c->login_database ? "" : "master";
}

const char* zk_name_database(const char* database, const zk_conn* c) {
  const char* db = zk_pick_database(database, c);
  if (db[0]) return db;
  thread_local char name[sizeof c->database];
  zk_session_guard session(zk_open(c, nullptr));
  if (!session.p) return nullptr;
  if (zk_scalar(session.p, "SELECT DB_NAME()", name, sizeof name) != 0 || !name[0]) {
    if (!zk_err()[0]) zk_seterr("the login's default database has no name");
    return nullptr;
  }
  return name;
}
