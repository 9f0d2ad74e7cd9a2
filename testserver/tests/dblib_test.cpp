// The real db-lib against the in-process server: login, built-ins, results, messages.
#include <gtest/gtest.h>

#include "dblib_client.h"
#include "test_server.h"

using namespace ztest;
using zts::Item;
using zts::ResultSet;

namespace {

// Gives each test its own server and scenario, so session numbers and the journal start afresh.
// The scenario stays a member because tests compare answers with it.
class DblibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc.logins = {{"sa", "Secret#1"}};
    sc.databases = {"master", "tempdb", "model", "msdb", "Sales"};
    // The columns mix nullable and non-nullable types, including both forms of bit, because the
    // two are described differently on the wire. The second row puts NULL in the nullable columns
    // and an empty string in "code", so that NULL and empty can be told apart.
    ResultSet rs;
    rs.columns = {{"id", "int", false},      {"big", "bigint", true},
                  {"name", "nvarchar(20)", true}, {"code", "varchar(10)", false},
                  {"ratio", "float", true},  {"flag", "bit", false},
                  {"nflag", "bit", true}};
    rs.rows = {{"1", "9223372036854775807", "Zoë", "A1", "3.5", "1", "0"},
               {"-2", std::nullopt, std::nullopt, "", std::nullopt, "0", std::nullopt}};
    // The false selects an exact match; as a regular expression the asterisk in this text would be
    // an operator.
    sc.responders.push_back({"SELECT * FROM t", false, {Item::Result(rs)}});
    sc.responders.push_back({"SELECT 1; PRINT 'x'", false,
                             {Item::Result({{{"", "int", false}}, {{"1"}}}),
                              Item::Print("x", 2), Item::RowCount(3)}});
    server = std::make_unique<zts::Server>(sc);
    port = server->Start(0);
    // The lists belong to the thread, not to the fixture, so entries from an earlier test would
    // otherwise remain.
    thread_messages().clear();
    thread_errors().clear();
  }
  DBPROCESS* open(const std::string& db = "") { return open_session(port, "sa", "Secret#1", db); }

  zts::Scenario sc;
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
};

TEST_F(DblibTest, LogsInAndReadsAResult) {
  DBPROCESS* db = open();
  ASSERT_NE(db, nullptr);
  // The first session on a fresh server gets number 51.
  EXPECT_EQ(dbspid(db), 51);
  Batch b = run(db, "SELECT * FROM t");
  ASSERT_TRUE(b.sent);
  ASSERT_EQ(b.results.size(), 1u);
  const Result& r = b.results[0];
  EXPECT_EQ(r.names, (std::vector<std::string>{"id", "big", "name", "code", "ratio", "flag",
                                                "nflag"}));
  EXPECT_EQ(r.nullable, (std::vector<bool>{false, true, true, false, true, false, true}));
  // db-lib reports both nvarchar and varchar as SYBCHAR, and the nullable numbers under their
  // fixed-size types, so nullability shows only in r.nullable.
  EXPECT_EQ(r.types, (std::vector<int>{SYBINT4, SYBINT8, SYBCHAR, SYBCHAR, SYBFLT8, SYBBIT,
                                       SYBBIT}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0][0], "1");
  EXPECT_EQ(r.rows[0][1], "9223372036854775807");
  EXPECT_EQ(r.rows[0][2], "Zoë");
  EXPECT_EQ(r.rows[0][3], "A1");
  EXPECT_EQ(r.rows[0][4], "3.5");
  EXPECT_EQ(r.rows[0][5], "1");
  EXPECT_EQ(r.rows[0][6], "0");
  EXPECT_EQ(r.rows[1][0], "-2");
  // These are the nullable columns; column 3 is checked apart because its empty string must not
  // come back as NULL.
  for (int c : {1, 2, 4, 6}) EXPECT_EQ(r.rows[1][c], std::nullopt) << c;
  EXPECT_EQ(r.rows[1][3], "");
  EXPECT_EQ(r.count, 2);
  dbclose(db);

  // The server handles the connection on its own threads, so the test waits until it has noticed
  // the close before reading the journal.
  ASSERT_TRUE(server->WaitForClosed(1, std::chrono::seconds(5)));
  auto j = server->Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].login.user, "sa");
  EXPECT_EQ(j[0].login.password, "Secret#1");
  EXPECT_EQ(j[0].login.app_name, "zts-test");
  EXPECT_EQ(j[0].login.host_name, "zts-host");
  EXPECT_EQ(j[0].login.tds_version, 0x74000004u);
  EXPECT_TRUE(j[0].login_accepted);
  // Looks at the last batch only, so the test does not depend on what db-lib may send before it.
  EXPECT_EQ(j[0].batches.back(), "SELECT * FROM t");
}

