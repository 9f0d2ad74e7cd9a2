// Scripted faults and session control through db-lib: time-outs answered by ATTENTION,
// hangs, dropped connections, KILL, transactions, packet sizes and many connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "dblib_client.h"
#include "test_server.h"

using namespace ztest;
using zts::Item;
using zts::ResultSet;
using namespace std::chrono_literals;

namespace {

// Row i holds i in the first column and pad followed by i in the second, counting from 0. With a
// pad of 300 x's and n of 200, the last row is "199" and 300 x's ending in 199, so a test can tell
// which row it got.
ResultSet numbers(int n, const std::string& pad = "") {
  ResultSet rs;
  rs.columns = {{"n", "int", false}, {"s", "nvarchar(4000)", true}};
  for (int i = 0; i < n; ++i) rs.rows.push_back({std::to_string(i), pad + std::to_string(i)});
  return rs;
}

// Each test gets its own server and port, so journal entries, spids and closed-connection counts
// start afresh. The server is declared after sc and is therefore destroyed before it.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields are the text to match, whether it is a regular expression, the items played in
    // order, and whether the answer is that of a procedure. Item order matters: "SELECT slow" is
    // silent for three seconds before its result, while "SELECT hang" sends two rows first and
    // then stops.
    sc.responders = {
        {"SELECT slow", false, {Item::Delay(3000ms), Item::Result(numbers(1))}},
        {"SELECT hang", false, {Item::Result(numbers(2)), Item::Hang()}},
        {"SELECT drop", false, {Item::DropAfterRows(numbers(10), 3)}},
        {"SELECT gone", false, {Item::Drop()}},
        {"SELECT 1", false, {Item::Result(numbers(1))}},
        {"EXEC p", false, {Item::Result(numbers(2)), Item::ReturnStatus(7)}, true},
        {R"(SELECT pad\d+)", true, {Item::Result(numbers(200, std::string(300, 'x')))}},
    };
    server = std::make_unique<zts::Server>(sc);
    port = server->Start();
    // Both lists outlive a test, and several tests check their exact size or first entry, so
    // entries left by an earlier test would make them fail.
    thread_messages().clear();
    thread_errors().clear();
  }
  zts::Scenario sc;
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
};

TEST_F(FaultsTest, TimeOutSendsAttentionAndTheSessionStaysUsable) {
  for (const char* stmt : {"SELECT slow", "SELECT hang"}) {
    // The 1 is the time-out in seconds. It has to stay well below the 3000 ms delay of "SELECT
    // slow", or the result would arrive before db-lib gives up.
    DBPROCESS* db = open_session(port, "u", "p", "", 1);
    ASSERT_NE(db, nullptr);
    auto start = std::chrono::steady_clock::now();
    run(db, stmt);
    // The limit lies between the 1 s time-out and the 3000 ms delay, so passing it shows that the
    // client cancelled and did not sit out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << stmt;
    bool timed_out = false;
    for (const auto& e : thread_errors()) timed_out |= e.number == SYBETIME;
    EXPECT_TRUE(timed_out) << stmt;
    ASSERT_FALSE(DBDEAD(db)) << stmt;
    // The next batch on the same session must bring exactly one result with one row. Anything left
    // unread from the cancelled answer would turn up here.
    Batch b = run(db, "SELECT 1");
    ASSERT_EQ(b.results.size(), 1u) << stmt;
    EXPECT_EQ(b.results[0].rows.size(), 1u);
    dbclose(db);
    // Without this the time-out of "SELECT slow" would still be in the list and satisfy the check
    // for "SELECT hang".
    thread_errors().clear();
  }
  // The journal is read after both sessions have ended, so the ATTENTION counts in it are final.
  ASSERT_TRUE(server->WaitForClosed(2, 5s));
  for (const auto& c : server->Journal()) EXPECT_EQ(c.attentions, 1);
}

TEST_F(FaultsTest, DroppedConnections) {
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // The result has 10 rows but the connection is cut after 3. Rows that arrived before the cut
  // must still reach the caller.
  Batch b = run(db, "SELECT drop");
  ASSERT_FALSE(b.results.empty());
  EXPECT_EQ(b.results[0].rows.size(), 3u);
  EXPECT_TRUE(DBDEAD(db));
  dbclose(db);

  db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  run(db, "SELECT gone");
  EXPECT_TRUE(DBDEAD(db));
  dbclose(db);
  EXPECT_TRUE(server->WaitForClosed(2, 5s));
}

