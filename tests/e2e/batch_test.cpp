// The batch runner and the statement helpers on a live session: row caps, truncation, results
// without columns, failing statements, and a connection that dies in the middle.
#include <chrono>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

std::string write_mut(yyjson_mut_val* v) {
  char* s = yyjson_mut_val_write(v, 0, nullptr);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

// Every test works on one session and one JSON document. The values that the batch runner and the
// helpers build belong to that document, so they stay valid until TearDown frees it and are never
// freed singly.
class BatchTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    // 1500 rows lie above the default cap of 1000, so one statement serves for both a cut and a
    // complete result.
    Respond("SELECT n", {result({{"id", "int", false}}, {{"7"}}, 1500)});
    // One row more than the highest cap of 100000, just enough to set the truncated flag.
    Respond("SELECT big", {result({{"id", "int", false}}, {{"7"}}, 100001)});
    Respond("SELECT two", {result({{"a", "int", false}}, {{"1"}}),
                           result({{"", "varchar(5)"}}, {{"x"}, {std::nullopt}})});
    Respond("UPDATE t", {zts::Item::RowCount(3), result({{"a", "int"}}, {})});
    Respond("SELECT ok; SELECT 1/0; SELECT ok",
            {result({{"a", "int"}}, {{"1"}}),
             zts::Item::Error(8134, 16, 1, "Divide by zero error encountered.", 2),
             result({{"b", "int"}}, {{"2"}})});
    Respond("SELECT 1/0; SELECT ok",
            {zts::Item::Error(8134, 16, 1, "Divide by zero error encountered.", 1),
             result({{"b", "int"}}, {{"2"}}), result({{"c", "int"}}, {{"3"}})});
    Respond("SELECT none", {result({{"a", "int"}}, {})});
    Respond("SELECT null", {result({{"a", "int"}}, {{std::nullopt}})});
    Respond("UPDATE only", {zts::Item::RowCount(2)});
    Respond("SELECT drop", {zts::Item::DropAfterRows(
                               zts::ResultSet{{{"a", "int"}}, {{"1"}}, 10}, 3)});
    conn_ = Settings();
    // Clears what an earlier test left behind, so that the text printed below can only come from
    // this opening.
    zk_reset();
    session_ = zk_open(&conn_, "master");
    // A failure leaves SetUp at once with doc_ still null. TearDown runs all the same, and yyjson
    // accepts a null document.
    ASSERT_NE(session_, nullptr) << zk_err();
    doc_ = yyjson_mut_doc_new(nullptr);
  }
  void TearDown() override {
    zk_close(session_);
    yyjson_mut_doc_free(doc_);
  }
  // Runs a batch; answers the results array as JSON text.
  std::string Run(const char* sql, int max_rows, int* rc, zk_batch* b) {
    // Starts from an empty batch each time, so results of an earlier run on the same variable do
    // not mix in. The results stay in doc_ and can still be read after the return.
    zk_batch_init(b, doc_);
    *rc = zk_run_batch(session_, sql, max_rows, b);
    return write_mut(b->results);
  }

  zk_conn conn_;
  DBPROCESS* session_ = nullptr;
  yyjson_mut_doc* doc_ = nullptr;
};

struct CapCase {
  const char* sql;
  int max_rows;
  size_t rows;
  bool truncated;
};

// Zero and negative caps mean the default of 1000, and 500000 is lowered to 100000. Truncated
// needs a row beyond the cap: with 1500 rows sent, a cap of 1499 sets it and a cap of 1500 does
// not.
const CapCase kCaps[] = {
    {"SELECT n", 0, 1000, true},         {"SELECT n", -3, 1000, true},
    {"SELECT n", 1, 1, true},            {"SELECT n", 1499, 1499, true},
    {"SELECT n", 1500, 1500, false},     {"SELECT n", 5000, 1500, false},
    {"SELECT big", 500000, 100000, true},
};

TEST_F(BatchTest, RowCapsAndTruncation) {
  for (const auto& c : kCaps) {
    SCOPED_TRACE(std::to_string(c.max_rows));
    zk_batch b;
    zk_batch_init(&b, doc_);
    ASSERT_EQ(zk_run_batch(session_, c.sql, c.max_rows, &b), 0) << zk_err();
    yyjson_mut_val* set = yyjson_mut_arr_get_first(b.results);
    EXPECT_EQ(yyjson_mut_arr_size(yyjson_mut_obj_get(set, "rows")), c.rows);
    EXPECT_EQ(yyjson_mut_get_bool(yyjson_mut_obj_get(set, "truncated")), c.truncated);
    // Counts the rows kept, so a cap of 1 gives 1 although the server sent 1500.
    EXPECT_EQ(b.rows_total, int64_t(c.rows));
  }
  // Surplus rows were read off: the session still answers.
  char v[32];
  EXPECT_EQ(zk_scalar(session_, "SELECT @@SPID", v, sizeof v), 0);
  // Compared with db-lib's own number for the session, so a leftover row such as 7 could not pass
  // for the reply.
  EXPECT_EQ(std::to_string(dbspid(session_)), v);
}

