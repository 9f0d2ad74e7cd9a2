// Session opening: the login the server received, the statements every session starts with,
// the failure texts of the opening and the time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

class SessionTest : public ServerTest {};

// A socket bound on 127.0.0.1: listening (connections complete but nothing ever answers) or
// closed again at once (the port then refuses).
struct LoopbackPort {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackPort(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      listen(fd, 4);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
};

struct LoginCase {
  const char* name;
  const char* extra;     // members added to conn_json
  const char* database;  // the command's own argument
  const char* app;       // application name the server must see
  const char* db;        // database of the login and of the switch; "": neither
  const char* host = "quorvane";  // the client host name the server must see
};

const LoginCase kLoginCases[] = {
    {"defaults", "", nullptr, "quorvane-zelk-core", "master"},
    {"own app name", ",\"app_name\":\"console 7\"", nullptr, "console 7", "master"},
    {"empty app name", ",\"app_name\":\"\"", nullptr, "quorvane-zelk-core", "master"},
    {"settings database", ",\"database\":\"tempdb\"", nullptr, "quorvane-zelk-core", "tempdb"},
    {"argument wins", ",\"database\":\"tempdb\"", "msdb", "quorvane-zelk-core", "msdb"},
    {"empty argument", ",\"database\":\"model\"", "", "quorvane-zelk-core", "model"},
    {"login's database", ",\"database\":null", nullptr, "quorvane-zelk-core", ""},
    {"null, argument given", ",\"database\":null", "msdb", "quorvane-zelk-core", "msdb"},
    {"own workstation", ",\"workstation\":\"build-07\"", nullptr, "quorvane-zelk-core", "master",
     "build-07"},
    {"empty workstation", ",\"workstation\":\"\"", nullptr, "quorvane-zelk-core", "master"},
};

TEST_F(SessionTest, LoginFieldsAndFirstStatements) {
  Serve();
  for (const auto& c : kLoginCases) {
    SCOPED_TRACE(c.name);
    const size_t before = Journal().size();
    std::string a = take(zelk_core_query(Conn(c.extra, "sa", "secret").c_str(), c.database,
                                         "PRINT 'x'", 0, 0));
    EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
    auto j = Journal();
    ASSERT_EQ(j.size(), before + 1);
    const zts::ConnectionRecord& r = j.back();
    EXPECT_EQ(r.login.user, "sa");
    EXPECT_EQ(r.login.password, "secret");
    EXPECT_EQ(r.login.app_name, c.app);
    EXPECT_EQ(r.login.host_name, c.host);
    EXPECT_EQ(r.login.database, c.db);
    EXPECT_EQ(r.login.tds_version, 0x74000004u);
    EXPECT_EQ(r.login.packet_size, 32767u);  // the largest packet, for big results
    const std::vector<std::string> want = {Opening(c.db), "PRINT 'x'", "SELECT @@TRANCOUNT"};
    EXPECT_EQ(r.batches, want);
  }
  EXPECT_TRUE(server_->WaitForClosed(std::size(kLoginCases), milliseconds(2000)));
}

struct FailureCase {
  const char* name;
  enum { kRefused, kNoDatabase, kClosedPort } what;
  const char* raw;  // the error text right after the opening, before any refinement
};

const FailureCase kFailureCases[] = {
    {"refused login", FailureCase::kRefused,
     "Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)"},
    {"unknown database", FailureCase::kNoDatabase,
     "Cannot open database \"nodb\" requested by the login. The login failed. (msg 4060, "
     "severity 11, state 1, line 1)"},
    {"closed port", FailureCase::kClosedPort,
     "Unable to connect: Adaptive Server is unavailable or does not exist (127.0.0.1) "
     "(dberr=20009, oserr=111: Connection refused)"},
};

TEST_F(SessionTest, OpeningFailuresKeepTheirReason) {
  zts::Scenario sc;
  sc.logins = {{"u", "p"}};
  Serve(sc);
  for (const auto& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    zk_conn conn = Settings();
    const char* db = "master";
    LoopbackPort closed(false);
    if (c.what == FailureCase::kRefused) zk_copy_text(conn.password, sizeof conn.password, "bad");
    if (c.what == FailureCase::kNoDatabase) db = "nodb";
    if (c.what == FailureCase::kClosedPort) conn.port = closed.port;
    zk_reset();
    DBPROCESS* s = zk_open(&conn, db);
    EXPECT_EQ(s, nullptr);
    zk_close(s);
    EXPECT_STREQ(zk_err(), c.raw);
    EXPECT_EQ(zk_cap()->failed, 1);
  }
  // Neither refused login reached a statement.
  for (const auto& r : Journal()) EXPECT_TRUE(r.batches.empty());
}

TEST_F(SessionTest, SilentHostEndsWithinTheLoginTimeout) {
  LoopbackPort silent(true);
  zk_conn conn;
  zk_conn_defaults(&conn);
  zk_copy_text(conn.host, sizeof conn.host, "127.0.0.1");
  zk_copy_text(conn.user, sizeof conn.user, "u");
  conn.port = silent.port;
  conn.login_timeout_s = conn.query_timeout_s = 1;
  zk_reset();
  const auto t0 = steady_clock::now();
  DBPROCESS* s = zk_open(&conn, "master");
  const auto took = steady_clock::now() - t0;
  EXPECT_EQ(s, nullptr);
  zk_close(s);
  EXPECT_LT(took, milliseconds(4000));
  EXPECT_NE(std::string(zk_err()).find("(dberr="), std::string::npos) << zk_err();
}

// dbsettime is process-wide: a later opening with a short time-out must not cut short the
// query of a session opened with a longer one.
TEST_F(SessionTest, EachSessionKeepsItsOwnQueryTimeout) {
  Serve();
  Respond("slow", {zts::Item::Delay(milliseconds(2200)), result({{"a", "int"}}, {{"1"}})});
  zk_conn patient = Settings();
  patient.login_timeout_s = patient.query_timeout_s = 6;
  zk_conn hasty = Settings();
  hasty.login_timeout_s = hasty.query_timeout_s = 1;
  zk_reset();
  zk_session_guard a(zk_open(&patient, "master"));
  zk_session_guard b(zk_open(&hasty, "master"));
  ASSERT_NE(a.p, nullptr);
  ASSERT_NE(b.p, nullptr);

  zk_batch batch;
  zk_batch_init(&batch, nullptr);
  EXPECT_EQ(zk_run_batch(a.p, "slow", 0, &batch), 0) << zk_err();
  EXPECT_EQ(batch.rows_total, 1);

  zk_reset();
  const auto t0 = steady_clock::now();
  EXPECT_EQ(zk_run_batch(b.p, "slow", 0, &batch), -1);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));
  EXPECT_STREQ(zk_err(), "Adaptive Server connection timed out (dberr=20003, oserr=0: Success)");
}