TEST_F(FaultsTest, KillEndsAnotherSession) {
  DBPROCESS* a = open_session(port, "u", "p");
  DBPROCESS* b = open_session(port, "u", "p");
  ASSERT_TRUE(a && b);
  const int spid_a = dbspid(a), spid_b = dbspid(b);
  // Spids are handed out in login order, one apart. The check holds because the fixture's server
  // is this test's own and nothing else logs in between the two.
  EXPECT_EQ(spid_b, spid_a + 1);

  thread_messages().clear();
  // Both refusals are plain messages that leave b alive, which the real KILL below depends on. The
  // order of the two batches fixes the order of the messages checked.
  run(b, "KILL " + std::to_string(spid_b));
  run(b, "KILL 999");
  ASSERT_EQ(thread_messages().size(), 2u);
  EXPECT_EQ(thread_messages()[0].number, 6104);
  EXPECT_EQ(thread_messages()[0].text, "Cannot use KILL to kill your own process.");
  EXPECT_EQ(thread_messages()[1].number, 6106);
  EXPECT_EQ(thread_messages()[1].text, "Process ID 999 is not an active process ID.");

  thread_messages().clear();
  Batch k = run(b, "KILL " + std::to_string(spid_a));
  EXPECT_TRUE(k.sent);
  // A KILL that succeeds says nothing to the session that sent it, unlike the two refused ones.
  EXPECT_TRUE(thread_messages().empty());
  // Waiting for the server to close a first keeps the next batch from racing with the KILL. The
  // count is 1 because b is still open.
  ASSERT_TRUE(server->WaitForClosed(1, 5s));
  // Nothing tells the caller that a is gone until db-lib uses the connection again, so a batch is
  // sent before DBDEAD is checked.
  run(a, "SELECT 1");
  EXPECT_TRUE(DBDEAD(a));
  dbclose(a);
  dbclose(b);
}

TEST_F(FaultsTest, Transactions) {
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // Every step uses at(), so a missing result, row or cell throws and fails the test where plain
  // indexing would read out of range.
  auto trancount = [&] { return run(db, "SELECT @@TRANCOUNT").results.at(0).rows.at(0).at(0); };
  run(db, "BEGIN TRANSACTION");
  EXPECT_EQ(trancount(), "1");
  // The count goes 1, 2, 1 here: the inner COMMIT lowers it by one and leaves the outer
  // transaction open.
  run(db, "BEGIN TRAN");
  run(db, "COMMIT TRAN");
  EXPECT_EQ(trancount(), "1");
  run(db, "COMMIT TRANSACTION");
  EXPECT_EQ(trancount(), "0");
  run(db, "BEGIN TRANSACTION");
  run(db, "ROLLBACK TRANSACTION");
  EXPECT_EQ(trancount(), "0");
  thread_messages().clear();
  // The count is 0 by now, so both statements are refused, COMMIT with 3902 and ROLLBACK with
  // 3903. The list was cleared just before, which makes the count of two exact.
  run(db, "COMMIT TRANSACTION");
  run(db, "ROLLBACK TRAN");
  ASSERT_EQ(thread_messages().size(), 2u);
  EXPECT_EQ(thread_messages()[0].number, 3902);
  EXPECT_EQ(thread_messages()[1].number, 3903);
  dbclose(db);
}

TEST_F(FaultsTest, ProcedureAnswerHasReturnStatus) {
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  Batch b = run(db, "EXEC p");
  ASSERT_FALSE(b.results.empty());
  EXPECT_EQ(b.results[0].rows.size(), 2u);
  // db-lib knows the return status only once the results before it have been read, so both calls
  // must come after run.
  EXPECT_EQ(dbhasretstat(db), TRUE);
  EXPECT_EQ(dbretstatus(db), 7);
  dbclose(db);
}

