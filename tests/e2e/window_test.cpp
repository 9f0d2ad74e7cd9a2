// Query windows through the real db-lib: one session kept across calls (temporary tables,
// transactions, the current database), its close with the rollback, busy and lost sessions,
// cancel by the session's id, the limit on open sessions, and the per-call query that must not
// answer ok for work the server rolled back.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;

namespace {

constexpr char kUpdate[] = "UPDATE dbo.Orders SET qty = 2 WHERE id = 1";
constexpr char kStateQuery[] = "SELECT @@TRANCOUNT, DB_NAME()";

// A string member of the root, or "<none>".
std::string root_str(const std::string& answer, const char* key) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  std::string v = "<none>";
  if (d) {
    yyjson_val* x = yyjson_obj_get(yyjson_doc_get_root(d), key);
    if (yyjson_is_str(x)) v = yyjson_get_str(x);
    yyjson_doc_free(d);
  }
  return v;
}

bool has(const std::string& answer, const std::string& piece) {
  return answer.find(piece) != std::string::npos;
}

class WindowTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.databases = {"master", "tempdb", "Sales"};
    Serve(sc);
    Respond(kUpdate, {zts::Item::RowCount(1)});
    Respond("slow", {zts::Item::Delay(milliseconds(600)), result({{"n", "int", false}}, {{"7"}})});
    Respond("silent", {zts::Item::Hang()});
    Respond("SELECT 1 AS one", {result({{"one", "int", false}}, {{"1"}})});
  }
  void TearDown() override {
    for (const std::string& id : opened_) free(zelk_core_session_close(id.c_str()));
  }

  // Opens a session; the test fails when it does not open.
  std::string Open(const char* database = nullptr) {
    const std::string a = take(zelk_core_session_open(Conn().c_str(), database));
    const std::string id = root_str(a, "session");
    EXPECT_NE(id, "<none>") << a;
    opened_.push_back(id);
    return id;
  }
  static std::string Run(const std::string& id, const std::string& sql, int timeout_s = 0) {
    return take(zelk_core_session_query(id.c_str(), sql.c_str(), 0, timeout_s));
  }
  static std::string Close(const std::string& id) {
    return take(zelk_core_session_close(id.c_str()));
  }
  // Waits (bounded) until the session's call is running on the server with `batch`.
  bool WaitForBusy(const std::string& batch) {
    for (int i = 0; i < 1000; ++i) {
      const std::string list = take(zelk_core_sessions());
      const auto j = Journal();
      if (has(list, "\"busy\":true") && !j.empty() && !j.back().batches.empty() &&
          j.back().batches.back() == batch) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  std::vector<std::string> opened_;
};

// State carries over from call to call on the one connection; another connection sees none
// of it.
TEST_F(WindowTest, TempTableAndCurrentDatabaseLastAcrossCalls) {
  const std::string id = Open("Sales");
  const std::string opened = take(zelk_core_sessions());
  EXPECT_TRUE(has(opened, "\"database\":\"Sales\",\"open_transactions\":0,\"busy\":false"))
      << opened;

  std::string a = Run(id, "CREATE TABLE #work (id int NOT NULL, name nvarchar(20) NULL)");
  EXPECT_TRUE(has(a, "\"ok\":true")) << a;
  a = Run(id, "INSERT INTO #work VALUES (1, N'an''n'), (2, NULL)");
  EXPECT_TRUE(has(a, "\"rows_affected\":2")) << a;
  a = Run(id, "SELECT * FROM #work\nGO\nUSE tempdb");
  EXPECT_TRUE(has(a, "\"rows\":[[1,\"an'n\"],[2,null]]")) << a;
  EXPECT_TRUE(has(a, "\"error\":null,\"session\":\"" + id +
                         "\",\"database\":\"tempdb\",\"open_transactions\":0,\"encrypted\":false}"))
      << a;
  const std::string listed = take(zelk_core_sessions());
  EXPECT_TRUE(has(listed, "\"database\":\"tempdb\"")) << listed;

  // SET options hold from one call to the next.
  EXPECT_TRUE(has(Run(id, "SET ARITHABORT OFF"), "\"ok\":true"));
  a = Run(id, "SELECT CAST(SESSIONPROPERTY('ARITHABORT') AS int)");
  EXPECT_TRUE(has(a, "\"rows\":[[0]]")) << a;

  // A per-call query is another connection: #work does not exist there.
  const std::string other = Query("SELECT * FROM #work");
  EXPECT_TRUE(has(other, "Invalid object name '#work'.")) << other;

  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  const std::vector<std::string> want = {
      Opening("Sales"), kStateQuery,
      "CREATE TABLE #work (id int NOT NULL, name nvarchar(20) NULL)", kStateQuery,
      "INSERT INTO #work VALUES (1, N'an''n'), (2, NULL)", kStateQuery,
      "SELECT * FROM #work", "USE tempdb", kStateQuery};
  std::vector<std::string> sent = j[0].batches;
  sent.resize(want.size());
  EXPECT_EQ(sent, want);
}

// BEGIN, UPDATE and COMMIT in three calls on one spid; each answer tells the open count.
TEST_F(WindowTest, TransactionSpansCalls) {
  const std::string id = Open();
  struct Step {
    std::string sql;
    const char* expect;
  } const steps[] = {
      {"BEGIN TRAN", "\"open_transactions\":1,\"encrypted\":false}"},
      {kUpdate, "\"rows_affected\":1"},
      {"SELECT @@TRANCOUNT", "\"rows\":[[1]]"},
      {"COMMIT", "\"open_transactions\":0,\"encrypted\":false}"},
  };
  int64_t spid = -1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    const std::string a = Run(id, s.sql);
    EXPECT_TRUE(has(a, s.expect)) << a;
    EXPECT_TRUE(has(a, "\"ok\":true")) << a;
    if (spid < 0) spid = root_int(a, "spid");
    EXPECT_EQ(root_int(a, "spid"), spid);
  }
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].spid, spid);
  EXPECT_EQ(Close(id), "{\"ok\":true,\"rolled_back\":0,\"error\":null}");
  ASSERT_TRUE(server_->WaitForClosed(1, milliseconds(2000)));
  EXPECT_EQ(Journal()[0].batches.back(), "SELECT @@TRANCOUNT");  // no rollback sent
  EXPECT_EQ(Journal()[0].open_transactions_at_close, 0);
}

