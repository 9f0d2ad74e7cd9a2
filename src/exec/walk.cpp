// The one walk over results and rows that the batch runner, the statement helpers and every
// catalogue reader share. A dead connection answers FAIL to every call; without the DBDEAD
// check a loop that passes over FAIL results would never end.
#include "zelk_internal.h"

#include <cstring>

namespace {

// db-lib's error when a new operation meets rows still pending (SYBERPND).
constexpr char kResultsPending[] = "(dberr=20019";

int dead(DBPROCESS* dbproc) {
  if (!DBDEAD(dbproc)) return 0;
  // db-lib's handler has normally said why (a failed read, a time-out).
  if (!sx_err()[0]) sx_seterr("connection to the server is dead");
  return 1;
}

}  // namespace

int sx_send_keep(DBPROCESS* dbproc, const char* sql) {
  // A cancelled call sends nothing more.
  if (sx_cancel_check(dbproc)) return -1;
  // A session that died in an earlier statement keeps the text that says why.
  if (dead(dbproc)) return -1;
  dbfreebuf(dbproc);
  if (dbcmd(dbproc, sql) == FAIL) {
    sx_seterr("dbcmd() failed");
    return -1;
  }
  if (dbsqlexec(dbproc) == FAIL) {
    if (!sx_err()[0]) sx_seterr("dbsqlexec() failed");
    if (DBDEAD(dbproc)) {
      dbfreebuf(dbproc);
      return -1;
    }
    // The first statement failed; the later ones ran all the same and their results follow.
    return 1;
  }
  return 0;
}

int sx_send(DBPROCESS* dbproc, const char* sql) {
  const int r = sx_send_keep(dbproc, sql);
  if (r == 0) return 0;
  // Results that follow a failed first statement must be read off, or the session's next
  // command would meet results still pending.
  if (r > 0) {
    sx_skip_results(dbproc);
    dbfreebuf(dbproc);
  }
  return -1;
}

int sx_next_result(DBPROCESS* dbproc) {
  bool cancelled = false;
  for (;;) {
    if (sx_cancel_check(dbproc)) return -1;
    RETCODE rc = dbresults(dbproc);
    if (rc == SUCCEED) return 1;
    if (rc == NO_MORE_RESULTS) return 0;
    if (dead(dbproc)) return -1;
    // FAIL: normally one statement failed (its errors are captured) and the batch reads on.
    // With rows of the current result still unread db-lib answers FAIL to every call (its
    // error 20019), so those rows are dropped once; a second time ends the walk.
    if (strstr(sx_err(), kResultsPending)) {
      if (cancelled) return -1;
      dbcanquery(dbproc);
      cancelled = true;
    }
  }
}

int sx_next_row(DBPROCESS* dbproc) {
  // Rows are not buffered (DBBUFFER is never set), so BUF_FULL cannot come back; compute
  // rows arrive as their positive compute id.
  if (sx_cancel_check(dbproc)) return -1;
  STATUS st = dbnextrow(dbproc);
  if (st == NO_MORE_ROWS) return 0;
  if (st == FAIL) {
    if (dead(dbproc)) return -1;
    // Rows left unread would make every later dbresults answer FAIL.
    dbcanquery(dbproc);
    return 0;
  }
  return 1;
}

int sx_skip_rows(DBPROCESS* dbproc) {
  int r;
  while ((r = sx_next_row(dbproc)) > 0) {
  }
  return r;
}

int sx_skip_results(DBPROCESS* dbproc) {
  // Rows of a result already begun come first; without one db-lib answers NO_MORE_ROWS.
  if (sx_skip_rows(dbproc) < 0) return -1;
  int r;
  while ((r = sx_next_result(dbproc)) > 0) {
    if (sx_skip_rows(dbproc) < 0) return -1;
  }
  return r;
}
