// A small read-only suite against a real SQL Server, through the public header only. It runs
// when ZELK_LIVE_CONN holds settings JSON ({"host":...,"port":...,"user":...,"password":...})
// and reports itself skipped otherwise. Its only writes are one table it creates in tempdb and
// drops again.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdlib>
#include <string>

#include "../answer_dump.h"
#include "zelk_core.h"

namespace {

// Takes over an answer from the library: copies its text, frees the original and parses the copy.
// A null answer becomes empty text, which does not parse, so d stays null; yyjson's readers accept
// null, so ok() is then false and lookups find nothing.
struct Doc {
  explicit Doc(char* answer) : text(answer ? answer : "") {
    zelk_core_free(answer);
    answer_dump::keep(text);
    d = yyjson_read(text.data(), text.size(), 0);
  }
  ~Doc() { yyjson_doc_free(d); }
  yyjson_val* root() const { return yyjson_doc_get_root(d); }
  yyjson_val* at(const char* pointer) const { return yyjson_doc_ptr_get(d, pointer); }
  bool ok() const { return yyjson_is_true(yyjson_obj_get(root(), "ok")); }
  // A missing value and one that is not a string both give "", so a JSON number read this way
  // fails a comparison with its digits.
  std::string str(const char* pointer) const {
    yyjson_val* v = at(pointer);
    return yyjson_is_str(v) ? yyjson_get_str(v) : "";
  }
  std::string text;
  yyjson_doc* d = nullptr;
};

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conn = getenv("ZELK_LIVE_CONN");
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests can use
    // conn_ without checking it. An empty variable counts as unset.
    if (!conn || !*conn) GTEST_SKIP() << "ZELK_LIVE_CONN is not set: no live server to test";
    conn_ = conn;
  }
  std::string conn_;
};

TEST_F(Live, ConnectionTest) {
  yyjson_doc* c = yyjson_read(conn_.data(), conn_.size(), 0);
  ASSERT_NE(c, nullptr) << "ZELK_LIVE_CONN is not JSON";
  yyjson_val* r = yyjson_doc_get_root(c);
  // Returns pointers into c, or null for a missing key, so c must live until the connection call
  // has returned.
  auto text = [&](const char* k) { return yyjson_get_str(yyjson_obj_get(r, k)); };
  const Doc a(zelk_core_connect_test(text("host"), int(yyjson_get_int(yyjson_obj_get(r, "port"))),
                                     text("user"), text("password"), text("database"), 0, 15));
  // Freed ahead of the assertions, since a failed ASSERT leaves the function at once; a holds its
  // own copy of the answer.
  yyjson_doc_free(c);
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_NE(a.str("/server_version").find("SQL Server"), std::string::npos) << a.text;
  EXPECT_GT(yyjson_get_int(a.at("/spid")), 0);
}

