// Scenario files: the loader's refusals, and the demo catalogue answering a console demo.
#include <gtest/gtest.h>

#include "dblib_client.h"
#include "test_server.h"

using namespace ztest;

namespace {

TEST(ScenarioJson, RefusesWhatItCannotServe) {
  // The reason is only a fragment of the expected message, so the loader may add context around it
  // without breaking a case.
  const struct {
    const char* json;
    const char* reason;
  } cases[] = {
      {"[1]", "the top level must be an object"},
      {"{\"responders\":[{\"match\":\"x\"}]}", "needs an \"items\" array"},
      {"{\"responders\":[{\"match\":\"x\",\"items\":[{\"bogus\":1}]}]}", "unknown item"},
      {"{\"responders\":[{\"match\":\"x\",\"items\":[{\"result\":{\"columns\":"
       "[{\"name\":\"a\",\"type\":\"intx\"}]}}]}]}",
       "unknown type: intx"},
      {"{\"responders\":[{\"match\":\"x\",\"items\":[{\"result\":{\"columns\":"
       "[{\"name\":\"a\",\"type\":\"decimal(50,2)\"}]}}]}]}",
       "bad type arguments"},
      {"{\"responders\":[{\"match\":\"x\",\"items\":[{\"result\":{\"columns\":"
       "[{\"name\":\"a\",\"type\":\"int\"}],\"rows\":[[1,2]]}}]}]}",
       "one value per column"},
      {"{\"logins\":[{\"user\":1}]}", "\"user\" must be a string"},
      {"{\"tls\":\"maybe\"}", "\"tls\" must be \"off\", \"offered\" or \"required\""},
      {"{\"tls\":true}", "\"tls\" must be a string"},
      {"{", "bad JSON"},
  };
  for (const auto& c : cases) {
    try {
      zts::Scenario::FromJsonText(c.json);
      // This is reached only if nothing was thrown. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.json << " -> " << e.what();
    }
  }
}

TEST(ScenarioJson, ServerRefusesAPatternRe2CannotCompile) {
  try {
    // Loading and construction stand in the same try, so the test does not say which of them
    // refuses. It does require the message to name the pattern and give RE2's own reason.
    zts::Server s(zts::Scenario::FromJsonText(R"({"responders":[{"regex":"a(","items":[]}]})"));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bad responder regex 'a(': missing )"), std::string::npos)
        << e.what();
  }
}

TEST(ScenarioJson, ReadsEveryItemKind) {
  // The checks below address items by position, so an item added in the middle of this list shifts
  // the indices after it. Both forms of drop are listed, the one with a row count first.
  auto sc = zts::Scenario::FromJsonText(R"({
    "version": "V 15.0.2000.5", "server_name": "S1", "databases": ["master", "Db"],
    "tls": "required",
    "logins": [{"user": "u", "password": "p"}],
    "responders": [
      {"match": "a", "items": [
        {"result": {"columns": [{"name": "c", "type": "int", "nullable": false}],
                    "rows": [[1], [null]], "repeat": 3}},
        {"row_count": 3}, {"print": "hi", "line": 4},
        {"info": {"number": 7, "text": "i"}},
        {"error": {"number": 208, "severity": 16, "state": 2, "text": "e", "line": 9}},
        {"delay_ms": 5}, {"drop_after_rows": 2, "result": {"columns": []}},
        {"drop": true}, {"hang": true}, {"return_status": -1},
        {"string_too_long": 2}, {"overflow": 4}]},
      {"regex": "b.*", "icase": true, "procedure": true, "items": []}]})");
  EXPECT_EQ(sc.version, "V 15.0.2000.5");
  EXPECT_EQ(sc.server_name, "S1");
  EXPECT_EQ(sc.tls, zts::Tls::kRequired);
  ASSERT_EQ(sc.logins.size(), 1u);
  ASSERT_EQ(sc.responders.size(), 2u);
  const auto& it = sc.responders[0].items;
  using K = zts::Item::Kind;
  std::vector<K> kinds;
  for (const auto& i : it) kinds.push_back(i.kind);
  // Twelve items give nine kinds: print, info and error all become kMessage, and both drops become
  // kDrop. What tells them apart is in the fields checked further down.
  EXPECT_EQ(kinds, (std::vector<K>{K::kResult, K::kRowCount, K::kMessage, K::kMessage,
                                   K::kMessage, K::kDelay, K::kDrop, K::kDrop, K::kHang,
                                   K::kReturnStatus, K::kStringTooLong, K::kOverflow}));
  // The repeat count is stored beside the rows and does not multiply them at load time.
  EXPECT_EQ(it[0].result.repeat, 3);
  // A JSON null becomes an empty cell, not the text "null".
  EXPECT_EQ(it[0].result.rows[1][0], std::nullopt);
  EXPECT_FALSE(it[0].result.columns[0].nullable);
  EXPECT_EQ(it[2].message.kind, zts::MessageKind::kPrint);
  EXPECT_EQ(it[2].message.line, 4);
  EXPECT_EQ(it[4].message.number, 208);
  EXPECT_EQ(it[4].message.state, 2);
  EXPECT_EQ(it[6].drop_after_rows, 2);
  // A plain drop carries -1, which keeps it distinct from a drop after a given number of rows.
  EXPECT_EQ(it[7].drop_after_rows, -1);
  EXPECT_EQ(it[9].return_status, -1);
  // The string_too_long and overflow items keep their number in row_count, so the meaning of that
  // field depends on the item's kind.
  EXPECT_EQ(it[10].row_count, 2);
  EXPECT_EQ(it[11].row_count, 4);
  EXPECT_TRUE(sc.responders[1].regex);
  EXPECT_TRUE(sc.responders[1].icase);
  EXPECT_TRUE(sc.responders[1].procedure);
}

