// The query command end to end: batches, per-batch messages, failures and time-outs.
#include <chrono>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr char kIdResult[] =
    "{\"columns\":[{\"name\":\"id\",\"type\":\"int\",\"nullable\":false}],\"rows\":[[1],[-2]],"
    "\"truncated\":false}";

std::string print_msg(const std::string& text, int line = 1, int script_line = 1) {
  return "{\"type\":\"print\",\"rows_affected\":0,\"line\":" + std::to_string(line) +
         ",\"number\":0,\"severity\":0,\"state\":1,\"text\":\"" + text +
         "\",\"script_line\":" + std::to_string(script_line) +
         ",\"server\":\"ZELKTEST\",\"procedure\":null}";
}

// The keys every batch object ends with.
std::string batch_end(int start_line, int rows_affected = 0, const char* row_counts = "[]") {
  return ",\"rows_affected\":" + std::to_string(rows_affected) + ",\"row_counts\":" +
         row_counts + ",\"start_line\":" + std::to_string(start_line) + "}";
}

class QueryTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    Respond("SELECT id", {result({{"id", "int", false}}, {{"1"}, {"-2"}})});
    Respond("SELECT bad", {zts::Item::Error(208, 16, 1, "Invalid object name 'bad'.", 3)});
    Respond("hang", {zts::Item::Hang()});
    std::vector<zts::Item> many;
    for (int i = 0; i < 257; ++i) many.push_back(zts::Item::Print("p" + std::to_string(i)));
    Respond("PRINT many", many);
  }
};

struct AnswerCase {
  const char* name;
  const char* sql;
  std::string answer;  // with "spid" and "elapsed_ms" masked
};

TEST_F(QueryTest, Answers) {
  const AnswerCase cases[] = {
      {"print then select", "PRINT 'hi'\nGO\nSELECT id",
       "{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[" + print_msg("hi") + "]" +
           batch_end(1) + ",{\"batch\":2,\"results\":[" + kIdResult + "],\"messages\":[]" +
           batch_end(3) + "],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"no message anywhere", "SELECT id\ngo\nSELECT id\n",
       std::string("{\"batches\":[{\"batch\":1,\"results\":[") + kIdResult +
           "],\"messages\":[]" + batch_end(1) + ",{\"batch\":2,\"results\":[" + kIdResult +
           "],\"messages\":[]" + batch_end(3) +
           "],\"messages\":[],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"failing first batch, good second", "SELECT bad\nGO\nSELECT id",
       std::string("{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[{\"type\":\"error\","
                   "\"rows_affected\":0,\"line\":3,\"number\":208,\"severity\":16,\"state\":1,"
                   "\"text\":\"Invalid object name 'bad'.\",\"script_line\":3,"
                   "\"server\":\"ZELKTEST\",\"procedure\":null}]") +
           batch_end(1) + ",{\"batch\":2,\"results\":[" + kIdResult + "],\"messages\":[]" +
           batch_end(3) + "],\"ok\":false,\"spid\":0,\"elapsed_ms\":0,\"error\":\"Invalid "
           "object name 'bad'. (msg 208, severity 16, state 1, line 3)\",\"encrypted\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Query(c.sql);
    EXPECT_EQ(masked(a), c.answer);
    EXPECT_EQ(root_int(a, "spid"), Journal().back().spid);
  }
}

// Each message names the server and the procedure it came from, null where the server gave
// none (a PRINT of the batch itself).
TEST_F(QueryTest, MessagesNameTheirServerAndProcedure) {
  zts::Item in_proc = zts::Item::Error(547, 16, 0, "The DELETE statement conflicted.", 7);
  in_proc.message.procedure = "usp_purge";
  Respond("EXEC dbo.usp_purge", {zts::Item::Print("starting"), in_proc});
  const std::string a = Query("EXEC dbo.usp_purge");
  EXPECT_NE(a.find("\"text\":\"starting\",\"script_line\":1,\"server\":\"ZELKTEST\","
                   "\"procedure\":null}"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\"text\":\"The DELETE statement conflicted.\",\"script_line\":7,"
                   "\"server\":\"ZELKTEST\",\"procedure\":\"usp_purge\"}"),
            std::string::npos)
      << a;
}

// The session's open transactions are counted after the script unless it is plain SELECTs:
// what could open one (or run code that could) is always followed by the count.
TEST_F(QueryTest, OpenTransactionsAreCountedUnlessTheScriptOnlyReads) {
  const struct {
    const char* sql;
    bool counted;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 1\nGO 2\nselect 'BEGIN TRAN'", false},
      {"SELECT 1\nGO\nBEGIN TRAN\nCOMMIT", true},
      {"SELECT 1 EXEC('SELECT 2')", true},
      {"SELECT 1 -- a comment", true},
      {"PRINT 'x'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Query(c.sql);  // the statements have no responders here: only what was sent counts
    const auto b = Journal().back().batches;
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b.back() == "SELECT @@TRANCOUNT", c.counted);
  }
}

TEST_F(QueryTest, TextWithoutBatchesRunsWhole) {
  for (const char* sql : {"GO\r\nGO\n", "  \n\t\n"}) {
    SCOPED_TRACE(sql);
    const std::string a = Query(sql);
    EXPECT_NE(a.find("{\"batches\":[{\"batch\":1,"), std::string::npos) << a;
    const auto b = Journal().back().batches;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1], sql);
    EXPECT_EQ(b[2], "SELECT @@TRANCOUNT");
  }
}

