// Connections as people write them: -S host\instance through the SQL Server Browser, tcp:,
// the SQLCMD* environment variables, the login's own database without -d, and the names the
// server sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "browser.h"
#include "browser_lookup.h"
#include "zelk_server_test.h"

using namespace cli_test;

namespace {

// Starts a scripted server and a scripted Browser afresh for each fixture test, runs zelk against
// them and judges it by its exit status, its two output streams and the logins and batches in the
// server's journal. SetUp must serve first, because the Browser's list is built from the server's
// port. Env() then hands the Browser's own port to each run that uses it. The parser of Browser
// answers is tested directly, without a fixture or a process.
class ZelkConnect : public ZelkServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.databases.push_back("Sales");
    zts::ResultSet one;
    one.columns = {{"one", "int", false}};
    one.rows = {{"1"}};
    sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
    Serve(std::move(sc));
    // OTHER has a different port, so a lookup that picked it would miss the server. The sum would
    // wrap to 0 at the top of the range: 50000 gives 50001, but 65535 gives 1.
    browser_ = std::make_unique<zts::Browser>(std::vector<zts::BrowserInstance>{
        {"OTHER", uint16_t(port_ == 65535 ? 1 : port_ + 1)}, {"SALES", port_}});
    browser_port_ = browser_->Start(0);
  }
  // Appends to its own copy of the list before the base class adds the rest. It is useful only
  // after SetUp, since browser_port_ is 0 until the Browser has started.
  RunOptions Env(std::vector<std::string> more = {}) const override {
    more.push_back("ZELK_BROWSER_PORT=" + std::to_string(browser_port_));
    return ZelkServerTest::Env(std::move(more));
  }
  std::unique_ptr<zts::Browser> browser_;
  uint16_t browser_port_ = 0;
};

TEST_F(ZelkConnect, InstanceNamesPortsAndTcpPrefix) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string server;
    int browser_requests;  // how many lookups the run made
  } cases[] = {
      {"127.0.0.1\\SALES", 1},
      {"tcp:127.0.0.1\\sales", 1},
      {"127.0.0.1\\NOSUCH," + p, 0},  // a port given wins: no lookup
      {"tcp:127.0.0.1," + p, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // Both counters grow over the whole loop, so each case is measured from values taken just
    // before its run. The third case starts after two lookups and must add none.
    const int before = browser_->requests();
    const size_t logins = server_->Journal().size();
    const RunResult r = run_zelk({"query", "-S", c.server, "-U", "sa", "-Q", "SELECT 1 AS one"}, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one\n---\n  1\n\n(1 row affected)\n\n");
    EXPECT_EQ(browser_->requests() - before, c.browser_requests);
    // One login per run: a trial connection or a second attempt would make the journal grow by
    // more.
    EXPECT_EQ(server_->Journal().size(), logins + 1);
  }
  // The 5 s limit leaves room to start the process on top of the 2 s wait named in the message.
  const auto start = std::chrono::steady_clock::now();
  const RunResult unknown =
      run_zelk({"query", "-S", "127.0.0.1\\NOSUCH", "-U", "sa", "-Q", "SELECT 1 AS one"}, Env());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "zelk query: the SQL Server Browser on 127.0.0.1 (UDP " +
                             std::to_string(browser_port_) +
                             ") did not name a TCP port for instance NOSUCH within 2 s\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Status 2 marks a command line that is refused, against 1 above for a lookup that was tried and
  // failed.
  const RunResult empty = run_zelk({"query", "-S", "db1\\", "-U", "sa", "-Q", "x"}, Env());
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "zelk query: -S: the instance name after \\ is empty\n");
}