TEST_F(FaultsTest, PacketSizesAndExactBatchTexts) {
  // A batch longer than several client packets, with non-ASCII text and line ends.
  std::string big = "SELECT pad1 -- ";
  // Each round adds four characters, so the text is 15 + 3000 * 4 = 12015 characters long. TDS
  // carries it as UTF-16, about 24 KB, which exceeds even the largest packet size tried below.
  for (int i = 0; i < 3000; ++i) big += "é\r\n\t";
  const std::string texts[] = {"SELECT pad2", big};
  // Patterns of the whole batch: big must match too.
  server->AddResponder({"(?s)SELECT pad1 -- .*", true, {Item::Result(numbers(200, std::string(300, 'x')))}});
  for (int packet : {4096, 8192, 16384}) {
    DBPROCESS* db = open_session(port, "u", "p", "", 5, "zts-test", packet);
    ASSERT_NE(db, nullptr);
    for (const auto& t : texts) {
      Batch b = run(db, t);
      ASSERT_EQ(b.results.size(), 1u) << packet;
      ASSERT_EQ(b.results[0].rows.size(), 200u) << packet;
      // Checking the last row matters because 200 rows of over 300 characters span many packets at
      // each size. A slip at a packet border would shift or damage what comes after it.
      EXPECT_EQ(b.results[0].rows[199][1], std::string(300, 'x') + "199");
    }
    dbclose(db);
  }
  auto j = server->Journal();
  ASSERT_EQ(j.size(), 3u);
  // Journal entries follow the order of connecting, so j[1] is the 8192 session and j[2] the 16384
  // one.
  EXPECT_EQ(j[1].login.packet_size, 8192u);
  EXPECT_EQ(j[2].login.packet_size, 16384u);
  for (const auto& c : j) {
    ASSERT_EQ(c.batches.size(), 2u);
    EXPECT_EQ(c.batches[0], "SELECT pad2");
    // Equality over the whole text shows that no character was lost where packets meet and that
    // the line ends and the é came through unchanged.
    EXPECT_EQ(c.batches[1], big);
  }
}

