// The connection test and the session kill end to end.
#include <chrono>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;

namespace {

// Calls the connection test and the session kill against an in-process server that knows one
// login, u with password p, and compares whole JSON answers with what the server's journal
// recorded. Each test starts a new server in SetUp. Spids and elapsed times differ from run to
// run, so masked sets them to 0 before the comparison, and the connection test's spid is checked
// on its own against the journal's last record. That record belongs to the latest connection, so
// it has to be read before the next call.
class ConnectKillTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.logins = {{"u", "p"}};
    Serve(sc);
  }
  std::string Test(const char* password, const char* database) {
    return take(zelk_core_connect_test("127.0.0.1", port_, "u", password, database, 0, 5));
  }
};

const char kVersion[] = "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)";

TEST_F(ConnectKillTest, ConnectionTestAnswers) {
  // Ends inside the error string: each refused case appends its message, the closing quote and the
  // encrypted member. A refusal answers null for version and database and 0 for the spid.
  const std::string refused =
      "{\"ok\":false,\"server_version\":null,\"spid\":0,\"database\":null,\"elapsed_ms\":0,"
      "\"error\":\"";
  struct {
    const char* password;
    const char* database;
    std::string answer;
  } cases[] = {
      {"p", nullptr,
       std::string("{\"ok\":true,\"server_version\":\"") + kVersion +
           "\",\"spid\":0,\"database\":\"master\",\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"p", "", std::string("{\"ok\":true,\"server_version\":\"") + kVersion +
                    "\",\"spid\":0,\"database\":\"master\",\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"p", "tempdb",
       std::string("{\"ok\":true,\"server_version\":\"") + kVersion +
           "\",\"spid\":0,\"database\":\"tempdb\",\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"bad", nullptr,
       refused + "Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)\",\"encrypted\":false}"},
      {nullptr, nullptr,
       refused + "Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)\",\"encrypted\":false}"},
      {"p", "nodb",
       refused + "Cannot open database \\\"nodb\\\" requested by the login. The login failed. "
                 "(msg 4060, severity 11, state 1, line 1)\",\"encrypted\":false}"},
  };
  // Every case makes exactly one connection, so the journal index after the loop equals the case
  // index. A null and an empty database both land in master.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string a = Test(c.password, c.database);
    EXPECT_EQ(masked(a), c.answer);
    // The spid is read from the unmasked answer, and a refused login must report 0.
    const auto j = Journal().back();
    EXPECT_EQ(root_int(a, "spid"), j.login_accepted ? j.spid : 0);
  }
  const auto j = Journal();
  EXPECT_EQ(j[0].batches, (std::vector<std::string>{Opening(), "SELECT @@version",
                                                    "SELECT DB_NAME()"}));
  // Record 4 is the case with the null password, which reaches the server as an empty one.
  EXPECT_EQ(j[4].login.password, "");
  EXPECT_EQ(take(zelk_core_connect_test("", port_, "u", "p", nullptr, 0, 5)),
            envelope("host and user are required"));
  EXPECT_EQ(take(zelk_core_connect_test("127.0.0.1", port_, "", "p", nullptr, 0, 5)),
            envelope("host and user are required"));
}

TEST_F(ConnectKillTest, KillRangeIsCheckedBeforeConnecting) {
  // KillAnswers sends 1 and 32767 to the server, so 0 and 32768 are the nearest values outside the
  // accepted range.
  for (int spid : {0, -1, 32768, INT32_MIN}) {
    SCOPED_TRACE(spid);
    EXPECT_EQ(take(zelk_core_kill_spid(Conn().c_str(), spid)),
              envelope("spid out of range: " + std::to_string(spid)));
  }
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(take(zelk_core_kill_spid("[]", 5)), envelope("conn_json must be a JSON object"));
}

TEST_F(ConnectKillTest, KillAnswers) {
  // A live session of another connection, held open while it is killed.
  zk_conn conn = Settings();
  zk_reset();
  // The guard keeps the session open for the whole test, so the first kill has a live target and
  // the last statement has a handle to fail on.
  zk_session_guard victim(zk_open(&conn, "master"));
  ASSERT_NE(victim.p, nullptr) << zk_err();
  const int live = dbspid(victim.p);

  struct {
    int spid;
    std::string answer;
  } cases[] = {
      {live, "{\"ok\":true,\"spid\":" + std::to_string(live) +
                 ",\"elapsed_ms\":0,\"error\":null,\"encrypted\":false,\"messages\":[]}"},
      {1, "{\"ok\":false,\"spid\":1,\"elapsed_ms\":0,\"error\":\"Process ID 1 is not an active "
          "process ID. (msg 6106, severity 16, state 2, line 1)\",\"encrypted\":false,"
          "\"messages\":[]}"},
      {32767, "{\"ok\":false,\"spid\":32767,\"elapsed_ms\":0,\"error\":\"Process ID 32767 is "
              "not an active process ID. (msg 6106, severity 16, state 2, line 1)\","
              "\"encrypted\":false,\"messages\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spid);
    // The settings name another database; the kill runs from master all the same.
    const std::string a =
        take(zelk_core_kill_spid(Conn(",\"database\":\"tempdb\"").c_str(), c.spid));
    // Only the elapsed time is masked: the spid in a kill's answer repeats the argument and must
    // match exactly.
    EXPECT_EQ(masked(a, {"elapsed_ms"}), c.answer);
    const auto j = Journal().back();
    EXPECT_EQ(j.login.database, "master");
    EXPECT_EQ(j.batches, (std::vector<std::string>{Opening(), "KILL " + std::to_string(c.spid)}));
  }
  // The killed session is gone: its next statement fails.
  char v[16];
  EXPECT_EQ(zk_scalar(victim.p, "SELECT @@SPID", v, sizeof v), -1);
}

}  // namespace
