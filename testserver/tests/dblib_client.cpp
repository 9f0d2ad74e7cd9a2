/*
 * Drives db-lib for the tests and turns its callbacks and row buffers into plain C++ values. A
 * session is opened first, then run sends a batch and reads its results to the end, while the
 * handlers collect messages and errors in per-thread lists. Those lists grow until a test clears
 * them, so a test that counts messages must clear them beforehand.
 */
#include "dblib_client.h"

#include <cstring>

namespace ztest {

std::vector<Msg>& thread_messages() {
  thread_local std::vector<Msg> m;
  return m;
}
std::vector<Msg>& thread_errors() {
  thread_local std::vector<Msg> m;
  return m;
}

namespace {

int msg_handler(DBPROCESS*, DBINT number, int state, int severity, char* text, char*, char*,
                int line) {
  // db-lib passes state before severity, while Msg holds severity first; swapping them here would
  // still compile, as both are int.
  thread_messages().push_back({int(number), severity, state, line, text ? text : ""});
  return 0;
}

int err_handler(DBPROCESS*, int severity, int dberr, int, char* dberrstr, char*) {
  thread_errors().push_back({dberr, severity, 0, 0, dberrstr ? dberrstr : ""});
  // On a time-out INT_TIMEOUT makes db-lib send ATTENTION and keep the session;
  // INT_CANCEL would close the socket.
  return dberr == SYBETIME ? INT_TIMEOUT : INT_CANCEL;
}

void init_once() {
  // The db-lib handlers are global to the process, so they are installed once, however many
  // sessions are opened.
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dbmsghandle(msg_handler);
    dberrhandle(err_handler);
  });
}

}  // namespace

DBPROCESS* open_session(uint16_t port, const std::string& user, const std::string& password,
                        const std::string& database, int timeout_s, const std::string& app,
                        int packet_size) {
  init_once();
  dbsetlogintime(timeout_s);
  dbsettime(timeout_s);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, user.c_str());
  DBSETLPWD(login, password.c_str());
  DBSETLAPP(login, app.c_str());
  DBSETLHOST(login, "zts-host");
  // Makes db-lib deliver character data as UTF-8, which the tests compare with UTF-8 literals.
  DBSETLCHARSET(login, "UTF-8");
  dbsetlversion(login, DBVERSION_74);
  if (packet_size > 0) DBSETLPACKET(login, short(packet_size));
  if (!database.empty()) DBSETLDBNAME(login, database.c_str());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  DBPROCESS* db = dbopen(login, addr.c_str());
  // The login record is released whether or not dbopen succeeded; a refused login yields a null
  // session.
  dbloginfree(login);
  return db;
}

Batch run(DBPROCESS* db, const std::string& sql) {
  Batch b;
  // dbcmd appends to the command buffer, so text left from an earlier batch must go first.
  dbfreebuf(db);
  if (dbcmd(db, sql.c_str()) == FAIL || dbsqlexec(db) == FAIL) return b;
  b.sent = true;
  for (;;) {
    RETCODE rc = dbresults(db);
    if (rc == NO_MORE_RESULTS) break;
    Result r;
    if (rc == FAIL) {
      // A failed result is recorded and reading goes on, so that later results of the same batch
      // are still collected.
      r.failed = true;
      b.results.push_back(r);
      if (DBDEAD(db)) break;
      // After a time-out inside a result set db-lib answers every later dbresults with
      // FAIL ("results pending", 20019) although the server has finished: give up.
      if (!thread_errors().empty() && thread_errors().back().number == SYBERPND) {
        dbcancel(db);
        break;
      }
      continue;
    }
    int n = dbnumcols(db);
    // A statement without columns has no rows to fetch and contributes only its count.
    if (n <= 0) {
      r.count = dbcount(db);
      b.results.push_back(r);
      continue;
    }
    for (int i = 1; i <= n; ++i) {
      const char* name = dbcolname(db, i);
      r.names.push_back(name ? name : "");
      r.types.push_back(dbcoltype(db, i));
      DBCOL col;
      std::memset(&col, 0, sizeof col);
      // db-lib checks this size to tell which layout of DBCOL the caller uses, so it must be set
      // before dbcolinfo.
      col.SizeOfStruct = sizeof col;
      r.nullable.push_back(dbcolinfo(db, CI_REGULAR, i, 0, &col) == SUCCEED && col.Null);
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
      STATUS st = dbnextrow(db);
      if (st == NO_MORE_ROWS || st == FAIL) break;
      std::vector<std::optional<std::string>> row;
      for (int i = 1; i <= n; ++i) {
        BYTE* data = dbdata(db, i);
        DBINT len = dbdatlen(db, i);
        // NULL is a null pointer with length 0; a zero length with a pointer is an empty value,
        // handled next.
        if (!data && len == 0) {
          row.emplace_back(std::nullopt);
          continue;
        }
        if (len == 0) {
          // db-lib would fill the whole destination with spaces for an empty value.
          row.emplace_back(std::string());
          continue;
        }
        int type = dbcoltype(db, i);
        if (type == SYBBINARY || type == SYBVARBINARY || type == SYBIMAGE) {
          static const char* kHex = "0123456789ABCDEF";
          std::string h = "0x";
          for (DBINT k = 0; k < len; ++k) {
            // High nibble first: byte 0xAB adds "AB".
            h += kHex[data[k] >> 4];
            h += kHex[data[k] & 15];
          }
          row.emplace_back(h);
          continue;
        }
        DBINT got = dbconvert(db, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf.data()),
                              DBINT(buf.size() - 1));
        // A failed conversion returns a negative length and becomes an empty string.
        row.emplace_back(std::string(buf.data(), got > 0 ? size_t(got) : 0));
      }
      r.rows.push_back(std::move(row));
    }
    r.count = dbcount(db);
    b.results.push_back(std::move(r));
  }
  return b;
}

}  // namespace ztest
