// Query windows: sessions that stay open between calls, so that temporary tables, open
// transactions, SET options and the current database carry over from one run to the next.
#pragma once

#include "query/query.h"

#include <atomic>

enum {
  ZK_WINDOW_MAX_OPEN = 1024,  // open sessions per process
  ZK_WINDOW_ID_CAP = 48,
};

extern const char zk_window_no_such_session_text[];   // "no such session"
extern const char zk_window_session_busy_text[];     // "session is busy"
extern const char zk_window_too_many_sessions_text[]; // "too many open sessions"

// One open session. Fixed after the opening: id, dbproc, spid, host, user, opened_ms. The
// rest changes only while the session is held (busy) and is read under the registry's lock.
struct zk_window {
  char id[ZK_WINDOW_ID_CAP];
  DBPROCESS* dbproc;
  int spid;
  char host[256];
  char user[128];
  char database[512];     // as of the end of its last run
  int open_transactions;  // @@TRANCOUNT as of the end of its last run
  bool busy;
  int64_t opened_ms;
  bool encrypted;         // the whole session runs in TLS, as its opening asked
  int64_t last_ms;        // when its last call ended
};

// A place among the open sessions, taken before the login so that the limit holds while
// several threads open at once: 0, or -1 with zk_window_too_many_sessions_text.
int zk_window_reserve();
void zk_window_unreserve();
// Lists a freshly opened session under a new id (the reservation becomes the session) and
// returns it, not busy. Never fails: the place was reserved.
zk_window* zk_window_add(DBPROCESS* dbproc, const char* host, const char* user,
                         const char* database, int open_transactions);
// Takes the session for one call: it is then busy until zk_window_release or zk_window_drop.
// Null with zk_window_no_such_session_text or zk_window_session_busy_text as the error text.
zk_window* zk_window_take(const char* id);
// Ends the call: the session's new state, and it is free for the next call.
void zk_window_release(zk_window* w, const char* database, int open_transactions);
// Forgets a held session and closes its connection (no statement is sent).
void zk_window_drop(zk_window* w);
// Every open session as the answer of zelk_core_sessions.
char* zk_window_list();

// Holds a taken session for the length of a call; released on every path unless dropped.
struct zk_window_hold {
  zk_window* w;
  explicit zk_window_hold(zk_window* win) : w(win) {}
  ~zk_window_hold() {
    if (w) zk_window_release(w, w->database, w->open_transactions);
  }
  void drop() {
    zk_window_drop(w);
    w = nullptr;
  }
  void release(const char* database, int open_transactions) {
    zk_window_release(w, database, open_transactions);
    w = nullptr;
  }
  zk_window_hold(const zk_window_hold&) = delete;
  zk_window_hold& operator=(const zk_window_hold&) = delete;
};

// The start of a call on a taken session (none: null, the error text set by the take): the call
// is listed for zelk_core_cancel under the session's id until it returns, and its statement
// time-out set. Returns hold->w.
zk_window* zk_window_start_call(zk_window_hold* hold, int timeout_s);

// The session's @@TRANCOUNT and current database after a run, in one round trip: 0, or -1.
int zk_window_state(DBPROCESS* dbproc, int* open_transactions, char* database, size_t cap);
// Sends ROLLBACK TRANSACTION when transactions are open: the count rolled back, or -1 when the
// count could not be read. Works on a cancelled call too.
int zk_window_roll_back(DBPROCESS* dbproc);

// A run's end on a held session: its state read back, or the session found lost.
struct zk_window_after {
  char database[sizeof(zk_window::database)];
  int open_transactions;
  bool lost;
};
// Reads the state after a run. When the session turns out lost and the run had no error,
// *error becomes the reason (copied into error_text).
void zk_window_after_run(const zk_window* w, zk_window_after* after, const char** error,
                         char* error_text, size_t cap);
// The session's members at the end of an answer: "session", "database", "open_transactions",
// "session_lost" (only when lost) and "encrypted". False when the document is full.
bool zk_window_answer_tail(yyjson_mut_doc* doc, const zk_window* w, const zk_window_after* after);
// Ends the call: the session keeps its new state, or is forgotten when lost.
void zk_window_end_call(zk_window_hold* hold, const zk_window_after* after);

// The statement time-out of one call on a kept session: 0 or less means none.
void zk_window_set_timeout(DBPROCESS* dbproc, int timeout_s);