TEST_F(FaultsTest, SixtyFourConcurrentConnections) {
  constexpr int kConns = 64;
  std::vector<std::thread> threads;
  // Each thread writes its own element without a lock. That works for int, but a vector<bool>
  // packs several flags into one byte and neighbouring threads would race.
  std::vector<int> ok(kConns, 0);
  for (int i = 0; i < kConns; ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference
    // and stays alive until the joins below.
    threads.emplace_back([&, i] {
      DBPROCESS* db = open_session(port, "u", "p");
      // The early return leaves ok[i] at 0, which the main thread reports after the joins.
      if (!db) return;
      // Every connection holds its session until all are open.
      Batch b = run(db, "SELECT pad" + std::to_string(i));
      std::this_thread::sleep_for(100ms);
      Batch c = run(db, "SELECT 1");
      ok[i] = b.results.size() == 1 && b.results[0].rows.size() == 200 && c.results.size() == 1;
      dbclose(db);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_TRUE(ok[i]) << i;
  ASSERT_TRUE(server->WaitForClosed(kConns, 10s));
  std::set<int> spids;
  for (const auto& c : server->Journal()) spids.insert(c.spid);
  // The set drops duplicates, so 64 entries mean that no two connections shared a spid.
  EXPECT_EQ(spids.size(), size_t(kConns));
}

// The scenario's batch fault replaces the answer of each connection's k-th batch; the batches
// before it are answered as usual and the journal keeps the faulted one too.
TEST(BatchFault, EachKindAtTheChosenBatch) {
  struct Case {
    zts::Fault kind;
    const char* batch;  // the faulted batch
    size_t rows;        // rows db-lib read before the fault
    bool dead;          // the session is dead after it
  } cases[] = {
      {zts::Fault::kDrop, "SELECT drop10", 5, true},  // half the rows of the first result
      {zts::Fault::kDrop, "SELECT 1", 0, true},       // one row: cut after the columns
      {zts::Fault::kDrop, "SET ANSI_NULLS ON", 0, true},  // no result: cut before its DONE
      {zts::Fault::kMalformed, "SELECT drop10", 0, true},
      {zts::Fault::kHang, "SELECT drop10", 0, false},  // the time-out's ATTENTION ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    zts::Scenario sc;
    sc.responders = {{"SELECT drop10", false, {Item::Result(numbers(10))}},
                     {"SELECT 1", false, {Item::Result(numbers(1))}}};
    // Batches are counted from 1, so the first "SELECT 1" is answered normally and the batch under
    // test, the second, meets the fault.
    sc.batch_fault = {c.kind, 2};
    zts::Server server(sc);
    const uint16_t port = server.Start();
    DBPROCESS* db = open_session(port, "u", "p", "", 1);
    ASSERT_NE(db, nullptr);
    Batch first = run(db, "SELECT 1");
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0].rows.size(), 1u);
    auto start = std::chrono::steady_clock::now();
    Batch b = run(db, c.batch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The sum runs over whatever results there are, because a fault that falls before any result
    // may leave the list empty.
    size_t rows = 0;
    for (const auto& r : b.results) rows += r.rows.size();
    EXPECT_EQ(rows, c.rows);
    // DBDEAD yields an integer. The cast makes it comparable with the bool in the table, whatever
    // non-zero value it has.
    EXPECT_EQ(bool(DBDEAD(db)), c.dead);
    if (!c.dead) {
      // The third batch is answered again.
      Batch after = run(db, "SELECT 1");
      ASSERT_EQ(after.results.size(), 1u);
      EXPECT_EQ(after.results[0].rows.size(), 1u);
    }
    dbclose(db);
    ASSERT_TRUE(server.WaitForClosed(1, 5s));
    auto j = server.Journal();
    ASSERT_EQ(j.size(), 1u);
    // The hang case sends a third batch, so the journal may hold more than two. The faulted one is
    // at index 1 in each case.
    ASSERT_GE(j[0].batches.size(), 2u);
    EXPECT_EQ(j[0].batches[1], c.batch);
  }
}

TEST(BatchFault, ScenarioFileKeys) {
  zts::Scenario sc = zts::Scenario::FromJsonText(
      R"({"login_hang": true, "batch_fault": {"kind": "malformed", "at": 3}})");
  EXPECT_TRUE(sc.login_hang);
  EXPECT_EQ(sc.batch_fault.kind, zts::Fault::kMalformed);
  EXPECT_EQ(sc.batch_fault.at, 3);
  // A fault kind the loader does not know is refused with an exception and not silently ignored.
  EXPECT_THROW(zts::Scenario::FromJsonText(R"({"batch_fault": {"kind": "slow", "at": 1}})"),
               std::runtime_error);
}

// INT_CANCEL makes the db-lib call that raised the error give up and fail, so a login that times
// out returns null.
int cancel_on_error(DBPROCESS*, int, int, int, char*, char*) { return INT_CANCEL; }

// A server that takes the login and never answers it: db-lib's login time-out ends the wait
// when the error handler cancels (INT_TIMEOUT, the handler of the other tests, waits on).
TEST(LoginHang, EndsWithTheLoginTimeOut) {
  zts::Scenario sc;
  sc.login_hang = true;
  zts::Server server(sc);
  const uint16_t port = server.Start();
  {
    // db-lib and the other tests' handlers are set up first, by a login that works.
    zts::Server plain{zts::Scenario()};
    DBPROCESS* probe = open_session(plain.Start(), "u", "p");
    ASSERT_NE(probe, nullptr);
    dbclose(probe);
  }
  // dberrhandle sets one handler for the whole process and returns the one before it. The
  // cancelling handler must go in after the probe login, which may install its own.
  EHANDLEFUNC before = dberrhandle(cancel_on_error);
  auto start = std::chrono::steady_clock::now();
  DBPROCESS* db = open_session(port, "u", "p", "", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The old handler is put back before any assertion can leave the test, or later tests would run
  // with the cancelling one.
  dberrhandle(before);
  EXPECT_EQ(db, nullptr);
  EXPECT_LT(took, 5s);
  if (db) dbclose(db);
  ASSERT_TRUE(server.WaitForClosed(1, 5s));
  auto j = server.Journal();
  ASSERT_EQ(j.size(), 1u);
  // The server has read the login, as the user name shows, yet records it as not accepted because
  // it never answered.
  EXPECT_FALSE(j[0].login_accepted);
  EXPECT_EQ(j[0].login.user, "u");
}

TEST(ServerLifecycle, StopEndsHangingAndIdleConnections) {
  zts::Scenario sc;
  sc.responders = {{"SELECT hang", false, {Item::Hang()}}};
  zts::Server server(sc);
  uint16_t port = server.Start();
  std::thread t([&] {
    // The 30 s time-out lies far beyond the 2 s allowed for Stop, so the client giving up cannot
    // be what ends the hang.
    DBPROCESS* db = open_session(port, "u", "p", "", 30);
    if (db) {
      run(db, "SELECT hang");
      dbclose(db);
    }
  });
  // A raw connection that never logs in must not keep Stop waiting either.
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // This polls for up to 100 * 20 ms = 2 s until the hanging batch has arrived. Stopping earlier
  // could miss the very state the test is about.
  for (int i = 0; i < 100 && server.AllBatches().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.AllBatches().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  ::close(raw);
}

}  // namespace
