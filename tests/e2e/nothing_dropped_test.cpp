// What the server sent is never dropped or cut without a word: batches after a lost session are
// named as not run, errors survive a flood of informational messages, a result without columns
// but with rows keeps the session in step, and cut values and long column names are marked or
// kept whole.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

struct Answer {
  yyjson_doc* doc = nullptr;
  explicit Answer(const std::string& text) : doc(yyjson_read(text.data(), text.size(), 0)) {}
  ~Answer() { yyjson_doc_free(doc); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  yyjson_val* root() const { return yyjson_doc_get_root(doc); }
  yyjson_val* batch(size_t i) const {
    return yyjson_arr_get(yyjson_obj_get(root(), "batches"), i);
  }
  size_t batch_count() const { return yyjson_arr_size(yyjson_obj_get(root(), "batches")); }
  yyjson_val* result(size_t b, size_t r) const {
    return yyjson_arr_get(yyjson_obj_get(batch(b), "results"), r);
  }
};

int64_t int_or(yyjson_val* v, int64_t fallback) {
  return yyjson_is_int(v) ? yyjson_get_sint(v) : fallback;
}

std::string str_of(yyjson_val* v) { return yyjson_is_str(v) ? yyjson_get_str(v) : "<none>"; }

// Of the batches the server received, those among `texts`, in order: the user's batches,
// without the session's own statements before and after them.
std::vector<std::string> sent_of(const std::vector<std::string>& all,
                                 const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& b : all) {
    for (const auto& t : texts) {
      if (b == t) out.push_back(b);
    }
  }
  return out;
}

class NothingDroppedTest : public ServerTest {
 protected:
  void SetUp() override { ServeWith(zts::Scenario()); }
  void ServeWith(zts::Scenario sc) {
    Serve(std::move(sc));
    Respond("SELECT id", {result({{"id", "int", false}}, {{"1"}})});
    Respond("SELECT drop", {zts::Item::Drop()});
    Respond("SELECT rows then drop",
            {zts::Item::DropAfterRows(zts::ResultSet{{{"a", "int"}}, {{"1"}}, 10}, 3)});
    Respond("SELECT hang", {zts::Item::Hang()});
  }
  // How many statements the session's opening sends before the user's first batch.
  size_t OpeningStatements() {
    Query("SELECT id");
    const auto j = Journal();
    if (j.empty()) return 0;
    const auto& b = j.back().batches;
    return size_t(std::find(b.begin(), b.end(), "SELECT id") - b.begin());
  }
};

struct LostCase {
  const char* name;
  const char* fault_batch;  // the second batch's text
  int timeout_s;
  const char* reason;       // the start of the error text and of the batch's last message
};

// A session lost in the second of four batches: the two sent are listed, the second ends with
// the reason, and the other two are counted as not run and never reach the server.
TEST_F(NothingDroppedTest, LostSessionEndsTheText) {
  const LostCase cases[] = {
      {"dropped before any row", "SELECT drop", 5, "Unexpected EOF from the server"},
      {"dropped inside a result", "SELECT rows then drop", 5, "Unexpected EOF from the server"},
      {"time-out", "SELECT hang", 1, "Adaptive Server connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql =
        std::string("SELECT id\nGO\n") + c.fault_batch + "\nGO\nSELECT id\nGO\nSELECT id\n";
    const std::string a = Query(sql, 0, c.timeout_s);
    Answer ans(a);
    ASSERT_NE(ans.doc, nullptr) << a;
    EXPECT_EQ(ans.batch_count(), 2u) << a;
    EXPECT_EQ(int_or(yyjson_obj_get(ans.root(), "batches_not_run"), -1), 2) << a;
    EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(ans.root(), "ok")));
    const std::string error = str_of(yyjson_obj_get(ans.root(), "error"));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << a;
    yyjson_val* msgs = yyjson_obj_get(ans.batch(1), "messages");
    yyjson_val* last = yyjson_arr_get(msgs, yyjson_arr_size(msgs) - 1);
    EXPECT_EQ(str_of(yyjson_obj_get(last, "type")), "error") << a;
    EXPECT_EQ(str_of(yyjson_obj_get(last, "text")), error) << a;
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(ans.batch(0), "messages")), 0u) << a;
    // "batches_not_run" comes after the keys the answer always had.
    EXPECT_NE(a.find(",\"error\":\"" + error + "\",\"batches_not_run\":2"), std::string::npos) << a;
    EXPECT_EQ(sent_of(Journal().back().batches, {"SELECT id", c.fault_batch}),
              (std::vector<std::string>{"SELECT id", c.fault_batch}));
  }
  // "GO n" runs count one by one: the two runs left of the lost batch and the batch after it.
  Answer repeated(Query("SELECT drop\nGO 3\nSELECT id\n"));
  EXPECT_EQ(repeated.batch_count(), 1u);
  EXPECT_EQ(int_or(yyjson_obj_get(repeated.root(), "batches_not_run"), -1), 3);
}