// The server is loaded from demo.json, so these tests check that file as much as the code.
// ZTS_SCENARIO_DIR must be defined by the build as a string literal, since it is joined to the
// file name at compile time.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<zts::Server>(
        zts::Scenario::FromJsonFile(ZTS_SCENARIO_DIR "/demo.json"));
    port = server->Start();
    thread_messages().clear();
  }
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
};

TEST_F(DemoTest, AnswersAConsoleDemo) {
  // The login asks for the Sales database, and the SELECT DB_NAME() case below expects exactly
  // that name back.
  DBPROCESS* db = open_session(port, "sa", "Demo#2024", "Sales");
  ASSERT_NE(db, nullptr);
  // The first two cases differ in letter case, parentheses, schema prefix and closing semicolon
  // but expect the same rows. Customers has 12 rows in the third case, so the 10 before it show
  // that TOP really cuts the result.
  struct Case {
    const char* sql;
    size_t rows;
    const char* first;
  } cases[] = {
      {"SELECT TOP (10) * FROM dbo.Customers", 10, "1"},
      {"select top 10 * from Customers;", 10, "1"},
      {"SELECT * FROM dbo.Customers", 12, "1"},
      {"SELECT * FROM dbo.Orders", 8, "10248"},
      {"SELECT * FROM dbo.OrderLines", 13, "1"},
      {"SELECT * FROM dbo.Products", 12, "2"},
      {"SELECT * FROM dbo.ProductSuppliers", 7, "2"},
      {"SELECT * FROM dbo.AuditLog", 4, "Jan  8 2024  9:00:01:250AM"},
      {"SELECT * FROM dbo.vCustomerOrders", 8, "1"},
      {"EXEC dbo.usp_GetCustomerOrders @CustomerID = 1", 2, "1"},
      {"SELECT DB_NAME()", 1, "Sales"},
  };
  for (const auto& c : cases) {
    Batch b = run(db, c.sql);
    ASSERT_EQ(b.results.size(), 1u) << c.sql;
    ASSERT_EQ(b.results[0].rows.size(), c.rows) << c.sql;
    // Indexing the first row is in range because the assertion above has matched the row count and
    // each case expects at least one row.
    EXPECT_EQ(b.results[0].rows[0][0], c.first) << c.sql;
  }
  thread_messages().clear();
  run(db, "PRINT 'Hello from the demo'");
  run(db, "SELECT * FROM dbo.Missing");
  // The two unknown names are treated differently: dbo.Missing gets error 208 as from a real
  // server, while this catalogue query gets 50000, the number used when no responder matches.
  run(db, "SELECT name FROM sys.nonesuch");
  ASSERT_EQ(thread_messages().size(), 3u);
  EXPECT_EQ(thread_messages()[0].text, "Hello from the demo");
  EXPECT_EQ(thread_messages()[1].number, 208);
  EXPECT_EQ(thread_messages()[1].severity, 16);
  EXPECT_EQ(thread_messages()[1].text, "Invalid object name 'dbo.Missing'.");
  EXPECT_EQ(thread_messages()[2].number, 50000);
  dbclose(db);
}

}  // namespace