// Every command's session runs over TLS when the server requires it: a large answer crosses
// many TLS records intact.
TEST_F(SessionTest, QueryOverRequiredTls) {
  zts::Scenario sc;
  sc.tls = zts::Tls::kRequired;
  Serve(sc);
  Respond("SELECT big", {result({{"n", "int", false}, {"s", "nvarchar(4000)", true}},
                                {{"7", std::string(3000, 'x')}}, 200)});
  const std::string a = Query("SELECT big");
  EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a.substr(0, 300);
  const std::string cell = "[7,\"" + std::string(3000, 'x') + "\"]";
  size_t rows = 0;
  for (size_t at = a.find(cell); at != std::string::npos; at = a.find(cell, at + 1)) ++rows;
  EXPECT_EQ(rows, 200u);
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_TRUE(Journal()[0].encrypted);
}

// Run alone (ctest starts each test in a fresh process), this is the process's first opening
// on every thread at once: db-lib's initialisation must not undo a thread's handlers.
TEST_F(SessionTest, ManyThreadsOpenTheirFirstSessionsAtOnce) {
  zts::Scenario sc;
  sc.logins = {{"u", "p"}};
  Serve(sc);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      const auto until = steady_clock::now() + milliseconds(2000);
      while (ready.load() < kThreads && steady_clock::now() < until) {
      }
      answers[i] = take(zelk_core_connect_test("127.0.0.1", port_, "u", i % 2 ? "p" : "bad",
                                               nullptr, 0, 5));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_NE(answers[i].find("\"ok\":true"), std::string::npos) << answers[i];
    } else {
      EXPECT_EQ(masked(answers[i]),
                "{\"ok\":false,\"server_version\":null,\"spid\":0,\"database\":null,"
                "\"elapsed_ms\":0,\"error\":\"Login failed for user 'u'. (msg 18456, severity "
                "14, state 1, line 1)\",\"encrypted\":false}");
    }
  }
}

}  // namespace

