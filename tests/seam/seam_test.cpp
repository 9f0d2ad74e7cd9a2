// Faults shown through the db-lib seam: a first initialisation that fails, settings written
// by two threads at once, a row fetch that fails on a live session, and a cancel that lands
// between two batches.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

#include "dblib_seam.h"
#include "e2e_fixture.h"

using namespace e2e;

namespace {

bool report(bool ok, const char* what) {
  if (!ok) fprintf(stderr, "not so: %s\n", what);
  return ok;
}

// The process's first initialisation fails; later calls try again, one at a time, and the
// library then works. Run in a process of its own (the death-test style re-runs this test alone
// in a new process), so that nothing has initialised db-lib before.
TEST(FirstInit, FailedInitialisationIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = report(zk_dbinit_done == 0, "fresh process");
        seam::dbinit_failures = 1;
        zk_reset();
        ok &= report(zk_dbinit_once() == -1, "the failing call answers -1");
        ok &= report(std::string(zk_err()) == "dbinit() failed", "its error text");
        ok &= report(zk_dbinit_once() == 0, "the next call initialises");
        ok &= report(zk_dbinit_done == 1, "done");

        // Threads that meet a failing initialisation: each call waits for the one before.
        zk_dbinit_done = 0;
        seam::dbinit_failures = 3;
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            if (zk_dbinit_once() != 0) ++failed;
          });
        }
        for (auto& t : threads) t.join();
        ok &= report(failed == 3, "three calls failed");
        ok &= report(seam::dbinit_overlaps == 0, "never two at once");
        ok &= report(seam::dbinit_real_calls == 2, "db-lib's own ran once per success");

        zts::Server server{zts::Scenario()};
        const uint16_t port = server.Start(0);
        const std::string answer = take(zelk_core_connect_test("127.0.0.1", port, "u", "p",
                                                               nullptr, 0, 5));
        ok &= report(answer.find("\"ok\":true") != std::string::npos, answer.c_str());
        fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every opening's time-outs are its own (its configuration section carries them): no opening
// writes db-lib's process-wide time-outs, which another thread's dbopen would read.
TEST(Settings, OpeningsSetNoProcessWideTimeOut) {
  zts::Server server{zts::Scenario()};
  const uint16_t port = server.Start(0);
  std::atomic<int> opened{0};
  auto worker = [&](int timeout) {
    zk_conn c;
    zk_conn_defaults(&c);
    zk_copy_text(c.host, sizeof c.host, "127.0.0.1");
    zk_copy_text(c.user, sizeof c.user, "u");
    c.port = port;
    c.login_timeout_s = c.query_timeout_s = timeout;
    for (int i = 0; i < 15; ++i) {
      zk_reset();
      DBPROCESS* s = zk_open(&c, "master");
      if (s) ++opened;
      zk_close(s);
    }
  };
  seam::settings_overlaps = 0;
  seam::settings_calls = 0;
  std::thread a(worker, 3), b(worker, 7);
  a.join();
  b.join();
  EXPECT_EQ(opened, 30);
  EXPECT_EQ(seam::settings_calls, 0);
}

class FetchTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    Respond("SELECT n", {result({{"id", "int", false}}, {{"7"}}, 10)});
    Respond("SELECT n; SELECT two", {result({{"id", "int", false}}, {{"7"}}, 10),
                                     result({{"a", "int"}}, {{"1"}, {"2"}})});
  }
  void TearDown() override {
    seam::fail_row_call = 0;
    seam::row_failure_text = nullptr;
  }
};