// A token TDS does not define in the answer to the last batch: nothing is left unrun, so the
// answer has no count; the reason is still the batch's last message.
TEST_F(NothingDroppedTest, MalformedAnswerToTheLastBatch) {
  const size_t opening = OpeningStatements();
  zts::Scenario sc;
  sc.batch_fault = {zts::Fault::kMalformed, int(opening) + 2};
  ServeWith(sc);
  const std::string a = Query("SELECT id\nGO\nSELECT id\n");
  Answer ans(a);
  ASSERT_NE(ans.doc, nullptr) << a;
  EXPECT_EQ(ans.batch_count(), 2u) << a;
  EXPECT_EQ(yyjson_obj_get(ans.root(), "batches_not_run"), nullptr) << a;
  yyjson_val* msgs = yyjson_obj_get(ans.batch(1), "messages");
  ASSERT_GE(yyjson_arr_size(msgs), 1u) << a;
  EXPECT_EQ(str_of(yyjson_obj_get(yyjson_arr_get(msgs, yyjson_arr_size(msgs) - 1), "text")),
            str_of(yyjson_obj_get(ans.root(), "error")));
}

// Informational messages past the record's room are counted on their batch; an error after
// them is kept, with its own text as the answer's error.
TEST_F(NothingDroppedTest, ErrorsOutliveAFloodOfPrints) {
  std::vector<zts::Item> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(zts::Item::Print("p" + std::to_string(i)));
  std::vector<zts::Item> flood_then_error = flood;
  flood_then_error.push_back(zts::Item::Error(50001, 16, 1, "the real reason", 7));
  Respond("PRINT flood then error", flood_then_error);
  Respond("PRINT flood", flood);

  const std::string a = Query("PRINT flood then error\nGO\nPRINT flood\n");
  Answer ans(a);
  ASSERT_NE(ans.doc, nullptr) << a;
  EXPECT_EQ(str_of(yyjson_obj_get(ans.root(), "error")),
            "the real reason (msg 50001, severity 16, state 1, line 7)");
  yyjson_val* first = yyjson_obj_get(ans.batch(0), "messages");
  ASSERT_EQ(yyjson_arr_size(first), size_t(ZK_MAX_INFO_MSGS) + 1) << a;
  yyjson_val* err = yyjson_arr_get(first, ZK_MAX_INFO_MSGS);
  EXPECT_EQ(str_of(yyjson_obj_get(err, "type")), "error");
  EXPECT_EQ(str_of(yyjson_obj_get(err, "text")), "the real reason");
  EXPECT_EQ(int_or(yyjson_obj_get(ans.batch(0), "messages_dropped"), -1),
            300 - ZK_MAX_INFO_MSGS);
  // The second batch found no room at all: every message of it is counted.
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(ans.batch(1), "messages")), 0u);
  EXPECT_EQ(int_or(yyjson_obj_get(ans.batch(1), "messages_dropped"), -1), 300);
  // A batch that lost nothing has no count.
  const std::string quiet = Query("SELECT id");
  EXPECT_EQ(quiet.find("messages_dropped"), std::string::npos) << quiet;
}