// 256 informational messages fit the record; the 257th and every later one are counted on the
// batch they belong to, and lost to all batches.
TEST_F(QueryTest, MessagesBeyondTheRecordAreDropped) {
  const std::string a = Query("PRINT many\nGO\nPRINT 'late'");
  yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
  ASSERT_NE(d, nullptr);
  yyjson_val* batches = yyjson_obj_get(yyjson_doc_get_root(d), "batches");
  yyjson_val* first = yyjson_obj_get(yyjson_arr_get(batches, 0), "messages");
  EXPECT_EQ(yyjson_arr_size(first), 256u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(first, 255), "text")), "p255");
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(batches, 0), "messages_dropped")), 1);
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_arr_get(batches, 1), "messages")), 0u);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(batches, 1), "messages_dropped")), 1);
  EXPECT_EQ(yyjson_obj_get(yyjson_doc_get_root(d), "messages"), nullptr);
  yyjson_doc_free(d);
}

// A statement that never answers ends with db-lib's time-out within the limit; the session is
// then lost, so the batch says why and the batch after it is not sent.
TEST_F(QueryTest, StatementTimeout) {
  const auto t0 = steady_clock::now();
  const std::string a = Query("hang\nGO\nSELECT id", 0, 1);
  const auto took = steady_clock::now() - t0;
  const std::string reason = "Adaptive Server connection timed out (dberr=20003, oserr=0: Success)";
  EXPECT_EQ(masked(a),
            "{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[{\"type\":\"error\","
            "\"rows_affected\":0,\"line\":0,\"number\":0,\"severity\":0,\"state\":0,\"text\":\"" +
                reason + "\",\"script_line\":null,\"server\":null,\"procedure\":null}]" +
                batch_end(1) +
                "],\"ok\":false,\"spid\":0,\"elapsed_ms\":0,\"error\":\"" + reason +
                "\",\"batches_not_run\":1,\"encrypted\":false}");
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_GE(root_int(a, "elapsed_ms"), 900);
}

TEST_F(QueryTest, FailuresBeforeTheWork) {
  zts::Scenario sc;
  sc.logins = {{"u", "p"}};
  Serve(sc);
  EXPECT_EQ(take(zelk_core_query(Conn("", "u", "bad").c_str(), nullptr, "SELECT id", 0, 0)),
            envelope("Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)"));
  EXPECT_EQ(Query("SELECT id", 0, 0, "", "nodb"),
            envelope("Cannot open database \\\"nodb\\\" requested by the login. The login "
                     "failed. (msg 4060, severity 11, state 1, line 1)"));
  EXPECT_EQ(take(zelk_core_query("{\"host\":\"127.0.0.1\"}", nullptr, "SELECT 1", 0, 0)),
            envelope("conn_json.user is required"));
}