TEST_F(DblibTest, BuiltInsAnswer) {
  DBPROCESS* db = open("Sales");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(run(db, "SELECT DB_NAME()").results.at(0).rows.at(0).at(0), "Sales");
  EXPECT_EQ(run(db, "SELECT @@version").results.at(0).rows.at(0).at(0), sc.version);
  EXPECT_EQ(run(db, "SELECT @@SPID").results.at(0).rows.at(0).at(0), "51");
  // A sql_variant, as SQL Server answers it (its value is proven by the pytds fidelity check).
  EXPECT_EQ(run(db, "SELECT CONNECTIONPROPERTY('encrypt_option')").results.at(0).types.at(0), 98);
  EXPECT_TRUE(run(db, "SET TEXTSIZE 4194304").sent);
  // dbuse switches the database through db-lib itself; the next query proves that the server's
  // session followed.
  EXPECT_EQ(dbuse(db, "master"), SUCCEED);
  EXPECT_EQ(run(db, "SELECT DB_NAME()").results.at(0).rows.at(0).at(0), "master");
  // Opening the session and switching databases can leave messages behind, and the check below
  // reads the first entry.
  thread_messages().clear();
  EXPECT_EQ(dbuse(db, "Nowhere"), FAIL);
  ASSERT_FALSE(thread_messages().empty());
  EXPECT_EQ(thread_messages()[0].number, 911);
  EXPECT_EQ(thread_messages()[0].text,
            "Database 'Nowhere' does not exist. Make sure that the name is entered correctly.");
  dbclose(db);
}

// SET LANGUAGE takes a language by its name or alias, bare, bracketed or quoted, and answers
// as SQL Server does (ENVCHANGE and 5703); @@LANGUAGE names the session's language.
TEST_F(DblibTest, SetLanguageAndAtAtLanguage) {
  DBPROCESS* db = open("Sales");
  ASSERT_NE(db, nullptr);
  // Runs a batch of its own, so a message check must come before calling it again or after
  // clearing the list.
  auto language = [&] { return run(db, "SELECT @@LANGUAGE").results.at(0).rows.at(0).at(0); };
  EXPECT_EQ(language(), "us_english");
  struct Case {
    const char* statement;
    const char* name;  // nullptr: refused with 2732
  };
  // The cases share one session and run in order, so the refused one at the end must leave
  // us_english, set by the case before it. The literals are split after \xA7 because a hex escape
  // takes in as many hex digits as follow, and the "a" of "ais" is one.
  const Case cases[] = {
      {"SET LANGUAGE Deutsch", "Deutsch"},
      {"SET LANGUAGE french", "Fran\xC3\xA7" "ais"},
      {"SET LANGUAGE [British English]", "British"},
      {"SET LANGUAGE N'Fran\xC3\xA7" "ais'", "Fran\xC3\xA7" "ais"},
      {"set language us_english", "us_english"},
      {"SET LANGUAGE Klingon", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Read before the messages are cleared, so that only the SET statement can supply the message
    // checked below.
    const std::string before = *language();
    thread_messages().clear();
    run(db, c.statement);
    ASSERT_FALSE(thread_messages().empty());
    if (c.name) {
      EXPECT_EQ(thread_messages()[0].number, 5703);
      EXPECT_EQ(thread_messages()[0].text, std::string("Changed language setting to ") + c.name + ".");
      EXPECT_EQ(language(), c.name);
    } else {
      EXPECT_EQ(thread_messages()[0].number, 2732);
      EXPECT_EQ(language(), before);
    }
  }
  dbclose(db);
}

TEST_F(DblibTest, SeveralResultsMessagesAndCounts) {
  DBPROCESS* db = open();
  ASSERT_NE(db, nullptr);
  thread_messages().clear();
  Batch b = run(db, "SELECT 1; PRINT 'x'");
  // The PRINT arrives through the message handler and adds no entry here: the two results are the
  // row set and the count.
  ASSERT_EQ(b.results.size(), 2u);
  EXPECT_EQ(b.results[0].rows.at(0).at(0), "1");
  EXPECT_EQ(b.results[1].count, 3);
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].number, 0);
  EXPECT_EQ(thread_messages()[0].text, "x");
  // The line number set in the scenario must survive the token stream and the handler's argument
  // order.
  EXPECT_EQ(thread_messages()[0].line, 2);
  dbclose(db);
}