// A result without columns: without rows the batch reads on and the next batch runs on the
// same session; with rows, which db-lib cannot read (it closes the connection at the first),
// the batch fails saying so and the later batch is counted as not run, never left pending.
TEST_F(NothingDroppedTest, ResultWithoutColumns) {
  Respond("SELECT nothing", {result({}, {}), result({{"b", "int"}}, {{"2"}})});
  Respond("SELECT bare rows", {result({}, {{}, {}, {}}), result({{"b", "int"}}, {{"2"}})});
  const std::string a = Query("SELECT nothing\nGO\nSELECT id\n");
  Answer ans(a);
  ASSERT_NE(ans.doc, nullptr) << a;
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(ans.root(), "ok"))) << a;
  ASSERT_EQ(ans.batch_count(), 2u) << a;
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(ans.batch(0), "results")), 1u) << a;
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(ans.result(1, 0), "rows")), 1u) << a;
  EXPECT_EQ(sent_of(Journal().back().batches, {"SELECT nothing", "SELECT id"}),
            (std::vector<std::string>{"SELECT nothing", "SELECT id"}));

  const std::string b = Query("SELECT bare rows\nGO\nSELECT id\n");
  Answer bad(b);
  ASSERT_NE(bad.doc, nullptr) << b;
  const char* reason =
      "the server sent rows in a result without columns; db-lib closed the connection";
  EXPECT_EQ(str_of(yyjson_obj_get(bad.root(), "error")), reason) << b;
  ASSERT_EQ(bad.batch_count(), 1u) << b;
  yyjson_val* msgs = yyjson_obj_get(bad.batch(0), "messages");
  EXPECT_EQ(str_of(yyjson_obj_get(yyjson_arr_get(msgs, 0), "text")), reason) << b;
  EXPECT_EQ(int_or(yyjson_obj_get(bad.root(), "batches_not_run"), -1), 1) << b;
  EXPECT_EQ(sent_of(Journal().back().batches, {"SELECT bare rows", "SELECT id"}),
            std::vector<std::string>{"SELECT bare rows"});
}

// Values longer than the answer keeps are cut with a mark naming their column and count; the
// longest legal column name arrives whole, and an unnamed column is "".
TEST_F(NothingDroppedTest, CutValuesAreMarkedAndNamesKeptWhole) {
  const std::string long_text(70000, 'x');
  const std::string long_name = testing_common::longest_name("\xe5\x88\x97");  // CJK
  Respond("SELECT long",
          {result({{"id", "int", false}, {long_name, "nvarchar(max)"}, {"", "varbinary(max)"}},
                  {{"1", long_text, "0x00"},
                   {"2", "short", std::string("0x") + std::string(80000, 'A')},
                   {"3", long_text, std::nullopt}})});
  const std::string a = Query("SELECT long");
  Answer ans(a);
  ASSERT_NE(ans.doc, nullptr) << a.substr(0, 400);
  yyjson_val* rs = ans.result(0, 0);
  yyjson_val* cols = yyjson_obj_get(rs, "columns");
  EXPECT_EQ(str_of(yyjson_obj_get(yyjson_arr_get(cols, 1), "name")), long_name);
  EXPECT_EQ(str_of(yyjson_obj_get(yyjson_arr_get(cols, 2), "name")), "");
  EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(rs, "truncated")));
  // Cut at the last whole character that fits the value's room.
  yyjson_val* row0 = yyjson_arr_get(yyjson_obj_get(rs, "rows"), 0);
  EXPECT_EQ(yyjson_get_len(yyjson_arr_get(row0, 1)), size_t(ZK_RENDER_CAP) - 1);
  char* cut = yyjson_val_write(yyjson_obj_get(rs, "values_cut"), 0, nullptr);
  EXPECT_STREQ(cut, ("[{\"column\":2,\"name\":\"" + long_name +
                     "\",\"count\":2},{\"column\":3,\"name\":\"\",\"count\":1}]").c_str());
  free(cut);
  // A result with nothing cut has no mark.
  const std::string whole = Query("SELECT id");
  EXPECT_EQ(whole.find("values_cut"), std::string::npos) << whole;
}

}  // namespace