// db-lib's words for a refused port reach the user with the cause first, its numbers kept.
TEST_F(ZelkConnect, ConnectionFailuresInPlainWords) {
  // The port is copied before the server goes, so the run aims at a number that was in use here a
  // moment ago and is now closed.
  const uint16_t closed = port_;
  server_.reset();  // nothing listens there any more
  const RunResult r = run_zelk(
      {"query", "-S", "127.0.0.1," + std::to_string(closed), "-U", "sa", "-Q", "SELECT 1 AS one"},
      Env());
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests only the start of the text, so the cause must come first; the
  // details in brackets are checked separately.
  EXPECT_EQ(r.err.rfind("zelk query: cannot connect to 127.0.0.1," + std::to_string(closed) +
                            ": the connection was refused (nothing listens on that port) [",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("dberr=20009, oserr=111"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// -t is the statement time-out (none by default), -l the login's.
TEST_F(ZelkConnect, StatementAndLoginTimeOuts) {
  // The row comes after 1500 ms. Without -t the run waits for it and succeeds; with -t 1 the limit
  // passes half a second earlier, and the run fails.
  zts::ResultSet one;
  one.columns = {{"one", "int", false}};
  one.rows = {{"1"}};
  server_->AddResponder({"SLOW", false, {zts::Item::Delay(std::chrono::milliseconds(1500)),
                                         zts::Item::Result(one)}});
  const std::string where = Where();
  const RunResult patient = run_zelk({"query", "-S", where, "-U", "sa", "-Q", "SLOW"}, Env());
  EXPECT_EQ(patient.status, 0) << patient.err;
  const RunResult hurried =
      run_zelk({"query", "-S", where, "-U", "sa", "-t", "1", "-Q", "SLOW"}, Env());
  EXPECT_EQ(hurried.status, 1) << hurried.out;

  // This server hangs during the login, so the statement is never reached and only -l can end the
  // wait.
  zts::Scenario hang;
  hang.login_hang = true;
  zts::Server silent(hang);
  const std::string silent_at = "127.0.0.1," + std::to_string(silent.Start(0));
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run_zelk({"query", "-S", silent_at, "-U", "sa", "-l", "1", "-Q", "SLOW"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(r.err.find("cannot connect to " + silent_at + ": the server did not answer within 1 s"),
            std::string::npos)
      << r.err;
}

TEST(CliBrowser, AnswersAreReadStrictly) {
  // Builds a datagram: the byte 5, the text's length in two bytes with the low one first, then the
  // text. A text of 300 bytes gets the length bytes 2C 01.
  auto resp = [](const std::string& text) {
    std::string d = "\x05";
    d += char(text.size() & 0xFF);
    d += char(text.size() >> 8);
    return d + text;
  };
  // B lists a pipe before its TCP port, so the port has to be found by its key and not by its
  // place. Asking for "a" finds A, so case does not matter.
  const std::string two =
      "ServerName;H;InstanceName;A;IsClustered;No;Version;16.0;tcp;1500;;"
      "ServerName;H;InstanceName;B;IsClustered;No;Version;16.0;np;\\\\H\\pipe\\b;tcp;1501;;";
  EXPECT_EQ(zelk::port_from_answer(resp(two), "a"), 1500);
  EXPECT_EQ(zelk::port_from_answer(resp(two), "B"), 1501);
  EXPECT_EQ(zelk::port_from_answer(resp(two), "C"), 0);
  EXPECT_EQ(zelk::port_from_answer(resp("ServerName;H;InstanceName;A;np;x;;"), "A"), 0);
  // 99999 is above 65535; squeezed into 16 bits it would pass for port 34463. The result 0 stands
  // for no usable port.
  EXPECT_EQ(zelk::port_from_answer(resp("ServerName;H;InstanceName;A;tcp;99999;;"), "A"), 0);
  EXPECT_EQ(zelk::port_from_answer(resp(two).substr(0, 20), "A"), 0) << "a cut datagram";
  // The literal is split because a hex escape takes in every hex digit after it: "\x04A" would be
  // the single byte 4A.
  EXPECT_EQ(zelk::port_from_answer("\x04" "A", "A"), 0);
}

TEST_F(ZelkConnect, EnvironmentVariablesAndTheLoginsOwnDatabase) {
  const std::string where = Where();
  // Only the environment: server, login, password and database.
  RunOptions only_env;
  only_env.env = {"SQLCMDSERVER=" + where, "SQLCMDUSER=sa", std::string("SQLCMDPASSWORD=") + kPassword,
                  "SQLCMDDBNAME=Sales"};
  const RunResult r = run_zelk({"query", "-Q", "SELECT 1 AS one"}, only_env);
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = server_->Journal();
  // An assertion that stops the test, because j[0] below must exist.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].login.user, "sa");
  EXPECT_EQ(j[0].login.password, kPassword);
  EXPECT_EQ(j[0].login.database, "Sales");

  // ZELK_PASSWORD comes first; options win over the environment.
  RunOptions both = Env({"SQLCMDPASSWORD=wrong", "SQLCMDSERVER=nowhere.invalid", "SQLCMDUSER=nobody"});
  // Names under .invalid never resolve, so a run that preferred SQLCMDSERVER to -S could not
  // succeed.
  const RunResult options = run_zelk({"query", "-S", where, "-U", "sa", "-Q", "SELECT 1 AS one"}, both);
  EXPECT_EQ(options.status, 0) << options.err;

  // Without -d: no database in the login and no switch; the names the server sees.
  j = server_->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].login.database, "");
  for (const auto& b : j[1].batches) EXPECT_EQ(b.find("use ["), std::string::npos) << b;
  EXPECT_EQ(j[1].login.app_name, "zelk");
  char host[256] = "";
  // One byte less than the zeroed buffer is offered, so even a name that gets cut ends in a zero.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(j[1].login.host_name, host);

  const RunResult named = run_zelk({"query", "-S", where, "-U", "sa", "-H", "build-07", "-d", "Sales",
                                    "-Q", "SELECT 1 AS one"},
                                   Env());
  EXPECT_EQ(named.status, 0) << named.err;
  j = server_->Journal();
  EXPECT_EQ(j.back().login.host_name, "build-07");
  // The switch may stand in any batch of the session, so the results are gathered over all of
  // them.
  bool switched = false;
  for (const auto& b : j.back().batches) switched |= b.find("use [Sales]") != std::string::npos;
  EXPECT_TRUE(switched);
}

}  // namespace