struct ShapeCase {
  const char* sql;
  int rc;
  const char* results;
  int64_t rows_affected;
};

// A statement without columns adds no entry to the results, only to rows_affected, as "UPDATE
// only" shows with [] and 2. An empty result set does get an entry, with its columns and no rows.
// Rows that are merely selected leave rows_affected at 0.
const ShapeCase kShapes[] = {
    {"SELECT two", 0,
     "[{\"columns\":[{\"name\":\"a\",\"type\":\"int\",\"nullable\":false}],\"rows\":[[1]],"
     "\"truncated\":false},{\"columns\":[{\"name\":\"\",\"type\":\"varchar(5)\",\"nullable\":"
     "true}],\"rows\":[[\"x\"],[null]],\"truncated\":false}]",
     0},
    {"UPDATE t", 0,
     "[{\"columns\":[{\"name\":\"a\",\"type\":\"int\",\"nullable\":true}],\"rows\":[],"
     "\"truncated\":false}]",
     3},
    {"SELECT ok; SELECT 1/0; SELECT ok", -1,
     "[{\"columns\":[{\"name\":\"a\",\"type\":\"int\",\"nullable\":true}],\"rows\":[[1]],"
     "\"truncated\":false},{\"columns\":[{\"name\":\"b\",\"type\":\"int\",\"nullable\":true}],"
     "\"rows\":[[2]],\"truncated\":false}]",
     0},
    {"UPDATE only", 0, "[]", 2},
};

TEST_F(BatchTest, ResultShapes) {
  for (const auto& c : kShapes) {
    SCOPED_TRACE(c.sql);
    // The failing case leaves an error behind, which must not reach the case after it.
    zk_reset();
    zk_batch b;
    // Starts at a value that no case expects, so a code that was never set would show.
    int rc = 9;
    EXPECT_EQ(Run(c.sql, 0, &rc, &b), c.results);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(b.rows_affected, c.rows_affected);
  }
}

// The server runs on after a failed middle statement; its error fails the batch all the same.
TEST_F(BatchTest, FailingMiddleStatementFailsTheBatch) {
  zk_reset();
  zk_batch b;
  int rc = 9;
  Run("SELECT ok; SELECT 1/0; SELECT ok", 0, &rc, &b);
  EXPECT_EQ(rc, -1);
  // Stops the test here if it fails, because the next lines read the first message.
  ASSERT_EQ(zk_cap()->msg_count, 1);
  EXPECT_STREQ(zk_cap()->msgs[0].type, "error");
  EXPECT_EQ(zk_cap()->msgs[0].number, 8134);
  EXPECT_STREQ(zk_err_msg(), "Divide by zero error encountered. (msg 8134, severity 16, state 1, line 2)");
}

// When the first statement fails db-lib's dbsqlexec answers FAIL, yet the server ran the
// statements after it: their result sets still reach the answer, and the batch fails.
TEST_F(BatchTest, FailingFirstStatementKeepsTheLaterResults) {
  zk_reset();
  zk_batch b;
  int rc = 9;
  EXPECT_EQ(Run("SELECT 1/0; SELECT ok", 0, &rc, &b),
            "[{\"columns\":[{\"name\":\"b\",\"type\":\"int\",\"nullable\":true}],\"rows\":[[2]],"
            "\"truncated\":false},{\"columns\":[{\"name\":\"c\",\"type\":\"int\",\"nullable\":true}],"
            "\"rows\":[[3]],\"truncated\":false}]");
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(zk_err_msg(), "Divide by zero error encountered. (msg 8134, severity 16, state 1, line 1)");
  // The session is in step: the next batch runs.
  EXPECT_EQ(Run("SELECT null", 0, &rc, &b), "[{\"columns\":[{\"name\":\"a\",\"type\":\"int\",\"nullable\":true}],\"rows\":[[null]],\"truncated\":false}]");
  // No zk_reset() stands between the two runs, so this 0 also shows that the error of the earlier
  // batch is not held against the new one.
  EXPECT_EQ(rc, 0);
}