// Closing with transactions open rolls them all back first, savepoints and nesting included.
TEST_F(WindowTest, CloseRollsBackOpenTransactions) {
  struct Case {
    const char* sql;
    int open;
  } const cases[] = {
      {"BEGIN TRAN", 1},
      {"BEGIN TRAN\nBEGIN TRANSACTION inner_t", 2},
      {"BEGIN TRAN\nSAVE TRAN s1\nROLLBACK TRAN s1", 1},
      {"BEGIN TRAN\nBEGIN TRAN\nCOMMIT", 1},
      {"BEGIN TRAN\nROLLBACK", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const size_t before = Journal().size();
    const std::string id = Open();
    const std::string a = Run(id, c.sql);
    EXPECT_TRUE(has(a, "\"open_transactions\":" + std::to_string(c.open) + ",\"encrypted\":false}")) << a;
    EXPECT_EQ(Close(id), "{\"ok\":true,\"rolled_back\":" + std::to_string(c.open) +
                             ",\"error\":null}");
    ASSERT_TRUE(server_->WaitForClosed(before + 1, milliseconds(2000)));
    const auto j = Journal();
    const auto& batches = j.back().batches;
    EXPECT_EQ(batches.back() == "ROLLBACK TRANSACTION", c.open > 0) << batches.back();
    EXPECT_EQ(j.back().open_transactions_at_close, 0);
    EXPECT_EQ(take(zelk_core_session_query(id.c_str(), "SELECT 1 AS one", 0, 0)),
              envelope("no such session"));
  }
}

// Savepoints undo the temporary tables' work since them; a full rollback undoes it all.
TEST_F(WindowTest, SavepointsUndoTempTableWork) {
  const std::string id = Open();
  Run(id, "CREATE TABLE #t (id int NOT NULL)\nINSERT INTO #t VALUES (1)");
  Run(id, "BEGIN TRAN\nINSERT INTO #t VALUES (2)\nSAVE TRAN s1\nINSERT INTO #t VALUES (3)");
  std::string a = Run(id, "ROLLBACK TRAN s1\nSELECT * FROM #t");
  EXPECT_TRUE(has(a, "\"rows\":[[1],[2]]")) << a;
  EXPECT_TRUE(has(a, "\"open_transactions\":1,\"encrypted\":false}")) << a;
  a = Run(id, "ROLLBACK\nSELECT * FROM #t");
  EXPECT_TRUE(has(a, "\"rows\":[[1]]")) << a;
  EXPECT_TRUE(has(a, "\"open_transactions\":0,\"encrypted\":false}")) << a;
  a = Run(id, "ROLLBACK TRAN nowhere");
  EXPECT_TRUE(has(a, "\"number\":3903")) << a;
}

// The per-call query's session ends with the call: what the text left open is rolled back and
// the answer says so; the batches stand as they ran.
TEST_F(WindowTest, PerCallQueryNeverHidesARollback) {
  struct Case {
    std::string sql;
    int open;
  } const cases[] = {
      {std::string("BEGIN TRAN\nGO\n") + kUpdate, 1},
      {"BEGIN TRAN\nBEGIN TRAN", 2},
      {"BEGIN TRAN\nCOMMIT", 0},
      {"SELECT 1 AS one", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string a = Query(c.sql);
    const auto j = Journal();
    ASSERT_TRUE(server_->WaitForClosed(j.size(), milliseconds(2000)));
    const std::vector<std::string> batches = Journal().back().batches;
    if (c.open > 0) {
      EXPECT_TRUE(has(a, "\"ok\":false")) << a;
      EXPECT_EQ(root_str(a, "error"),
                "the script left " + std::to_string(c.open) +
                    " open transaction(s); they were rolled back when its session closed");
      EXPECT_EQ(batches.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    } else {
      EXPECT_TRUE(has(a, "\"ok\":true")) << a;
      // A script of plain SELECTs cannot open one: its count is not read.
      EXPECT_EQ(batches.back(), c.sql.rfind("SELECT", 0) == 0 ? c.sql : "SELECT @@TRANCOUNT");
    }
    EXPECT_EQ(Journal().back().open_transactions_at_close, 0);
  }
  const std::string a = Query(std::string("BEGIN TRAN\nGO\n") + kUpdate);
  EXPECT_TRUE(has(a, "{\"batch\":2,\"results\":[],\"messages\":[],\"rows_affected\":1")) << a;
}

// One call at a time: a second call on a busy session is refused at once, never queued.
TEST_F(WindowTest, BusySessionRefusesASecondCall) {
  const std::string id = Open();
  auto slow = std::async(std::launch::async, [&] { return Run(id, "slow"); });
  ASSERT_TRUE(WaitForBusy("slow"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(id, "SELECT 1 AS one"), envelope("session is busy"));
  EXPECT_EQ(Close(id), envelope("session is busy"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(300));
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(has(slow.get(), "\"rows\":[[7]]"));
  EXPECT_TRUE(has(Run(id, "SELECT 1 AS one"), "\"rows\":[[1]]"));
}

// Sessions of many threads at once, each used by its own thread (run under ThreadSanitizer).
TEST_F(WindowTest, SixteenThreadsEachWithItsOwnSession) {
  constexpr int kThreads = 16, kCalls = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const std::string a = take(zelk_core_session_open(Conn().c_str(), nullptr));
      const std::string id = root_str(a, "session");
      for (int i = 0; i < kCalls; ++i) {
        if (has(Run(id, i % 2 ? "SELECT 1 AS one" : "BEGIN TRAN\nCOMMIT"), "\"ok\":true")) ++good;
        if (i % 50 == 0) free(zelk_core_sessions());
      }
      if (has(Close(id), "\"ok\":true")) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * (kCalls + 1));
  EXPECT_EQ(Journal().size(), size_t(kThreads));
  EXPECT_EQ(take(zelk_core_sessions()), "{\"sessions\":[],\"ok\":true,\"error\":null}");
}

// zelk_core_cancel takes a session's id; the session answers the next call as before.
TEST_F(WindowTest, CancelBySessionIdKeepsTheSession) {
  const std::string id = Open();
  auto hung = std::async(std::launch::async, [&] { return Run(id, "silent"); });
  ASSERT_TRUE(WaitForBusy("silent"));
  EXPECT_EQ(take(zelk_core_cancel(id.c_str())), "{\"ok\":true,\"found\":true,\"error\":null}");
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string a = hung.get();
  EXPECT_EQ(root_str(a, "error"), "cancelled by request") << a;
  EXPECT_EQ(Journal()[0].attentions, 1);
  EXPECT_TRUE(has(Run(id, "SELECT 1 AS one"), "\"rows\":[[1]]"));
  // Between calls there is nothing to cancel.
  EXPECT_EQ(take(zelk_core_cancel(id.c_str())), "{\"ok\":true,\"found\":false,\"error\":null}");
}

// A session the server ended: the call says so, and the id is forgotten; nothing reconnects.
TEST_F(WindowTest, LostSessionIsForgotten) {
  const std::string id = Open();
  const std::string opened = take(zelk_core_sessions());
  const int64_t spid = Journal()[0].spid;
  const std::string killed = take(zelk_core_kill_spid(Conn().c_str(), int32_t(spid)));
  ASSERT_TRUE(has(killed, "\"ok\":true")) << killed;
  ASSERT_TRUE(server_->WaitForClosed(2, milliseconds(2000)));

  const std::string a = Run(id, "SELECT 1 AS one");
  EXPECT_TRUE(has(a, "\"ok\":false")) << a;
  EXPECT_TRUE(has(a, "\"session_lost\":true,\"encrypted\":false}")) << a;
  EXPECT_EQ(Run(id, "SELECT 1 AS one"), envelope("no such session"));
  EXPECT_EQ(Close(id), envelope("no such session"));
  EXPECT_EQ(Journal().size(), 2u);  // the killer's connection, and no new one
  EXPECT_EQ(take(zelk_core_sessions()), "{\"sessions\":[],\"ok\":true,\"error\":null}");
}

TEST_F(WindowTest, UnknownIdsAndMissingArguments) {
  const std::string id = Open();
  for (const std::string& bad : {std::string("w0"), id + "x", id.substr(0, id.size() - 1),
                                 std::string(200, 'w'), std::string("w\xC3\xA9")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(bad, "SELECT 1 AS one"), envelope("no such session"));
    EXPECT_EQ(Close(bad), envelope("no such session"));
  }
  EXPECT_EQ(take(zelk_core_session_query("", "x", 0, 0)),
            envelope("missing required parameter: session"));
  EXPECT_EQ(take(zelk_core_session_query(nullptr, "x", 0, 0)),
            envelope("missing required parameter: session"));
  EXPECT_EQ(take(zelk_core_session_query(id.c_str(), "", 0, 0)),
            envelope("missing required parameter: sql"));
  EXPECT_EQ(take(zelk_core_session_close(nullptr)),
            envelope("missing required parameter: session"));
  EXPECT_EQ(take(zelk_core_session_open(nullptr, nullptr)),
            envelope("missing required parameter: conn_json"));
  const std::string refused = take(zelk_core_session_open(Conn().c_str(), "Nowhere"));
  EXPECT_TRUE(has(refused, "\"ok\":false")) << refused;
  EXPECT_FALSE(has(take(zelk_core_sessions()), "Nowhere"));
}

// At most 1,024 sessions at once; ids are unique and a closed session's id never returns.
TEST_F(WindowTest, LimitOfOpenSessionsAndIdsNeverReused) {
  std::set<std::string> ids;
  for (int i = 0; i < 1024; ++i) {
    const std::string a = take(zelk_core_session_open(Conn().c_str(), nullptr));
    const std::string id = root_str(a, "session");
    ASSERT_NE(id, "<none>") << i << ": " << a;
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
  EXPECT_EQ(take(zelk_core_session_open(Conn().c_str(), nullptr)),
            envelope("too many open sessions"));
  EXPECT_EQ(Journal().size(), 1024u);  // the refused one never logged in
  for (const std::string& id : ids) ASSERT_TRUE(has(Close(id), "\"ok\":true"));
  for (int i = 0; i < 3; ++i) {
    const std::string id = Open();
    EXPECT_TRUE(ids.insert(id).second) << "reused: " << id;
  }
}

// Sessions still open when a host process ends are closed, their transactions rolled back.
TEST_F(WindowTest, SessionsOpenAtExitAreRolledBack) {
  const std::string conn = Conn();
  char* const argv[] = {const_cast<char*>(ZELK_LEAVE_OPEN_HOST), const_cast<char*>(conn.c_str()),
                        nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, ZELK_LEAVE_OPEN_HOST, nullptr, nullptr, argv, environ), 0);
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(server_->WaitForClosed(1, milliseconds(2000)));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].batches.back(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(j[0].open_transactions_at_close, 0);
}

}  // namespace