// Every allocation of the answer document fails in turn: the answer is then the error
// envelope "out of memory", never an answer with rows quietly left out, and the session is
// closed each time.
TEST_F(QueryTest, AnswerUnderFailingAllocations) {
  Respond("SELECT many", {result({{"id", "int"}, {"name", "nvarchar(40)"}}, {{"1", "some name"}}, 3000)});
  const std::string whole = Query("SELECT many\nGO\nPRINT 'x'", 5000);
  ASSERT_NE(whole.find("\"ok\":true"), std::string::npos);
  bool succeeded = false;
  long n = 0;
  for (; n < 500 && !succeeded; ++n) {
    FailingAlc f(n);
    std::string a;
    {
      AlcScope scope(&f.alc);
      a = Query("SELECT many\nGO\nPRINT 'x'", 5000);
    }
    if (a.find("\"ok\":true") != std::string::npos) {
      EXPECT_TRUE(masked(a) == masked(whole)) << n;
      succeeded = !f.failed;  // no allocation failed on this run
    } else {
      EXPECT_TRUE(a == envelope("out of memory")) << n << ": " << a.substr(0, 300);
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(server_->WaitForClosed(size_t(n) + 1, std::chrono::milliseconds(3000)));
}

}  // namespace

namespace {

// An error above severity 10 fails its batch whichever statement raised it; the results and
// messages of the other statements stay in the answer, and later batches still run.
TEST_F(QueryTest, AnErrorInAnyStatementFailsItsBatch) {
  const auto divide = [](int line) {
    return zts::Item::Error(8134, 16, 1, "Divide by zero error encountered.", line);
  };
  const auto one = result({{"n", "int", false}}, {{"1"}});
  Respond("SELECT 1/0\nSELECT 1", {divide(1), one});
  Respond("UPDATE t SET a = 1\nINSERT t VALUES (1/0)\nSELECT 1",
          {zts::Item::RowCount(2), divide(2), one});
  Respond("SELECT 1\nSELECT 1/0", {one, divide(2)});
  Respond("RAISERROR('eleven', 11, 1)", {zts::Item::Error(50000, 11, 1, "eleven", 1)});
  Respond("RAISERROR('ten', 10, 1)", {zts::Item::Info(50000, "ten", 1)});
  struct {
    const char* sql;
    bool ok;
    int results;        // result sets in the first batch
    int rows_affected;  // of the first batch
  } cases[] = {
      {"SELECT 1/0\nSELECT 1", false, 1, 0},
      {"UPDATE t SET a = 1\nINSERT t VALUES (1/0)\nSELECT 1", false, 1, 2},
      {"SELECT 1\nSELECT 1/0", false, 1, 0},
      {"RAISERROR('eleven', 11, 1)", false, 0, 0},
      {"RAISERROR('ten', 10, 1)", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string a = Query(std::string(c.sql) + "\nGO\nSELECT id");
    yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
    ASSERT_NE(d, nullptr) << a;
    yyjson_val* root = yyjson_doc_get_root(d);
    yyjson_val* first = yyjson_arr_get(yyjson_obj_get(root, "batches"), 0);
    yyjson_val* second = yyjson_arr_get(yyjson_obj_get(root, "batches"), 1);
    EXPECT_EQ(yyjson_get_bool(yyjson_obj_get(root, "ok")), c.ok) << a;
    EXPECT_EQ(yyjson_is_null(yyjson_obj_get(root, "error")), c.ok) << a;
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(first, "results")), size_t(c.results)) << a;
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(first, "rows_affected")), c.rows_affected) << a;
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(first, "messages")), 1u) << a;
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(second, "results")), 1u) << a;
    yyjson_doc_free(d);
    if (!c.ok && c.results == 1) {
      EXPECT_NE(a.find("\"error\":\"Divide by zero error encountered. (msg 8134, severity 16"),
                std::string::npos)
          << a;
    }
  }
}

}  // namespace

