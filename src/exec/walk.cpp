// The one walk over results and rows that the batch runner, the statement helpers and every
// catalogue reader share. A dead connection answers FAIL to every call; without the DBDEAD
// check a loop that passes over FAIL results would never end.
#include "exec/exec.h"

namespace {

constexpr char kNotUtf8[] = "statement text is not valid UTF-8";

int dead(DBPROCESS* dbproc) {
  if (!DBDEAD(dbproc)) return 0;
  // db-lib's handler has normally said why (a failed read, a time-out).
  if (!zk_err()[0]) zk_seterr("connection to the server is dead");
  return 1;
}

}  // namespace

int zk_send_keep(DBPROCESS* dbproc, const char* sql) {
  // A cancelled call sends nothing more.
  if (zk_cancel_check(dbproc)) return -1;
  // A session that died in an earlier statement keeps the text that says why.
  if (dead(dbproc)) return -1;
  // db-lib's conversion to the server's UTF-16 stops at the first byte that is not UTF-8 and
  // sends what came before: "DELETE FROM t -- caf\xe9\nWHERE id = 1" would reach the server as
  // "DELETE FROM t -- caf".
  if (!zk_utf8_valid(sql)) {
    zk_seterr("%s", kNotUtf8);
    return -1;
  }
  dbfreebuf(dbproc);
  if (dbcmd(dbproc, sql) == FAIL) {
    zk_seterr("dbcmd() failed");
    return -1;
  }
  if (dbsqlexec(dbproc) == FAIL) {
    if (!zk_err()[0]) zk_seterr("dbsqlexec() failed");
    if (DBDEAD(dbproc)) {
      dbfreebuf(dbproc);
      return -1;
    }
    // The first statement failed; the later ones ran all the same and their results follow.
    return 1;
  }
  return 0;
}

int zk_send(DBPROCESS* dbproc, const char* sql) {
  const int r = zk_send_keep(dbproc, sql);
  if (r == 0) return 0;
  // Results that follow a failed first statement must be read off, or the session's next
  // command would meet results still pending.
  if (r > 0) {
    zk_skip_results(dbproc);
    dbfreebuf(dbproc);
  }
  return -1;
}

int zk_next_result(DBPROCESS* dbproc) {
  bool cancelled = false;
  zk_capture* cap = zk_cap();
  for (;;) {
    if (zk_cancel_check(dbproc)) return -1;
    cap->last_dberr = 0;
    RETCODE rc = dbresults(dbproc);
    if (rc == SUCCEED) return 1;
    if (rc == NO_MORE_RESULTS) return 0;
    if (dead(dbproc)) return -1;
    // FAIL: normally one statement failed (its errors are captured) and the batch reads on.
    // With rows of the current result still unread db-lib answers FAIL to every call (its
    // error 20019, SYBERPND), so those rows are dropped once; a second time ends the walk.
    if (cap->last_dberr == SYBERPND) {
      if (cancelled) return -1;
      dbcanquery(dbproc);
      cancelled = true;
    }
  }
}

int zk_next_row(DBPROCESS* dbproc) {
  zk_row_walk w{};
  return zk_walk_row(dbproc, &w);
}

int zk_walk_row(DBPROCESS* dbproc, zk_row_walk* w) {
  // Rows are not buffered (DBBUFFER is never set), so BUF_FULL cannot come back; compute
  // rows arrive as their positive compute id.
  if (w->unchecked == 0) {
    if (zk_cancel_check(dbproc)) return -1;
    w->unchecked = ZK_CANCEL_ROW_STRIDE;
    if (!w->cap) w->cap = zk_cap();
  }
  --w->unchecked;
  zk_capture* cap = w->cap;
  cap->last_dberr = 0;
  STATUS st = dbnextrow(dbproc);
  if (st == NO_MORE_ROWS) return 0;
  if (st == FAIL) {
    if (dead(dbproc)) return -1;
    // A row that could not be fetched on a live session: the result is incomplete, and its
    // rows left unread would make every later dbresults answer FAIL. db-lib's handler has
    // normally said why.
    if (cap->last_dberr == 0) zk_seterr("dbnextrow() failed");
    dbcanquery(dbproc);
    return -1;
  }
  return 1;
}

int zk_skip_rows(DBPROCESS* dbproc) {
  zk_row_walk w{};
  int r;
  while ((r = zk_walk_row(dbproc, &w)) > 0) {
  }
  return r;
}

int zk_skip_results(DBPROCESS* dbproc) {
  // Rows of a result already begun come first; without one db-lib answers NO_MORE_ROWS.
  // A row that could not be fetched fails the walk, which still reads on while the session
  // lives so that the next command finds nothing pending.
  int rc = 0;
  if (zk_skip_rows(dbproc) < 0) {
    if (DBDEAD(dbproc)) return -1;
    rc = -1;
  }
  int r;
  while ((r = zk_next_result(dbproc)) > 0) {
    if (zk_skip_rows(dbproc) < 0) {
      if (DBDEAD(dbproc)) return -1;
      rc = -1;
    }
  }
  return r < 0 ? -1 : rc;
}

int zk_next_result_with_columns(DBPROCESS* dbproc) {
  for (;;) {
    const int r = zk_next_result(dbproc);
    if (r <= 0) return r;
    if (dbnumcols(dbproc) > 0) return 1;
  }
}

int zk_open_result(DBPROCESS* dbproc, const char* sql, zk_fetch fetch) {
  // A strict read's flag tells of a server error in this read alone; what came before was
  // judged then.
  if (fetch == zk_fetch::strict) zk_cap()->failed = 0;
  if (zk_send(dbproc, sql) != 0) return -1;
  const int r = zk_next_result_with_columns(dbproc);
  if (r < 0) dbfreebuf(dbproc);
  return r;
}

int zk_close_result(DBPROCESS* dbproc, int rc, zk_fetch fetch) {
  if (!DBDEAD(dbproc) && zk_skip_results(dbproc) < 0) rc = -1;
  if (DBDEAD(dbproc)) rc = -1;
  // A statement that failed among the results, or after the rows: they were cut short.
  if (fetch == zk_fetch::strict && zk_cap()->failed) rc = -1;
  dbfreebuf(dbproc);
  return rc;
}
