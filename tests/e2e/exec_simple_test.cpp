// The helper that runs a statement for its effect: a failed statement anywhere in what it sent,
// a time-out or a connection lost while its results are read is a failure, never a success.
#include <chrono>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

class ExecSimpleTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    Respond("UPDATE ok", {zts::Item::RowCount(1), zts::Item::RowCount(2)});
    Respond("UPDATE then fail", {zts::Item::RowCount(1),
                                 zts::Item::Error(547, 16, 0, "The statement conflicted.", 2)});
    // db-lib reads past counts without columns inside dbsqlexec: a result comes first so that
    // the time-out meets dbresults.
    Respond("SELECT then hang", {result({{"a", "int"}}, {{"1"}}), zts::Item::Hang()});
    Respond("SELECT then slow", {result({{"a", "int"}}, {{"1"}}),
                                 zts::Item::Delay(milliseconds(2500)), zts::Item::RowCount(1)});
    Respond("UPDATE then hang", {zts::Item::RowCount(1), zts::Item::Hang()});
    Respond("hang", {zts::Item::Hang()});
    Respond("SELECT then drop",
            {zts::Item::DropAfterRows(zts::ResultSet{{{"a", "int"}}, {{"1"}}, 10}, 3)});
    Respond("UPDATE then drop", {zts::Item::RowCount(1), zts::Item::Drop()});
    Respond("KILL 77", {zts::Item::Hang()});
    Respond("KILL 78", {result({{"a", "int"}}, {{"1"}}), zts::Item::Hang()});
  }
  // A session whose statements time out after one second.
  DBPROCESS* Open() {
    zk_conn c = Settings();
    c.login_timeout_s = c.query_timeout_s = 1;
    zk_reset();
    return zk_open(&c, "master");
  }
};

TEST_F(ExecSimpleTest, FailureInAnyResultIsAFailure) {
  struct {
    const char* sql;
    int rc;
    const char* error_starts;
  } cases[] = {
      {"UPDATE ok", 0, ""},
      {"UPDATE then fail", -1, "The statement conflicted."},
      {"UPDATE then hang", -1, "Adaptive Server connection timed out (dberr=20003"},
      {"SELECT then hang", -1, "Adaptive Server connection timed out (dberr=20003"},
      {"SELECT then slow", -1, "Adaptive Server connection timed out (dberr=20003"},
      {"hang", -1, "Adaptive Server connection timed out (dberr=20003"},
      {"SELECT then drop", -1, "Unexpected EOF from the server (dberr=20017"},
      {"UPDATE then drop", -1, "Unexpected EOF from the server (dberr=20017"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    zk_session_guard s(Open());
    ASSERT_NE(s.p, nullptr) << zk_err();
    const auto t0 = steady_clock::now();
    EXPECT_EQ(zk_exec_simple(s.p, c.sql), c.rc);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));
    EXPECT_EQ(std::string(zk_err_msg()).rfind(c.error_starts, 0), 0u) << zk_err();
    // A session that still lives is left without pending results.
    if (!DBDEAD(s.p)) {
      char v[16];
      EXPECT_EQ(zk_scalar(s.p, "SELECT @@SPID", v, sizeof v), 0) << zk_err();
    }
  }
}

// Only the failure flag of the record said "failed" before; a stale record must not decide.
TEST_F(ExecSimpleTest, TimeOutFailsEvenWithACleanRecord) {
  zk_session_guard s(Open());
  ASSERT_NE(s.p, nullptr) << zk_err();
  zk_reset();
  EXPECT_EQ(zk_exec_simple(s.p, "UPDATE then hang"), -1);
  EXPECT_EQ(zk_exec_simple(s.p, "UPDATE ok"), -1);  // the session is gone
}

// db-lib keeps a timed-out session when its handler answers INT_TIMEOUT: it cancels the
// statement and answers FAIL, with a time-out of severity 6 in the record and no failure flag.
int keep_session_on_timeout(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                            char* oserrstr) {
  const int r = zk_err_handler(dbproc, severity, dberr, oserr, dberrstr, oserrstr);
  return dberr == SYBETIME ? INT_TIMEOUT : r;
}

struct TimeoutKeepsSession {
  TimeoutKeepsSession() { dberrhandle(keep_session_on_timeout); }
  ~TimeoutKeepsSession() { dberrhandle(zk_err_handler); }
};

TEST_F(ExecSimpleTest, TimeOutOnASessionThatLivesOnIsAFailure) {
  zk_session_guard s(Open());
  ASSERT_NE(s.p, nullptr) << zk_err();
  TimeoutKeepsSession keep;
  for (const char* sql : {"SELECT then hang", "SELECT then slow", "UPDATE then hang", "hang"}) {
    SCOPED_TRACE(sql);
    zk_reset();
    const auto t0 = steady_clock::now();
    EXPECT_EQ(zk_exec_simple(s.p, sql), -1);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));
    EXPECT_EQ(zk_cap()->failed, 0);
    EXPECT_EQ(std::string(zk_err()).rfind("Adaptive Server connection timed out (dberr=20003", 0),
              0u)
        << zk_err();
    ASSERT_FALSE(DBDEAD(s.p));
    // The session takes the next statement (a ROLLBACK after a failed edit).
    zk_reset();
    EXPECT_EQ(zk_exec_simple(s.p, "UPDATE ok"), 0) << zk_err();
  }
  EXPECT_EQ(Journal()[0].attentions, 4);
}

TEST_F(ExecSimpleTest, KillThatTimesOutIsNotOk) {
  std::string conn = Conn();
  conn.replace(conn.find("\"timeout_s\":5"), 13, "\"timeout_s\":1");
  // A reply that stalls at once, and one that stalls after its first result; the session
  // closed by the time-out, and the one db-lib keeps after cancelling.
  for (int spid : {77, 78}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(spid) + (keep ? " kept" : " closed"));
      std::unique_ptr<TimeoutKeepsSession> guard(keep ? new TimeoutKeepsSession : nullptr);
      const auto t0 = steady_clock::now();
      const std::string a = take(zelk_core_kill_spid(conn.c_str(), spid));
      EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));
      EXPECT_EQ(masked(a, {"elapsed_ms"}),
                "{\"ok\":false,\"spid\":" + std::to_string(spid) +
                    ",\"elapsed_ms\":0,\"error\":\"Adaptive Server connection timed out "
                    "(dberr=20003, oserr=0: Success)\",\"encrypted\":false,\"messages\":[]}");
    }
  }
}

}  // namespace