// db-lib refuses a login value of more than 128 bytes (its error 20042) and would log in
// without it; a credential is never cut nor left out: it is refused before any connection.
TEST_F(SessionTest, OverlongCredentialsAreRefusedBeforeConnecting) {
  Serve();
  const std::string long_password(200, 'p'), long_user(129, 'u');
  EXPECT_EQ(take(zelk_core_query(Conn("", "sa", long_password).c_str(), nullptr, "PRINT 'x'", 0,
                                 0)),
            envelope("password is longer than 128 characters"));
  EXPECT_EQ(take(zelk_core_connect_test("127.0.0.1", port_, long_user.c_str(), "p", nullptr, 0,
                                        5)),
            envelope("user is longer than 128 characters"));
  EXPECT_EQ(take(zelk_core_connect_test("127.0.0.1", port_, "u", long_password.c_str(), nullptr,
                                        0, 5)),
            envelope("password is longer than 128 characters"));
  EXPECT_TRUE(Journal().empty());
  // The longest ones reach the server whole.
  const std::string user(128, 'u'), password(128, 'p');
  const std::string a = take(zelk_core_query(Conn("", user, password).c_str(), nullptr,
                                             "PRINT 'x'", 0, 0));
  EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].login.user, user);
  EXPECT_EQ(Journal()[0].login.password, password);
}

namespace {

struct NameCase {
  const char* name;
  std::string database;  // the command's argument, also a database of the scenario
  std::string login_db;  // what the login record carried
  std::string use;       // the switch the server received
};

// A database name reaches the server only quoted whole ("]" doubled): a name in brackets is
// a name like any other, and one longer than 128 bytes (which db-lib refuses in the login
// record) is reached by the switch alone.
TEST_F(SessionTest, DatabaseNamesAreQuotedWhole) {
  std::string wide;  // 120 characters, 240 bytes in UTF-8
  for (int i = 0; i < 120; ++i) wide += "ü";
  const std::string injection = "[master];PRINT 'injected';--]";
  const NameCase cases[] = {
      {"brackets are part of the name", "[x]", "[x]", "use [[x]]]"},
      {"a closing bracket is doubled", "a]b", "a]b", "use [a]]b]"},
      {"an injection stays a name", injection, injection,
       "use [[master]];PRINT 'injected';--]]]"},
      {"a long legal name", wide, "", "use [" + wide + "]"},
  };
  zts::Scenario sc;
  sc.databases = {"master", "x"};
  for (const auto& c : cases) sc.databases.push_back(c.database);
  Serve(sc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Journal().size();
    const std::string a = Query("SELECT DB_NAME()", 0, 0, "", c.database.c_str());
    EXPECT_EQ(a.find("\"type\":\"print\""), std::string::npos) << a;
    EXPECT_NE(a.find("\"rows\":[[\"" + c.database + "\"]]"), std::string::npos) << a;
    auto j = Journal();
    ASSERT_EQ(j.size(), before + 1);
    EXPECT_EQ(j.back().login.database, c.login_db);
    // A plain SELECT cannot open a transaction: no count is read after it.
    const std::vector<std::string> want = {Opening("") + "\n" + c.use, "SELECT DB_NAME()"};
    EXPECT_EQ(j.back().batches, want);
  }
}

// Names longer than SQL Server allows are refused before any connection is made.
TEST_F(SessionTest, OverlongDatabaseNamesAreRefusedBeforeConnecting) {
  Serve();
  std::string wide_ok, wide_long;
  for (int i = 0; i < 128; ++i) wide_ok += "ü";
  wide_long = wide_ok + "ü";
  const std::string refused = envelope("database name is longer than 128 characters");
  EXPECT_EQ(Query("PRINT 'x'", 0, 0, "", wide_long.c_str()), refused);
  EXPECT_EQ(Query("PRINT 'x'", 0, 0, "",
                  ("[master];PRINT 'injected';--" + std::string(120, 'a') + "]").c_str()),
            refused);
  EXPECT_EQ(Query("PRINT 'x'", 0, 0, ",\"database\":\"" + std::string(129, 'd') + "\""),
            refused);
  EXPECT_TRUE(Journal().empty());
  // 128 characters is a legal length: the server, not the library, answers for it.
  const std::string a = Query("PRINT 'x'", 0, 0, "", wide_ok.c_str());
  EXPECT_NE(a.find("Database '" + wide_ok + "' does not exist"), std::string::npos) << a;
}

}  // namespace

