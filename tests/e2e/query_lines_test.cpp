// The query answer's places in the script: each batch's first line of the whole text, each
// message's line in it, and the rows each batch's statements changed.
#include "e2e_fixture.h"

using namespace e2e;

namespace {

class QueryLinesTest : public ServerTest {
 protected:
  void SetUp() override { Serve(); }

  // The answer's batches as "start_line:script_line,script_line,..." strings, and the root's
  // messages' script lines.
  static std::vector<std::string> Lines(const std::string& a, std::string* root = nullptr) {
    std::vector<std::string> out;
    yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
    if (!d) return {"<not json>"};
    auto lines_of = [](yyjson_val* msgs) {
      std::string s;
      size_t i, n;
      yyjson_val* m;
      yyjson_arr_foreach(msgs, i, n, m) {
        yyjson_val* v = yyjson_obj_get(m, "script_line");
        s += (i ? "," : "") + (yyjson_is_null(v) ? std::string("null")
                                                  : std::to_string(yyjson_get_sint(v)));
      }
      return s;
    };
    size_t i, n;
    yyjson_val* b;
    yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(d), "batches"), i, n, b) {
      out.push_back(std::to_string(yyjson_get_sint(yyjson_obj_get(b, "start_line"))) + ":" +
                    lines_of(yyjson_obj_get(b, "messages")));
    }
    if (root) *root = lines_of(yyjson_obj_get(yyjson_doc_get_root(d), "messages"));
    yyjson_doc_free(d);
    return out;
  }
};

// Leading comments and blank lines belong to their batch, CRLF counts as one line end, a GO
// inside a comment is text, and a server error on line 3 of batch 4 lands on its script line.
TEST_F(QueryLinesTest, MessagesOnTheLinesOfTheWholeScript) {
  Respond("PRINT one", {zts::Item::Print("one", 1)});
  Respond("\r\n-- two\r\nPRINT two", {zts::Item::Print("two", 3)});
  Respond("/* a\nGO\n*/\nPRINT three", {zts::Item::Print("three", 4)});
  Respond("\n\nSELECT bad", {zts::Item::Error(208, 16, 1, "Invalid object name 'bad'.", 3)});
  Respond("PRINT zero", {zts::Item::Print("zero", 0), zts::Item::Info(50001, "note", 2)});
  const std::string sql =
      "PRINT one\r\n"                // 1
      "GO\r\n"                       // 2
      "\r\n"                         // 3  batch 2 begins
      "-- two\r\n"                   // 4
      "PRINT two\r\n"                // 5
      "GO\n"                         // 6
      "/* a\nGO\n*/\nPRINT three\n"  // 7-10 batch 3
      "go 2 -- twice\n"              // 11
      "\n\nSELECT bad\n"             // 12-14 batch 4
      "GO\n"                         // 15
      "GO\n"                         // 16
      "PRINT zero";                  // 17
  const std::string a = Query(sql);
  // Both runs of "go 2" report the batch's lines.
  EXPECT_EQ(Lines(a),
            (std::vector<std::string>{"1:1", "3:5", "7:10", "7:10", "12:14", "17:null,18"}))
      << a;
  EXPECT_NE(a.find("\"line\":3,\"number\":208,\"severity\":16,\"state\":1,\"text\":\"Invalid "
                   "object name 'bad'.\",\"script_line\":14,\"server\":\"ZELKTEST\",\"procedure\":null}"),
            std::string::npos)
      << a;
}

// The fallback batch of a text without batches begins on line 1. The root's "messages" (only
// there when no batch took a message) is then the empty array.
TEST_F(QueryLinesTest, FallbackBatchAndRootMessages) {
  Respond("\n\nGO\n", {zts::Item::Print("x", 3)});
  Respond("GO", {});
  std::string root = "unset";
  EXPECT_EQ(Lines(Query("\n\nGO\n"), &root), (std::vector<std::string>{"1:3"}));
  EXPECT_EQ(root, "");
  const std::string a = Query("GO");
  EXPECT_EQ(Lines(a, &root), (std::vector<std::string>{"1:"}));
  EXPECT_NE(a.find("\"start_line\":1}],\"messages\":[],\"ok\":true"), std::string::npos) << a;
}

// "rows_affected" sums the counts of the statements without columns; a result set's rows are
// not counted, and a batch without counts says 0. "row_counts" keeps each count, a reported 0
// apart from no count at all.
TEST_F(QueryLinesTest, RowsAffected) {
  Respond("UPDATE t SET a = 1; SELECT id FROM t; DELETE FROM t",
          {zts::Item::RowCount(3), result({{"id", "int", false}}, {{"1"}, {"2"}}),
           zts::Item::RowCount(2)});
  Respond("SELECT id FROM t", {result({{"id", "int", false}}, {{"1"}})});
  Respond("DELETE FROM t WHERE 1 = 0", {zts::Item::RowCount(0)});
  const std::string a = Query("UPDATE t SET a = 1; SELECT id FROM t; DELETE FROM t\nGO\n"
                              "SELECT id FROM t\nGO\nPRINT 'no count'\nGO\n"
                              "DELETE FROM t WHERE 1 = 0");
  EXPECT_NE(a.find("\"rows\":[[1],[2]],\"truncated\":false}],\"messages\":[],"
                   "\"rows_affected\":5,\"row_counts\":[3,2],\"start_line\":1}"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\"messages\":[],\"rows_affected\":0,\"row_counts\":[],\"start_line\":3}"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\"text\":\"no count\",\"script_line\":5,\"server\":\"ZELKTEST\","
                   "\"procedure\":null}],\"rows_affected\":0,\"row_counts\":[],\"start_line\":5}"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\"rows_affected\":0,\"row_counts\":[0],\"start_line\":7}"),
            std::string::npos)
      << a;
}

}  // namespace
