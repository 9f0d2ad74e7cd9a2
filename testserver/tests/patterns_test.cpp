// Regular-expression responders and built-ins over long batch texts: matching is linear in
// the text's length, so a megabyte batch needs no deep stack and no built-in is skipped.
#include <gtest/gtest.h>

#include "dblib_client.h"
#include "test_server.h"

using namespace ztest;
using zts::Item;
using zts::ResultSet;

namespace {

ResultSet one(const std::string& text) {
  ResultSet rs;
  rs.columns = {{"s", "nvarchar(100)", true}};
  rs.rows = {{text}};
  return rs;
}

class PatternsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.responders = {
        {R"(SELECT tail (\w+) -- (?s:.*)\s*)", true,
         {Item::Print("tail $1, $3 no such group"), Item::Result(one("tail"))}, false, true},
        {R"((?s)\s*INSERT INTO (\w+) VALUES .*)", true,
         {Item::Error(208, 16, 1, "Invalid object name '$1'.")}},
    };
    server = std::make_unique<zts::Server>(sc);
    port = server->Start();
    db = open_session(port, "u", "p");
    ASSERT_NE(db, nullptr);
    thread_messages().clear();
  }
  void TearDown() override {
    if (db) dbclose(db);
  }
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
  DBPROCESS* db = nullptr;
};

// About 1 MB of mixed text with line ends and non-ASCII characters.
std::string megabyte() {
  std::string s;
  while (s.size() < (1u << 20)) s += "é, 'x' [y]\r\n\t";
  return s;
}

TEST_F(PatternsTest, MegabyteBatchesMatchResponders) {
  const std::string body = megabyte();
  Batch b = run(db, "select TAIL Abc_1 -- " + body);
  ASSERT_EQ(b.results.size(), 1u);
  EXPECT_EQ(b.results[0].rows.at(0).at(0), "tail");
  ASSERT_EQ(thread_messages().size(), 1u);
  // The group keeps the text's own case; a group the pattern lacks is empty.
  EXPECT_EQ(thread_messages()[0].text, "tail Abc_1,  no such group");

  thread_messages().clear();
  run(db, "\nINSERT INTO Orders VALUES " + body);
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].number, 208);
  EXPECT_EQ(thread_messages()[0].text, "Invalid object name 'Orders'.");
  // Case is exact unless the responder asks otherwise.
  thread_messages().clear();
  run(db, "insert into Orders VALUES " + body);
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].number, 50000);
}

TEST_F(PatternsTest, LongTextsReachTheBuiltIns) {
  const std::string literal(6000, 'p');
  run(db, "PRINT '" + literal + "'");
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].text, literal);

  // A megabyte batch that nothing answers is walked to the end and refused loudly.
  thread_messages().clear();
  run(db, "SELECT nothing -- " + megabyte());
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].number, 50000);
  EXPECT_EQ(thread_messages()[0].text.rfind("zelk-testserver: no responder for batch: SELECT "
                                            "nothing -- é",
                                            0),
            0u);
  // The session is still in step.
  EXPECT_EQ(run(db, "SELECT tail x -- y").results.size(), 1u);
}

}  // namespace