namespace {

// "GO n" runs its batch n times, each run a batch of the answer with its "repeat"; a failed
// run does not stop the next. A count out of range refuses the text before a login.
TEST_F(QueryTest, GoCountRepeatsItsBatch) {
  const std::string id_batch = std::string("\"results\":[") + kIdResult + "],\"messages\":[]";
  const std::string bad_batch =
      "\"results\":[],\"messages\":[{\"type\":\"error\",\"rows_affected\":0,\"line\":3,"
      "\"number\":208,\"severity\":16,\"state\":1,\"text\":\"Invalid object name 'bad'.\","
      "\"script_line\":5,\"server\":\"ZELKTEST\",\"procedure\":null}]";
  const auto batch = [](int n, const std::string& body, int start_line, int repeat) {
    return "{\"batch\":" + std::to_string(n) + "," + body +
           ",\"rows_affected\":0,\"row_counts\":[],\"start_line\":" + std::to_string(start_line) +
           (repeat ? ",\"repeat\":" + std::to_string(repeat) : "") + "}";
  };
  const std::string bad_error =
      "\"error\":\"Invalid object name 'bad'. (msg 208, severity 16, state 1, line 3)\","
      "\"encrypted\":false}";
  struct {
    const char* sql;
    std::string answer;  // masked
    std::vector<std::string> sent;  // after the opening (plain SELECTs: no closing check)
  } cases[] = {
      {"SELECT id\nGO 1",
       "{\"batches\":[" + batch(1, id_batch, 1, 1) +
           "],\"messages\":[],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"error\":null,"
           "\"encrypted\":false}",
       {"SELECT id"}},
      {"SELECT id\nGO 3\nSELECT id",
       "{\"batches\":[" + batch(1, id_batch, 1, 1) + "," + batch(2, id_batch, 1, 2) + "," +
           batch(3, id_batch, 1, 3) + "," + batch(4, id_batch, 3, 0) +
           "],\"messages\":[],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"error\":null,"
           "\"encrypted\":false}",
       {"SELECT id", "SELECT id", "SELECT id", "SELECT id"}},
      {"SELECT id\nGO\nSELECT bad\ngo 3 -- again\nSELECT id",
       "{\"batches\":[" + batch(1, id_batch, 1, 0) + "," + batch(2, bad_batch, 3, 1) + "," +
           batch(3, bad_batch, 3, 2) + "," + batch(4, bad_batch, 3, 3) + "," +
           batch(5, id_batch, 5, 0) + "],\"ok\":false,\"spid\":0,\"elapsed_ms\":0," + bad_error,
       {"SELECT id", "SELECT bad", "SELECT bad", "SELECT bad", "SELECT id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(masked(Query(c.sql)), c.answer);
    const auto sent = Journal().back().batches;
    ASSERT_EQ(sent.size(), c.sent.size() + 1);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.sent);
  }
  const size_t logins = Journal().size();
  EXPECT_EQ(Query("SELECT id\nGO 0\nSELECT id"),
            envelope("GO count must be 1 to 1000000 (line 2)"));
  EXPECT_EQ(Query("SELECT id\nGO 2\n\nSELECT id\n  GO 1000001"),
            envelope("GO count must be 1 to 1000000 (line 5)"));
  EXPECT_EQ(Journal().size(), logins);
}

}  // namespace

namespace {

// "query_timeout_s" governs the statements alone: 0 lets a statement outlast "timeout_s", a
// small one ends it; the call's timeout_s argument replaces it.
TEST_F(QueryTest, StatementTimeoutOfItsOwn) {
  Respond("slow", {zts::Item::Delay(milliseconds(1500)), result({{"id", "int", false}}, {{"7"}})});
  struct {
    const char* extra;  // replaces the fixture's "timeout_s":5
    int argument;       // the call's timeout_s
    bool ok;
  } cases[] = {
      {R"("timeout_s":1,"query_timeout_s":0)", 0, true},
      {R"("timeout_s":5,"query_timeout_s":1)", 0, false},
      {R"("timeout_s":5,"query_timeout_s":1)", 3, true},
      {R"("timeout_s":1,"login_timeout_s":5)", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string conn = Conn();
    conn.replace(conn.find("\"timeout_s\":5"), 13, c.extra);
    const auto t0 = steady_clock::now();
    const std::string a = take(zelk_core_query(conn.c_str(), nullptr, "slow", 0, c.argument));
    EXPECT_EQ(a.find("\"ok\":true") != std::string::npos, c.ok) << a;
    if (!c.ok) {
      EXPECT_NE(a.find("timed out (dberr=20003"), std::string::npos) << a;
      EXPECT_LT(steady_clock::now() - t0, milliseconds(1450));
    }
  }
}

}  // namespace
