// Query windows: sessions that stay open between calls, so that temporary tables, open
// transactions, SET options and the current database carry over from one run to the next.
#pragma once

#include "query/query.h"

#include <atomic>

enum {
  SX_MAX_WINDOWS = 1024,  // open sessions per process
  SX_WINDOW_ID_CAP = 48,
};

extern const char kNoSuchSession[];   // "no such session"
extern const char kSessionBusy[];     // "session is busy"
extern const char kTooManySessions[]; // "too many open sessions"

// One open session. Fixed after the opening: id, dbproc, spid, host, user, opened_ms. The
// rest changes only while the session is held (busy) and is read under the registry's lock.
struct sx_window {
  char id[SX_WINDOW_ID_CAP];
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
// several threads open at once: 0, or -1 with kTooManySessions.
int sx_window_reserve();
void sx_window_unreserve();
// Lists a freshly opened session under a new id (the reservation becomes the session) and
// returns it, not busy. Never fails: the place was reserved.
sx_window* sx_window_add(DBPROCESS* dbproc, const char* host, const char* user,
                         const char* database, int open_transactions);
// Takes the session for one call: it is then busy until sx_window_release or sx_window_drop.
// Null with kNoSuchSession or kSessionBusy as the error text.
sx_window* sx_window_take(const char* id);
// Ends the call: the session's new state, and it is free for the next call.
void sx_window_release(sx_window* w, const char* database, int open_transactions);
// Forgets a held session and closes its connection (no statement is sent).
void sx_window_drop(sx_window* w);
// Every open session as the answer of zelk_core_sessions.
char* sx_window_list();

// Holds a taken session for the length of a call; released on every path unless dropped.
struct sx_window_hold {
  sx_window* w;
  explicit sx_window_hold(sx_window* win) : w(win) {}
  ~sx_window_hold() {
    if (w) sx_window_release(w, w->database, w->open_transactions);
  }
  void drop() {
    sx_window_drop(w);
    w = nullptr;
  }
  void release(const char* database, int open_transactions) {
    sx_window_release(w, database, open_transactions);
    w = nullptr;
  }
  sx_window_hold(const sx_window_hold&) = delete;
  sx_window_hold& operator=(const sx_window_hold&) = delete;
};

// The start of a call on a taken session (none: null, the error text set by the take): the call
// is listed for zelk_core_cancel under the session's id until it returns, and its statement
// time-out set. Returns hold->w.
sx_window* sx_window_start_call(sx_window_hold* hold, int timeout_s);

// The session's @@TRANCOUNT and current database after a run, in one round trip: 0, or -1.
int sx_window_state(DBPROCESS* dbproc, int* open_transactions, char* database, size_t cap);
// Sends ROLLBACK TRANSACTION when transactions are open: the count rolled back, or -1 when the
// count could not be read. Works on a cancelled call too.
int sx_window_roll_back(DBPROCESS* dbproc);

// A run's end on a held session: its state read back, or the session found lost.
struct sx_window_after {
  char database[sizeof(sx_window::database)];
  int open_transactions;
  bool lost;
};
// Reads the state after a run. When the session turns out lost and the run had no error,
// *error becomes the reason (copied into error_text).
void sx_window_after_run(const sx_window* w, sx_window_after* after, const char** error,
                         char* error_text, size_t cap);
// The session's members at the end of an answer: "session", "database", "open_transactions",
// "session_lost" (only when lost) and "encrypted". False when the document is full.
bool sx_window_answer_tail(yyjson_mut_doc* doc, const sx_window* w, const sx_window_after* after);
// Ends the call: the session keeps its new state, or is forgotten when lost.
void sx_window_end_call(sx_window_hold* hold, const sx_window_after* after);

// The statement time-out of one call on a kept session: 0 or less means none.
void sx_window_set_timeout(DBPROCESS* dbproc, int timeout_s);