namespace {

// Each call's login and statement time-outs are its own: two threads with different time-outs
// run at the same moment, over and over, and each call ends at its own bound.
TEST_F(SessionTest, TwoThreadsWithDifferentTimeOutsEachKeepTheirOwn) {
  zts::Scenario hanging;
  hanging.login_hang = true;
  zts::Server login_server(hanging);
  const uint16_t login_port = login_server.Start(0);
  Serve();
  Respond("slow", {zts::Item::Delay(milliseconds(1600)), result({{"a", "int"}}, {{"1"}})});
  Respond("hang", {zts::Item::Hang()});

  auto conn = [](uint16_t port, int timeout_s) {
    return testing_common::conn_json(port, "u", "p", ",\"timeout_s\":" + std::to_string(timeout_s));
  };
  constexpr int kRounds = 2;
  std::atomic<int> wrong{0};
  // Short: each statement that hangs ends after 1 s, each login that hangs after 1 s.
  std::thread hasty([&] {
    for (int i = 0; i < kRounds * 2; ++i) {
      const auto t0 = steady_clock::now();
      const bool login = i % 2 == 1;
      const std::string a = take(zelk_core_query(conn(login ? login_port : port_, 1).c_str(),
                                                 nullptr, "hang", 0, 0));
      const auto took = steady_clock::now() - t0;
      if (a.find("\"ok\":false") == std::string::npos || took < milliseconds(900) ||
          took > milliseconds(2500)) {
        ++wrong;
        ADD_FAILURE() << (login ? "login " : "statement ") << a << " after "
                      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
      }
    }
  });
  // Patient: a statement of 1.6 s under a 4 s time-out completes, and a login that hangs is
  // given its full 3 s.
  std::thread patient([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string a = take(zelk_core_query(conn(port_, 4).c_str(), nullptr, "slow", 0, 0));
      if (a.find("\"ok\":true") == std::string::npos) {
        ++wrong;
        ADD_FAILURE() << "statement " << a;
      }
    }
    const auto t0 = steady_clock::now();
    const std::string a =
        take(zelk_core_query(conn(login_port, 3).c_str(), nullptr, "SELECT 1", 0, 0));
    const auto took = steady_clock::now() - t0;
    if (a.find("\"ok\":false") == std::string::npos || took < milliseconds(2900) ||
        took > milliseconds(4500)) {
      ++wrong;
      ADD_FAILURE() << "login " << a << " after "
                    << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    }
  });
  hasty.join();
  patient.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// Every session starts with the options a console needs, in one batch before the command's
// own statements; the server then reports them and answers by them.
TEST_F(SessionTest, OpeningBatchSetsTheConsoleOptions) {
  Serve();
  const struct {
    const char* option;
    int value;
  } cases[] = {
      {"ANSI_NULLS", 1},        {"ANSI_PADDING", 1},      {"ANSI_WARNINGS", 1},
      {"ARITHABORT", 1},        {"CONCAT_NULL_YIELDS_NULL", 1},
      {"QUOTED_IDENTIFIER", 1}, {"NUMERIC_ROUNDABORT", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string sql = std::string("SELECT CAST(SESSIONPROPERTY('") + c.option + "') AS int)";
    const std::string a = Query(sql);
    EXPECT_NE(a.find("\"rows\":[[" + std::to_string(c.value) + "]]"), std::string::npos) << a;
    const auto sent = Journal().back().batches;
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], Opening());
    EXPECT_EQ(sent[1], sql);
  }
  // Without a database only the options and the text size are sent.
  zk_conn conn = Settings();
  zk_reset();
  zk_session_guard s(zk_open(&conn, nullptr));
  ASSERT_NE(s.p, nullptr) << zk_err();
  s.close();
  EXPECT_EQ(Journal().back().batches, (std::vector<std::string>{Opening("")}));

  // A string longer than its column fails the statement instead of being cut silently, and
  // an overflow fails instead of storing NULL.
  Respond("UPDATE [dbo].[t] SET [name] = N'far too long'", {zts::Item::StringTooLong(1)});
  Respond("UPDATE [dbo].[t] SET [qty] = 2147483647 + 1", {zts::Item::Overflow(1)});
  const std::string cut = Query("UPDATE [dbo].[t] SET [name] = N'far too long'");
  EXPECT_NE(cut.find("\"ok\":false"), std::string::npos) << cut;
  EXPECT_NE(cut.find("String or binary data would be truncated. (msg 8152, severity 16"),
            std::string::npos)
      << cut;
  const std::string overflow = Query("UPDATE [dbo].[t] SET [qty] = 2147483647 + 1");
  EXPECT_NE(overflow.find("\"ok\":false"), std::string::npos) << overflow;
  EXPECT_NE(overflow.find("(msg 8115, severity 16"), std::string::npos) << overflow;
}

// A failed opening batch fails the command before any of its statements is sent.
TEST_F(SessionTest, FailedOpeningBatchFailsTheCommand) {
  zts::Scenario sc;
  sc.responders.push_back(
      {Opening(), false, {zts::Item::Error(15, 16, 1, "Option refused.")}});
  Serve(sc);
  EXPECT_EQ(masked(Query("SELECT 1")),
            envelope("Option refused. (msg 15, severity 16, state 1, line 1)"));
  EXPECT_EQ(Journal().back().batches, (std::vector<std::string>{Opening()}));
}

}  // namespace
