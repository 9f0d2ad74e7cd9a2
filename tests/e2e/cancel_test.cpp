// Cancel from another thread: a call named by its "request_id" stops while the server is silent,
// while rows stream, between batches and during its login; other calls and ids stay untouched.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr char kFound[] = "{\"ok\":true,\"found\":true,\"error\":null}";
constexpr char kNotFound[] = "{\"ok\":true,\"found\":false,\"error\":null}";
constexpr char kCancelMsg[] =
    "{\"type\":\"error\",\"rows_affected\":0,\"line\":0,\"number\":0,\"severity\":0,\"state\":0,"
    "\"text\":\"cancelled by request\",\"script_line\":null,\"server\":null,\"procedure\":null}";

std::string cancel(const std::string& id) { return take(zelk_core_cancel(id.c_str())); }

std::string id_member(const std::string& id) { return ",\"request_id\":\"" + id + "\""; }

class CancelTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    Respond("SELECT id", {result({{"id", "int", false}}, {{"1"}})});
    Respond("silent", {zts::Item::Hang()});
    Respond("slow", {zts::Item::Delay(milliseconds(1500)), result({{"id", "int", false}}, {{"2"}})});
    Respond("stream", {result({{"id", "int", false}, {"name", "nvarchar(40)", false}},
                              {{"1", "a row of some length"}}, 50000000)});
    Respond("KILL 77", {zts::Item::Hang()});
  }

  // Runs the query on its own thread; the future holds the answer.
  std::future<std::string> Start(const std::string& sql, const std::string& id, int max_rows = 0) {
    const std::string conn = Conn(id_member(id));
    return std::async(std::launch::async, [conn, sql, max_rows] {
      return take(zelk_core_query(conn.c_str(), nullptr, sql.c_str(), max_rows, 30));
    });
  }

  // Waits (bounded) until some connection has received `batch`.
  bool WaitForBatch(const std::string& batch, size_t times = 1) {
    for (int i = 0; i < 1000; ++i) {
      size_t seen = 0;
      for (const auto& c : Journal()) {
        for (const auto& b : c.batches) seen += b == batch;
      }
      if (seen >= times) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // The answer, waited for at most 10 s.
  static std::string Answer(std::future<std::string>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no answer>";
    return f.get();
  }
};

// Silent server, rows streaming, and a later batch: each ends with the attention acknowledged,
// the interrupted batch marked, no later batch sent, and well within the statement time-out.
TEST_F(CancelTest, StopsTheRunningBatch) {
  struct Case {
    const char* name;
    const char* sql;
    const char* wait_for;  // the batch the cancel waits for
    std::string batches;   // the "batches" of the answer
    int not_run;           // the batches never sent
  } const cases[] = {
      {"silent server", "silent\nGO\nSELECT id", "silent",
       std::string("[{\"batch\":1,\"results\":[],\"messages\":[") + kCancelMsg +
           "],\"rows_affected\":0,\"row_counts\":[],\"start_line\":1}]",
       1},
      {"later batches", "PRINT 'one'\nGO\nsilent\nGO\nSELECT id\nGO\nSELECT id", "silent",
       std::string("[{\"batch\":1,\"results\":[],\"messages\":[{\"type\":\"print\","
                   "\"rows_affected\":0,\"line\":1,\"number\":0,\"severity\":0,\"state\":1,"
                   "\"text\":\"one\",\"script_line\":1,\"server\":\"ZELKTEST\",\"procedure\":null}],\"rows_affected\":0,\"row_counts\":[],\"start_line\":1},"
                   "{\"batch\":2,\"results\":[],\"messages\":[") +
           kCancelMsg + "],\"rows_affected\":0,\"row_counts\":[],\"start_line\":3}]",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Start(c.sql, "q-1");
    ASSERT_TRUE(WaitForBatch(c.wait_for));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cancel("q-1"), kFound);
    const std::string a = Answer(f);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));
    EXPECT_EQ(masked(a), "{\"batches\":" + c.batches +
                             ",\"ok\":false,\"spid\":0,\"elapsed_ms\":0,\"error\":\"cancelled by "
                             "request\",\"batches_not_run\":" +
                             std::to_string(c.not_run) + ",\"encrypted\":false}");
    const auto j = Journal().back();
    EXPECT_EQ(j.attentions, 1);
    EXPECT_EQ(j.batches.back(), c.wait_for);  // nothing after the interrupted batch
    EXPECT_EQ(zelk_core_last_error(), std::string(""));  // the record of the calling thread only
    EXPECT_EQ(cancel("q-1"), kNotFound);  // the call has ended
    SetUp();  // a fresh server and journal
  }
}

