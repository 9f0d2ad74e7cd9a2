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
         "\",\"script_line\":" + std::to_string(script_line) + "}";
}

// The keys every batch object ends with.
std::string batch_end(int start_line, int rows_affected = 0) {
  return ",\"rows_affected\":" + std::to_string(rows_affected) +
         ",\"start_line\":" + std::to_string(start_line) + "}";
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
      {"no message anywhere", "SELECT id\ngo 5\nSELECT id\n",
       std::string("{\"batches\":[{\"batch\":1,\"results\":[") + kIdResult +
           "],\"messages\":[]" + batch_end(1) + ",{\"batch\":2,\"results\":[" + kIdResult +
           "],\"messages\":[]" + batch_end(3) +
           "],\"messages\":[],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"error\":null,\"encrypted\":false}"},
      {"failing first batch, good second", "SELECT bad\nGO\nSELECT id",
       std::string("{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[{\"type\":\"error\","
                   "\"rows_affected\":0,\"line\":3,\"number\":208,\"severity\":16,\"state\":1,"
                   "\"text\":\"Invalid object name 'bad'.\",\"script_line\":3}]") +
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

// 256 messages fit the record; the 257th and every later one are lost to all batches.
TEST_F(QueryTest, MessagesBeyondTheRecordAreDropped) {
  const std::string a = Query("PRINT many\nGO\nPRINT 'late'");
  yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
  ASSERT_NE(d, nullptr);
  yyjson_val* batches = yyjson_obj_get(yyjson_doc_get_root(d), "batches");
  yyjson_val* first = yyjson_obj_get(yyjson_arr_get(batches, 0), "messages");
  EXPECT_EQ(yyjson_arr_size(first), 256u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(first, 255), "text")), "p255");
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_arr_get(batches, 1), "messages")), 0u);
  EXPECT_EQ(yyjson_obj_get(yyjson_doc_get_root(d), "messages"), nullptr);
  yyjson_doc_free(d);
}

// A statement that never answers ends with db-lib's time-out within the limit; the batch
// after it reports the same reason without a second wait.
TEST_F(QueryTest, StatementTimeout) {
  const auto t0 = steady_clock::now();
  const std::string a = Query("hang\nGO\nSELECT id", 0, 1);
  const auto took = steady_clock::now() - t0;
  EXPECT_EQ(masked(a),
            "{\"batches\":[{\"batch\":1,\"results\":[],\"messages\":[]" + batch_end(1) +
                ",{\"batch\":2,\"results\":[],\"messages\":[]" + batch_end(3) +
                "],\"messages\":[],\"ok\":false,\"spid\":0,"
            "\"elapsed_ms\":0,\"error\":\"Adaptive Server connection timed out (dberr=20003, "
            "oserr=0: Success)\",\"encrypted\":false}");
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
    FailNthAllocation f(n);
    sx_set_alc(&f.alc);
    const std::string a = Query("SELECT many\nGO\nPRINT 'x'", 5000);
    sx_set_alc(nullptr);
    if (a.find("\"ok\":true") != std::string::npos) {
      EXPECT_TRUE(masked(a) == masked(whole)) << n;
      succeeded = f.calls <= n;  // no allocation failed on this run
    } else {
      EXPECT_TRUE(a == envelope("out of memory")) << n << ": " << a.substr(0, 300);
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(server_->WaitForClosed(size_t(n) + 1, std::chrono::milliseconds(3000)));
}

}  // namespace