// A batch that no responder or built-in answers comes back as an error quoting its text, so a
// wrong statement in a test shows itself at once.
TEST_F(DblibTest, UnmatchedBatchFailsLoudly) {
  DBPROCESS* db = open();
  ASSERT_NE(db, nullptr);
  thread_messages().clear();
  Batch b = run(db, "SELECT * FROM dbo.Nothing");
  ASSERT_EQ(thread_messages().size(), 1u);
  EXPECT_EQ(thread_messages()[0].number, 50000);
  EXPECT_EQ(thread_messages()[0].severity, 16);
  EXPECT_EQ(thread_messages()[0].text,
            "zelk-testserver: no responder for batch: SELECT * FROM dbo.Nothing");
  dbclose(db);
}

// One login attempt that must fail, with the message numbers expected in order of arrival.
struct RefusedCase {
  const char* user;
  const char* password;
  const char* database;
  std::vector<int> numbers;
};

TEST_F(DblibTest, RefusedLogins) {
  // Wrong password and unknown user give the same single error. An unknown database with good
  // credentials gives 4060 first, then 18456.
  const RefusedCase cases[] = {
      {"sa", "wrong", "", {18456}},
      {"nobody", "Secret#1", "", {18456}},
      {"sa", "Secret#1", "Nowhere", {4060, 18456}},
  };
  for (const auto& c : cases) {
    thread_messages().clear();
    DBPROCESS* db = open_session(port, c.user, c.password, c.database);
    EXPECT_EQ(db, nullptr) << c.user;
    // Reached with a session only if a login was wrongly accepted; closing it keeps the remaining
    // cases independent.
    if (db) dbclose(db);
    std::vector<int> got;
    for (const auto& m : thread_messages()) got.push_back(m.number);
    EXPECT_EQ(got, c.numbers) << c.user << "/" << c.database;
    // Skips the unknown-database case, whose first message is 4060 and has another text.
    if (!thread_messages().empty() && c.numbers[0] == 18456) {
      EXPECT_EQ(thread_messages()[0].text, std::string("Login failed for user '") + c.user + "'.");
      EXPECT_EQ(thread_messages()[0].severity, 14);
    }
  }
  // Refused logins are journaled too, one connection for each case.
  auto j = server->Journal();
  ASSERT_EQ(j.size(), 3u);
  for (const auto& r : j) EXPECT_FALSE(r.login_accepted);
}

}  // namespace

namespace {

// The limit counts bytes as sent, not characters, and applies to the large types alone. The
// scenario lists no logins, so any user is accepted.
TEST(TextSize, CutsLargeValuesOnceSet) {
  zts::Scenario sc;
  ResultSet rs;
  rs.columns = {{"vm", "varchar(max)", true}, {"nm", "nvarchar(max)", true},
                {"bm", "varbinary(max)", true}, {"t", "text", true}, {"nt", "ntext", true},
                {"v", "varchar(50)", true}};
  const std::string long_text(50, 'a');
  // Each text is 50 characters, which is 100 bytes in the UTF-16 columns; the binary value is 50
  // bytes written as 100 hex digits.
  rs.rows = {{long_text, long_text, "0x" + std::string(100, 'F'), long_text, long_text, long_text}};
  sc.responders.push_back({"SELECT big", false, {Item::Result(rs)}});
  zts::Server server(sc);
  uint16_t port = server.Start();
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // Sends the batch again on each call, so a row reflects the TEXTSIZE in force at that moment.
  auto row = [&] { return run(db, "SELECT big").results.at(0).rows.at(0); };
  EXPECT_EQ(row()[0], long_text);  // no cut until the session sets one
  run(db, "SET TEXTSIZE 10");
  auto r = row();
  EXPECT_EQ(r[0], std::string(10, 'a'));
  EXPECT_EQ(r[1], std::string(5, 'a'));   // 10 bytes of UTF-16
  // 10 bytes are 20 hex digits after the prefix.
  EXPECT_EQ(r[2], "0x" + std::string(20, 'F'));
  EXPECT_EQ(r[3], std::string(10, 'a'));
  EXPECT_EQ(r[4], std::string(5, 'a'));
  EXPECT_EQ(r[5], long_text);             // ordinary types are never cut
  // Zero lifts the limit instead of cutting values to nothing: the nvarchar(max) value is whole
  // again.
  run(db, "SET TEXTSIZE 0");
  EXPECT_EQ(row()[1], long_text);
  dbclose(db);
}

}  // namespace