TEST_F(Live, QueryOverTheMainTypes) {
  // GO on its own line splits the text: the SELECT becomes batch 0 and the PRINT batch 1, which
  // the paths below rely on.
  const Doc a(zelk_core_query(
      conn_.c_str(), "tempdb",
      "SELECT CAST(1 AS int) AS i, CAST(-5 AS int) AS neg, CAST(9223372036854775807 AS bigint) AS big, "
      "CAST(1 AS bit) AS b, CAST(12.50 AS decimal(10,2)) AS d, CAST(1.5 AS float) AS f, "
      "CAST(2.25 AS money) AS m, CAST(N'caf\xC3\xA9 \xE6\xB0\xB4' AS nvarchar(20)) AS n, "
      "CAST('ab' AS char(4)) AS c, CAST(0x01AB AS varbinary(2)) AS vb, CAST(NULL AS int) AS nul, "
      "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) AS g\nGO\nPRINT 'done'",
      0, 30));
  ASSERT_TRUE(a.ok()) << a.text;
  const std::string row = "/batches/0/results/0/rows/0/";
  EXPECT_EQ(yyjson_get_uint(a.at((row + "0").c_str())), 1u);
  // str() gives "" for a JSON number, so this holds only when -5 arrives as a string, unlike the 1
  // above.
  EXPECT_EQ(a.str((row + "1").c_str()), "-5");
  // The largest bigint, 2^63 - 1, is more than a double holds exactly; yyjson_get_uint gives 0 for
  // a real, so the value must arrive as a JSON integer.
  EXPECT_EQ(yyjson_get_uint(a.at((row + "2").c_str())), 9223372036854775807ull);
  EXPECT_TRUE(yyjson_is_true(a.at((row + "3").c_str())));
  EXPECT_DOUBLE_EQ(yyjson_get_num(a.at((row + "4").c_str())), 12.5);
  EXPECT_DOUBLE_EQ(yyjson_get_num(a.at((row + "5").c_str())), 1.5);
  EXPECT_DOUBLE_EQ(yyjson_get_num(a.at((row + "6").c_str())), 2.25);
  EXPECT_EQ(a.str((row + "7").c_str()), "caf\xC3\xA9 \xE6\xB0\xB4");
  // char(4) pads 'ab' with two spaces on the server; the answer is expected without them.
  EXPECT_EQ(a.str((row + "8").c_str()), "ab");
  EXPECT_EQ(a.str((row + "9").c_str()), "0x01AB");
  EXPECT_TRUE(yyjson_is_null(a.at((row + "10").c_str())));
  EXPECT_EQ(a.str((row + "11").c_str()), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(a.str("/batches/0/results/0/columns/0/type"), "int");
  EXPECT_EQ(a.str("/batches/1/messages/0/text"), "done");
}

TEST_F(Live, ListingsAndTheScriptOfATableInTempdb) {
  // The process id keeps test processes running at the same time on one machine from colliding on
  // the table name.
  const std::string table = "zelk_live_" + std::to_string(getpid());
  const Doc made(zelk_core_query(conn_.c_str(), "tempdb",
                                 ("CREATE TABLE dbo." + table +
                                  " (id int NOT NULL PRIMARY KEY, name nvarchar(50) NULL)").c_str(),
                                 0, 30));
  ASSERT_TRUE(made.ok()) << made.text;
  // Drops the table on every return from here on, a failed ASSERT's included. It is declared once
  // the create has succeeded, and its reference to conn_ stays valid because the fixture outlives
  // the test body.
  struct Drop {
    const std::string& conn;
    const std::string sql;
    ~Drop() { zelk_core_free(zelk_core_query(conn.c_str(), "tempdb", sql.c_str(), 0, 30)); }
  } drop{conn_, "DROP TABLE dbo." + table};

  const Doc dbs(zelk_core_tree(conn_.c_str(), "system_databases", nullptr, nullptr, nullptr));
  ASSERT_TRUE(dbs.ok()) << dbs.text;
  EXPECT_NE(dbs.text.find("\"label\":\"tempdb\""), std::string::npos) << dbs.text;

  const Doc tables(zelk_core_tree(conn_.c_str(), "tables", "tempdb", nullptr, nullptr));
  ASSERT_TRUE(tables.ok()) << tables.text;
  EXPECT_NE(tables.text.find("\"label\":\"dbo." + table + "\""), std::string::npos) << tables.text;

  const Doc cols(zelk_core_tree(conn_.c_str(), "columns", "tempdb", "dbo", table.c_str()));
  ASSERT_TRUE(cols.ok()) << cols.text;
  EXPECT_EQ(cols.str("/nodes/1/label"), "name");
  // Each column node names its database, schema and table as the server stores them.
  EXPECT_EQ(cols.str("/nodes/1/meta/database"), "tempdb");
  EXPECT_EQ(cols.str("/nodes/1/meta/schema"), "dbo");
  EXPECT_EQ(cols.str("/nodes/1/meta/table"), table);
  EXPECT_EQ(cols.str("/nodes/1/meta/column"), "name");

  const Doc script(zelk_core_script_object(conn_.c_str(), "tempdb", "table", "dbo", table.c_str(), "create"));
  ASSERT_TRUE(script.ok()) << script.text;
  EXPECT_NE(script.str("/sql").find("CREATE TABLE [tempdb].[dbo].[" + table + "] ("), std::string::npos) << script.text;
  // The whole definition from the real catalogue: the key under the name the server gave it.
  EXPECT_NE(script.str("/sql").find("    [id] int NOT NULL,\r\n    [name] nvarchar(50) NULL\r\n    , CONSTRAINT "
                                    "[PK__"),
            std::string::npos)
      << script.text;
}

TEST_F(Live, SessionsView) {
  const Doc a(zelk_core_activity(conn_.c_str(), "sessions"));
  ASSERT_TRUE(a.ok()) << a.text;
  // The rows vary with whoever is connected, so only the first column's name is fixed here.
  EXPECT_EQ(a.str("/columns/0/name"), "spid");
}

}  // namespace