TEST_F(CancelTest, WhileRowsStream) {
  for (int max_rows : {0, 100000}) {
    SCOPED_TRACE(max_rows);
    const size_t before = Journal().size();
    auto f = Start("stream\nGO\nSELECT id", "rows", max_rows);
    ASSERT_TRUE(WaitForBatch("stream", 1 + (max_rows ? 1 : 0)));
    std::this_thread::sleep_for(milliseconds(100));  // rows are on their way
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cancel("rows"), kFound);
    const std::string a = Answer(f);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    EXPECT_NE(a.find("\"messages\":[" + std::string(kCancelMsg) + "],\"rows_affected\":0,"
                     "\"row_counts\":[],\"start_line\":1}],\"ok\":false"),
              std::string::npos)
        << a.substr(a.size() > 400 ? a.size() - 400 : 0);
    EXPECT_NE(a.find("\"truncated\":true"), std::string::npos);
    EXPECT_NE(a.find("\"error\":\"cancelled by request\",\"batches_not_run\":1,"),
              std::string::npos);
    const auto j = Journal();
    ASSERT_EQ(j.size(), before + 1);
    EXPECT_EQ(j.back().attentions, 1);
    EXPECT_EQ(j.back().batches.back(), "stream");
    EXPECT_TRUE(server_->WaitForClosed(before + 1, milliseconds(3000)));
  }
}

// A cancel during the login ends the call right after it, before its first statement.
TEST_F(CancelTest, DuringLogin) {
  zts::Scenario sc;
  sc.login_delay = milliseconds(1500);
  Serve(sc);
  auto f = Start("SELECT id", "login");
  for (int i = 0; i < 1000 && Journal().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(cancel("login"), kFound);
  EXPECT_EQ(Answer(f), envelope("cancelled by request"));
  EXPECT_TRUE(server_->WaitForClosed(1, milliseconds(3000)));
  EXPECT_TRUE(Journal()[0].login_accepted);
  EXPECT_TRUE(Journal()[0].batches.empty());
}

// Only the named calls stop: every running call with the id, none with another id.
TEST_F(CancelTest, OnlyTheNamedCalls) {
  auto a1 = Start("silent", "same");
  auto a2 = Start("silent", "same");
  auto other = Start("slow", "other");
  ASSERT_TRUE(WaitForBatch("silent", 2));
  ASSERT_TRUE(WaitForBatch("slow"));
  EXPECT_EQ(cancel("nobody"), kNotFound);
  EXPECT_EQ(cancel("sam"), kNotFound);
  EXPECT_EQ(cancel("same"), kFound);
  for (auto* f : {&a1, &a2}) {
    EXPECT_NE(Answer(*f).find("\"error\":\"cancelled by request\""), std::string::npos);
  }
  const std::string o = Answer(other);
  EXPECT_NE(o.find("\"rows\":[[2]]"), std::string::npos) << o;
  EXPECT_NE(o.find("\"ok\":true"), std::string::npos) << o;
}

// A server that never acknowledges the attention: the call still ends within a few seconds,
// with the socket closed, and says it was cancelled.
TEST_F(CancelTest, ServerThatNeverAcknowledges) {
  Respond("deaf", {zts::Item::Deaf()});
  auto f = Start("deaf\nGO\nSELECT id", "deaf");
  ASSERT_TRUE(WaitForBatch("deaf"));
  const auto t0 = steady_clock::now();
  EXPECT_EQ(cancel("deaf"), kFound);
  const std::string a = Answer(f);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(6000));
  EXPECT_EQ(masked(a), std::string("{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[") +
                           kCancelMsg +
                           "],\"rows_affected\":0,\"row_counts\":[],\"start_line\":1}],\"ok\":false,\"spid\":0,"
                           "\"elapsed_ms\":0,\"error\":\"cancelled by request\","
                           "\"batches_not_run\":1,\"encrypted\":false}");
  EXPECT_TRUE(server_->WaitForClosed(1, milliseconds(3000)));
  EXPECT_EQ(Journal().back().attentions, 1);
  EXPECT_EQ(Journal().back().batches.back(), "deaf");
}