// A connection that drops in the middle of a result ends every walk at once with db-lib's
// reason, and every later statement on it fails without another round.
TEST_F(BatchTest, DeadConnectionEndsEveryWalk) {
  const auto t0 = steady_clock::now();
  zk_reset();
  zk_batch b;
  int rc = 0;
  const std::string results = Run("SELECT drop", 0, &rc, &b);
  EXPECT_EQ(rc, -1);
  // The three rows that arrived before the drop are kept, and truncated is true although no cap
  // was reached: the flag also marks a result that broke off.
  EXPECT_EQ(results,
            "[{\"columns\":[{\"name\":\"a\",\"type\":\"int\",\"nullable\":true}],\"rows\":[[1],"
            "[1],[1]],\"truncated\":true}]");
  const std::string reason = "Unexpected EOF from the server (dberr=20017, oserr=0: Success)";
  EXPECT_STREQ(zk_err(), reason.c_str());

  char v[16];
  // Starts at 5, so the 0 expected below proves that the count is written even when the call
  // fails.
  int count = 5;
  yyjson_mut_val* cols = yyjson_mut_arr(doc_);
  yyjson_mut_val* rows = yyjson_mut_arr(doc_);
  EXPECT_EQ(zk_scalar(session_, "SELECT @@SPID", v, sizeof v), -1);
  EXPECT_EQ(zk_exec_simple(session_, "PRINT 'x'"), -1);
  EXPECT_EQ(zk_select_to_json(session_, "SELECT n", 0, doc_, cols, rows, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zk_select_rows_only(session_, "SELECT n", 0, doc_, rows, &count), -1);
  EXPECT_EQ(zk_run_batch(session_, "SELECT n", 0, &b), -1);
  // Five more calls have failed by now and the reason is still the first one, not a vaguer error
  // from a later attempt.
  EXPECT_STREQ(zk_err(), reason.c_str());
  // The limit spans all the calls above, so waiting for a timeout on the dead connection in any of
  // them would exceed it.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
}

TEST_F(BatchTest, Helpers) {
  // Filled beforehand to show that zk_scalar empties the buffer even when it finds no row.
  char v[64] = "junk";
  zk_reset();
  // No row and a NULL both leave an empty text, and only the return code tells them apart: -1 for
  // no row, 0 for NULL. Having no row is not an error of the server, so zk_err() stays empty.
  EXPECT_EQ(zk_scalar(session_, "SELECT none", v, sizeof v), -1);
  EXPECT_STREQ(v, "");
  EXPECT_STREQ(zk_err(), "");
  EXPECT_EQ(zk_scalar(session_, "SELECT null", v, sizeof v), 0);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(zk_scalar(session_, "UPDATE only", v, sizeof v), -1);
  // Only the first result is wanted; the second is read off so the session stays usable.
  EXPECT_EQ(zk_scalar(session_, "SELECT two", v, sizeof v), 0);
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(zk_exec_simple(session_, "PRINT 'hello'"), 0);
  EXPECT_EQ(zk_exec_simple(session_, "SELECT n"), 0);
  EXPECT_EQ(zk_exec_simple(session_, "nothing answers this"), -1);

  // The same rules as for batches: 0 gives the default of 1000, and a cap above the 1500 rows
  // gives them all.
  struct {
    int cap;
    int rows;
  } caps[] = {{0, 1000}, {5000, 1500}, {1, 1}};
  for (const auto& c : caps) {
    SCOPED_TRACE(c.cap);
    yyjson_mut_val* cols = yyjson_mut_arr(doc_);
    yyjson_mut_val* rows = yyjson_mut_arr(doc_);
    int count = -1;
    ASSERT_EQ(zk_select_to_json(session_, "SELECT n", c.cap, doc_, cols, rows, &count), 0);
    EXPECT_EQ(count, c.rows);
    EXPECT_EQ(yyjson_mut_arr_size(rows), size_t(c.rows));
    // The column is registered as not nullable but is reported as nullable here; the batch runner
    // would say false.
    EXPECT_EQ(write_mut(cols), "[{\"name\":\"id\",\"type\":\"int\",\"nullable\":true}]");
  }
  yyjson_mut_val* rows = yyjson_mut_arr(doc_);
  int count = -1;
  EXPECT_EQ(zk_select_rows_only(session_, "SELECT two", 0, doc_, rows, &count), 0);
  EXPECT_EQ(write_mut(rows), "[[1]]");
  EXPECT_EQ(zk_select_rows_only(session_, "UPDATE only", 0, doc_, rows, &count), -1);
  // The count is set back to 0 on failure, so a caller does not see the number from the call
  // before.
  EXPECT_EQ(count, 0);

  // Every statement went out on the one session, in order.
  ASSERT_TRUE(zk_scalar(session_, "SELECT @@SPID", v, sizeof v) == 0);
  // A call added to this test needs its statement here at the same place. The three "SELECT n" in
  // a row come from the cap loop; the one before them is from zk_exec_simple.
  const std::vector<std::string> want = {
      Opening(), "SELECT none", "SELECT null", "UPDATE only",
      "SELECT two", "PRINT 'hello'", "SELECT n", "nothing answers this", "SELECT n",
      "SELECT n", "SELECT n", "SELECT two", "UPDATE only", "SELECT @@SPID"};
  EXPECT_EQ(Batches(0), want);
}

}  // namespace