// db-lib logs in without the ODBC bit: every option starts off, and answers follow the
// session's own SET statements.
TEST(DblibOptions, SessionOptionsShapeTheAnswers) {
  zts::Scenario sc;
  sc.responders.push_back({"UPDATE t SET s = 'long'", false, {Item::StringTooLong(1)}});
  sc.responders.push_back({"UPDATE t SET n = 1e10", false, {Item::Overflow(1)}});
  zts::Server server(sc);
  const uint16_t port = server.Start(0);
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // Gives "1" or "0", or "null" when the server answers NULL for a name it does not treat as a
  // session property.
  auto option = [&](const char* name) {
    Batch b = run(db, std::string("SELECT CAST(SESSIONPROPERTY('") + name + "') AS int)");
    return b.results.at(0).rows.at(0).at(0).value_or("null");
  };
  // Joins the last result's count and the message numbers into one string. "1 3606" is one row
  // counted plus a warning; " 8115 3621" starts with a space because the refused statement left no
  // result to count.
  auto numbers = [&](const std::string& sql) {
    thread_messages().clear();
    Batch b = run(db, sql);
    std::string out = b.results.empty() ? "" : std::to_string(b.results.back().count);
    for (const Msg& m : thread_messages()) out += " " + std::to_string(m.number);
    return out;
  };
  for (const char* o : {"ANSI_NULLS", "ANSI_WARNINGS", "ARITHABORT", "QUOTED_IDENTIFIER"}) {
    EXPECT_EQ(option(o), "0") << o;
  }
  EXPECT_EQ(option("IMPLICIT_TRANSACTIONS"), "null");  // not a session property
  // With ANSI_WARNINGS off the long string is cut without a message, while the overflow still
  // reports 3606.
  EXPECT_EQ(numbers("UPDATE t SET s = 'long'"), "1");
  EXPECT_EQ(numbers("UPDATE t SET n = 1e10"), "1 3606");

  // ARITHABORT alone turns the overflow into an error but leaves the long string alone, which
  // shows that the two answers depend on different options.
  EXPECT_TRUE(run(db, "SET ARITHABORT ON").sent);
  EXPECT_EQ(option("ARITHABORT"), "1");
  EXPECT_EQ(numbers("UPDATE t SET s = 'long'"), "1");
  EXPECT_EQ(numbers("UPDATE t SET n = 1e10"), " 8115 3621");

  // Two statements in one batch, applied in order: the first switches on a group of options, the
  // second takes two of them back. Reversed, QUOTED_IDENTIFIER and ANSI_NULLS would end up on.
  EXPECT_TRUE(run(db, "SET ANSI_DEFAULTS ON\nSET QUOTED_IDENTIFIER, ANSI_NULLS OFF").sent);
  EXPECT_EQ(option("ANSI_WARNINGS"), "1");
  EXPECT_EQ(option("ANSI_PADDING"), "1");
  EXPECT_EQ(option("QUOTED_IDENTIFIER"), "0");
  EXPECT_EQ(option("ANSI_NULLS"), "0");
  // ANSI_WARNINGS is now on by way of ANSI_DEFAULTS, so the same update that counted a row before
  // is refused.
  EXPECT_EQ(numbers("UPDATE t SET s = 'long'"), " 8152 3621");
  dbclose(db);
}