std::string write_mut(yyjson_mut_val* v) {
  char* s = yyjson_mut_val_write(v, 0, nullptr);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

struct FetchCase {
  const char* name;
  const char* report;  // what db-lib says about the failed fetch, or nothing
  const char* error;   // the batch's error text
};

const FetchCase kFetchCases[] = {
    {"db-lib's report", "Data conversion resulted in overflow",
     "Data conversion resulted in overflow (dberr=20049)"},
    {"no report", nullptr, "dbnextrow() failed"},
};

// A row that cannot be fetched on a live session: the result says it is cut short, the batch
// fails with the reason, and the session goes on in step with the server.
TEST_F(FetchTest, FailedRowOnALiveSessionFailsTheBatch) {
  zk_conn conn = Settings();
  for (const auto& c : kFetchCases) {
    SCOPED_TRACE(c.name);
    zk_reset();
    zk_session_guard s(zk_open(&conn, "master"));
    ASSERT_NE(s.p, nullptr) << zk_err();
    zk_doc_guard doc(yyjson_mut_doc_new(nullptr));
    zk_batch b;
    zk_batch_init(&b, doc.d);
    seam::row_failure_text = c.report;
    seam::fail_row_call = 3;
    EXPECT_EQ(zk_run_batch(s.p, "SELECT n; SELECT two", 0, &b), -1);
    EXPECT_EQ(write_mut(b.results),
              "[{\"columns\":[{\"name\":\"id\",\"type\":\"int\",\"nullable\":false}],"
              "\"rows\":[[7],[7]],\"truncated\":true}]");
    EXPECT_STREQ(zk_err(), c.error);
    EXPECT_FALSE(DBDEAD(s.p));

    // The session is in step: the next statement reads all its rows.
    zk_reset();
    zk_batch_init(&b, doc.d);
    EXPECT_EQ(zk_run_batch(s.p, "SELECT n", 0, &b), 0) << zk_err();
    EXPECT_EQ(b.rows_total, 10);

    // The helpers fail too, and leave the session in step.
    yyjson_mut_val* rows = yyjson_mut_arr(doc.d);
    int count = -1;
    seam::fail_row_call = 2;
    EXPECT_EQ(zk_select_rows_only(s.p, "SELECT n; SELECT two", 0, doc.d, rows, &count), -1);
    seam::fail_row_call = 1;
    EXPECT_EQ(zk_exec_simple(s.p, "SELECT n"), -1);
    char v[16];
    EXPECT_EQ(zk_scalar(s.p, "SELECT n", v, sizeof v), 0);
    EXPECT_STREQ(v, "7");
  }
}

TEST_F(FetchTest, QueryAnswerShowsTheLoss) {
  seam::row_failure_text = "Data conversion resulted in overflow";
  seam::fail_row_call = 5;
  const std::string a = Query("SELECT n\nGO\nSELECT n");
  EXPECT_EQ(masked(a),
            "{\"batches\":[{\"batch\":1,\"results\":[{\"columns\":[{\"name\":\"id\",\"type\":"
            "\"int\",\"nullable\":false}],\"rows\":[[7],[7],[7],[7]],\"truncated\":true}],"
            "\"messages\":[],\"rows_affected\":0,\"row_counts\":[],\"start_line\":1},{\"batch\":2,\"results\":["
            "{\"columns\":[{\"name\":\"id\",\"type\":\"int\",\"nullable\":false}],\"rows\":"
            "[[7],[7],[7],[7],[7],[7],[7],[7],[7],[7]],\"truncated\":false}],\"messages\":[],"
            "\"rows_affected\":0,\"row_counts\":[],\"start_line\":3}],\"messages\":[],\"ok\":false,"
            "\"spid\":0,\"elapsed_ms\":0,\"error\":\"Data conversion resulted in overflow (dberr=20049)\",\"encrypted\":false}");
}

// A cancel that lands after one batch has ended and before the next is sent: the later batch
// reaches neither the server nor the answer, and the answer counts it as not run.
TEST_F(FetchTest, CancelBetweenTwoBatchesSendsNoLaterBatch) {
  seam::cancel_request_id = "between-batches";
  seam::cancel_after_text = "SELECT n";
  const std::string a = Query("SELECT n\nGO\nSELECT two\nGO\nSELECT n", 0, 0,
                              ",\"request_id\":\"between-batches\"");
  EXPECT_EQ(seam::cancel_after_text.load(), nullptr) << "the first batch never ended";
  EXPECT_NE(a.find("\"batch\":1,"), std::string::npos) << a;
  EXPECT_EQ(a.find("\"batch\":2,"), std::string::npos) << a;
  EXPECT_NE(a.find("\"error\":\"cancelled by request\""), std::string::npos) << a;
  EXPECT_NE(a.find("\"batches_not_run\":2"), std::string::npos) << a;
  const auto sent = Batches();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "SELECT n");
  for (const std::string& b : sent) EXPECT_NE(b, "SELECT two");
}

}  // namespace