// An id is known only while its call runs: cancelling it afterwards finds nothing, and a later
// call under the same id, on the same thread, neither inherits the old cancel nor escapes a new
// one.
TEST_F(CancelTest, IdReusedAfterItsCallEnded) {
  const std::string conn = Conn(id_member("again"));
  std::atomic<int> step{0};
  std::string first, second, third;
  std::thread worker([&] {
    first = take(zelk_core_query(conn.c_str(), nullptr, "silent", 0, 30));
    step = 1;
    second = take(zelk_core_query(conn.c_str(), nullptr, "SELECT id", 0, 30));
    step = 2;
    while (step != 3) std::this_thread::sleep_for(milliseconds(1));
    third = take(zelk_core_query(conn.c_str(), nullptr, "silent", 0, 30));
  });
  ASSERT_TRUE(WaitForBatch("silent"));
  EXPECT_EQ(cancel("again"), kFound);
  for (int i = 0; i < 2000 && step < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(cancel("again"), kNotFound);
  step = 3;
  EXPECT_TRUE(WaitForBatch("silent", 2));
  EXPECT_EQ(cancel("again"), kFound);
  worker.join();
  EXPECT_NE(first.find("\"error\":\"cancelled by request\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"ok\":true"), std::string::npos) << second;
  EXPECT_NE(third.find("\"error\":\"cancelled by request\""), std::string::npos) << third;
}

// A command other than the query answers as for a failed statement, with the cancel text.
TEST_F(CancelTest, OtherCommandsAnswerAsForAFailedStatement) {
  const std::string conn = Conn(id_member("kill"));
  auto f = std::async(std::launch::async,
                      [conn] { return take(zelk_core_kill_spid(conn.c_str(), 77)); });
  ASSERT_TRUE(WaitForBatch("KILL 77"));
  EXPECT_EQ(cancel("kill"), kFound);
  EXPECT_EQ(masked(Answer(f), {"elapsed_ms"}),
            "{\"ok\":false,\"spid\":77,\"elapsed_ms\":0,\"error\":\"cancelled by request\","
            "\"encrypted\":false,\"messages\":[]}");
  EXPECT_EQ(Journal().back().attentions, 1);

  // The explorer, cancelled while the databases stream in.
  const std::string listing =
      "SELECT name, state_desc FROM sys.databases WHERE database_id > 4 ORDER BY name";
  Respond(listing, {result({{"name", "nvarchar(128)", false}, {"state_desc", "nvarchar(60)", false}},
                           {{"Sales", "ONLINE"}}, 50000000)});
  const std::string tree_conn = Conn(id_member("tree"));
  auto t = std::async(std::launch::async, [tree_conn] {
    return take(zelk_core_tree(tree_conn.c_str(), "databases", nullptr, nullptr, nullptr));
  });
  ASSERT_TRUE(WaitForBatch(listing));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(cancel("tree"), kFound);
  EXPECT_EQ(Answer(t), "{\"nodes\":[],\"ok\":false,\"error\":\"cancelled by request\"}");
  EXPECT_EQ(Journal().back().attentions, 1);
}

// With an id but no cancel, a real time-out ends the call as it does without one.
TEST_F(CancelTest, TimeOutUnchangedByAnId) {
  const auto t0 = steady_clock::now();
  const std::string a = Query("silent", 0, 1, id_member("t"));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
  EXPECT_NE(a.find("\"error\":\"Adaptive Server connection timed out (dberr=20003"),
            std::string::npos)
      << a;
  EXPECT_EQ(cancel("t"), kNotFound);
}

// 16 threads run calls and cancel each other's at random. Every answer is whole and either
// succeeded or was cancelled, a cancelled call was found by some cancel, and every session ends.
TEST_F(CancelTest, SixteenThreadsCancellingEachOther) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 6;
  Respond("rows", {result({{"id", "int", false}}, {{"1"}}, 300000)});
  const char* kSql[] = {"SELECT id", "slow", "rows", "PRINT 'x'\nGO\nslow"};
  std::mutex mu;
  std::map<std::string, bool> found;  // id -> some cancel found it
  std::map<std::string, std::string> answers;
  std::atomic<int> running{kThreads};
  auto caller = [&](int t) {
    std::mt19937 rng(unsigned(t) * 7919u);
    for (int k = 0; k < kCalls; ++k) {
      const std::string id = "t" + std::to_string(t) + "." + std::to_string(k);
      const std::string sql = kSql[rng() % 4];
      const std::string conn = Conn(id_member(id));
      std::string a = take(zelk_core_query(conn.c_str(), nullptr, sql.c_str(), 0, 10));
      std::lock_guard<std::mutex> g(mu);
      answers[id] = std::move(a);
    }
    --running;
  };
  auto canceller = [&](int t) {
    std::mt19937 rng(unsigned(t) * 104729u);
    while (running > 0) {
      const int target = int(rng() % kThreads);
      if (target == t) continue;
      const std::string id = "t" + std::to_string(target) + "." + std::to_string(rng() % kCalls);
      const std::string r = cancel(id);
      std::this_thread::sleep_for(milliseconds(rng() % 200));
      std::lock_guard<std::mutex> g(mu);
      if (r == kFound) found[id] = true;
      else EXPECT_EQ(r, kNotFound);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(caller, t);
    threads.emplace_back(canceller, t);
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(answers.size(), size_t(kThreads * kCalls));
  int cancelled = 0;
  for (const auto& [id, a] : answers) {
    const bool was_cancelled = a.find("\"error\":\"cancelled by request\"") != std::string::npos;
    const bool ok = a.find("\"ok\":true") != std::string::npos;
    EXPECT_TRUE(ok || was_cancelled) << id << ": " << a.substr(0, 300);
    if (was_cancelled) {
      ++cancelled;
      EXPECT_TRUE(found.count(id)) << id;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_TRUE(server_->WaitForClosed(size_t(kThreads * kCalls), milliseconds(5000)));
}

}  // namespace

namespace {

// A login the server never answers: a cancel ends the call, whether it comes in the login's
// first second (when db-lib first reports the silence) or later (at once), never after the
// login time-out or twice it.
TEST_F(CancelTest, DuringALoginNeverAnswered) {
  zts::Scenario sc;
  sc.login_hang = true;
  zts::Server hanging(sc);
  const uint16_t port = hanging.Start(0);
  const struct {
    int cancel_after_ms;
    int ends_within_ms;  // of the cancel
  } cases[] = {{200, 1300}, {1400, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_after_ms);
    const std::string id = "hung-login-" + std::to_string(c.cancel_after_ms);
    const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                             ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":8" +
                             id_member(id) + "}";
    auto f = std::async(std::launch::async, [&conn] {
      return take(zelk_core_query(conn.c_str(), nullptr, "SELECT id", 0, 0));
    });
    std::this_thread::sleep_for(milliseconds(c.cancel_after_ms));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cancel(id), kFound);
    EXPECT_EQ(Answer(f), envelope("cancelled by request"));
    EXPECT_LT(steady_clock::now() - t0, milliseconds(c.ends_within_ms));
  }
}

// The wake-up makes db-lib act on a cancel at once instead of at its next one-second poll: a
// cancel 100 ms into a silent wait ends the call long before that poll would have.
TEST_F(CancelTest, ActsAtOnceOnASilentServer) {
  ASSERT_EQ(zk_dbinit_once(), 0);  // where the wake-up is installed
  if (zk_cancel_signal() == 0) GTEST_SKIP() << "no wake-up signal in this process";
  for (int i = 0; i < 5; ++i) {
    const std::string id = "at-once-" + std::to_string(i);
    auto f = Start("silent", id);
    ASSERT_TRUE(WaitForBatch("silent", size_t(i) + 1));
    std::this_thread::sleep_for(milliseconds(100));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cancel(id), kFound);
    const std::string a = Answer(f);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
    EXPECT_NE(a.find("\"error\":\"cancelled by request\""), std::string::npos) << a;
  }
  // Every session acknowledged its attention and was closed in step.
  EXPECT_TRUE(server_->WaitForClosed(5, milliseconds(3000)));
  for (const auto& c : Journal()) EXPECT_EQ(c.attentions, 1);
}

// Cancels racing the end of short calls: the wake-up reaches a thread only while it is inside
// a call under the id. After each call the caller sleeps in steps; a signal arriving then
// would cut a step short (nanosleep answers EINTR whatever SA_RESTART says).
TEST_F(CancelTest, RacingTheEndOfCallsNeverSignalsAThreadOutsideOne) {
  ASSERT_EQ(zk_dbinit_once(), 0);  // where the wake-up is installed
  if (zk_cancel_signal() == 0) GTEST_SKIP() << "no wake-up signal in this process";
  constexpr int kCallers = 4, kCalls = 40;
  std::atomic<int> interrupted_outside{0}, cancelled{0};
  std::atomic<int> current[kCallers];
  for (auto& c : current) c = -1;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) {
        const std::string conn = Conn(id_member("race-" + std::to_string(t)));
        current[t] = k;
        const std::string a = take(zelk_core_query(conn.c_str(), nullptr, "SELECT id", 0, 5));
        cancelled += a.find("cancelled by request") != std::string::npos;
        for (int s = 0; s < 3; ++s) {
          timespec step{0, 1000000};
          if (nanosleep(&step, nullptr) != 0 && errno == EINTR) ++interrupted_outside;
        }
      }
    });
  }
  std::thread canceller([&] {
    while (!done) {
      for (int t = 0; t < kCallers; ++t) cancel("race-" + std::to_string(t));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  canceller.join();
  EXPECT_EQ(interrupted_outside, 0);
  EXPECT_GT(cancelled, 0);
}

}  // namespace
