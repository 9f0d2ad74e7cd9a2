// What zelk prints, wherever it goes: tables into terminals, pipes and files alike, scripts as
// the script itself, numbers whole, a count of 0 and a cancel said as a console says them, and
// a write that fails is a failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "zelk_server_test.h"

using namespace cli_test;

namespace {

// Runs zelk against a server with fixed replies and compares what it writes, mostly byte for byte,
// with the expected text. SetUp registers each reply under its statement, and the tests pick one
// through -Q. Output is read from a pipe, a terminal or a file given with -o, and exit statuses
// separate a refused command line (2) from a run that failed (1). Where a refusal must come before
// any connection, the server's journal shows whether a login took place. The help test needs no
// server at all.
class ZelkOutput : public ZelkServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.databases.push_back("Sales");
    zts::ResultSet wide;
    // The largest bigint shows up any detour through a double, which would turn it into
    // 9223372036854775808. The middle column has no name, so headings must cope with an empty one.
    wide.columns = {{"n", "bigint", false}, {"", "varchar(30)", true}, {"code", "char(8)", true}};
    wide.rows = {{"9223372036854775807", "a rather long text", "ABCDEFGH"},
                 {"-5", std::nullopt, "X"}};
    sc.responders.push_back({"SELECT wide", false, {zts::Item::Result(wide)}});
    sc.responders.push_back({"DELETE FROM t WHERE 1 = 0", false, {zts::Item::RowCount(0)}});
    sc.responders.push_back({"UPDATE t SET a = 1", false, {zts::Item::RowCount(1)}});
    zts::ResultSet awkward;
    awkward.columns = {{"id", "int", false}, {"text", "nvarchar(40)", true}};
    // Rows 5 and 6 hold an empty text and a NULL, which formats may or may not keep apart; the
    // others carry characters that some format has to quote or escape.
    awkward.rows = {{"1", "plain"},          {"2", "a, b"},       {"3", "say \"hi\""},
                    {"4", "two\r\nlines"}, {"5", ""},           {"6", std::nullopt},
                    {"7", "tab\there \\ back"}};
    // Messages stand on both sides of the rows, so a test can see both their order and that they
    // stay out of the data.
    sc.responders.push_back({"SELECT awkward", false,
                             {zts::Item::Print("before"), zts::Item::Result(awkward),
                              zts::Item::Print("after")}});
    Serve(std::move(sc));
  }
};

// A terminal normally turns each line feed into a carriage return and a line feed. Dropping every
// carriage return undoes that, but only suits texts that hold none of their own, as with SELECT
// wide.
std::string without_cr(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

TEST_F(ZelkOutput, TablesEverywhereNumbersWholeCountsAndUnnamedColumns) {
  // The width of 5 counts characters and includes the ellipsis: "a rather long text" becomes four
  // characters and the mark, although the mark is three bytes long. The 19 digits stay whole,
  // because a cut number would read as another number. Numbers align right, texts left.
  const RunResult piped = run_zelk(
      Conn({"query", "--max-width", "5", "-Q", "SELECT wide\nGO\nDELETE FROM t WHERE 1 = 0"}),
      Env());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out,
            "n                         code\n"
            "------------------- ----- -----\n"
            "9223372036854775807 a ra\xE2\x80\xA6 ABCD\xE2\x80\xA6\n"
            "                 -5 NULL  X\n"
            "\n"
            "(2 rows affected)\n"
            "\n"
            "(0 rows affected)\n");
  EXPECT_EQ(piped.err, "");

  TerminalRun tty(Conn({"query", "--max-width", "5", "-Q",
                        "SELECT wide\nGO\nDELETE FROM t WHERE 1 = 0"}),
                  {std::string("ZELK_PASSWORD=") + kPassword});
  EXPECT_EQ(tty.Wait(), 0);
  EXPECT_EQ(without_cr(tty.output()), piped.out) << "a terminal and a pipe get the same text";

  // The process id keeps test processes that run side by side from writing to the same file.
  const std::string file =
      ::testing::TempDir() + "zelk_out_" + std::to_string(getpid()) + ".txt";
  const RunResult to_file = run_zelk(
      Conn({"query", "--max-width", "5", "-o", file, "-Q",
            "SELECT wide\nGO\nDELETE FROM t WHERE 1 = 0"}),
      Env());
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), piped.out);
  unlink(file.c_str());
}

TEST_F(ZelkOutput, SeparatorTrimHeadingsAndWidthsByKind) {
  // With -W the dashes follow the headings, not the values: one for n, four for code, and still
  // one for the column without a name. With -h 1 the headings return for each row after a blank
  // line. In the last case -y 3 cuts the varchar to "a " and the mark, -Y 0 leaves the char(8)
  // whole, and both win over --max-width 2.
  struct Case {
    std::vector<std::string> options;
    const char* out;
  } cases[] = {
      {{"-s", "|", "-W"},
       "n||code\n-|-|----\n9223372036854775807|a rather long text|ABCDEFGH\n-5|NULL|X\n"},
      {{"-h", "-1"},
       "9223372036854775807 a rather long text ABCDEFGH\n                 -5 NULL               X\n"},
      {{"-h", "1", "-s", ","},
       "n                  ,                  ,code\n-------------------,------------------,--------\n"
       "9223372036854775807,a rather long text,ABCDEFGH\n\n"
       "n                  ,                  ,code\n-------------------,------------------,--------\n"
       "                 -5,NULL              ,X\n"},
      {{"-y", "3", "-Y", "0", "--max-width", "2"},
       "n                       code\n------------------- --- --------\n"
       "9223372036854775807 a \xE2\x80\xA6 ABCDEFGH\n                 -5 NU\xE2\x80\xA6 X\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "-Q", "SELECT wide"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The first three arguments are the same for each case, so index 3 is the first option under
    // test.
    SCOPED_TRACE(args[3]);
    const RunResult r = run_zelk(Conn(args), Env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n(2 rows affected)\n\n");
  }
  // 0 lies inside the range that -h accepts, -1 to 2147483647, so it has a refusal of its own,
  // apart from the range check that stops -2.
  struct Refusal {
    std::vector<std::string> options;
    const char* err;
  } refusals[] = {
      {{"-h", "0"}, "zelk query: -h: 0 is not a number of rows (-1 for no headings, or 1 and up)\n"},
      {{"-h", "-2"}, "zelk query: -h: -2 is out of range (-1 to 2147483647)\n"},
      {{"-y", "x"}, "zelk query: -y: 'x' is not a number (0 to 100000)\n"},
      {{"-s", ""}, "zelk query: -s: the separator is empty\n"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"query", "-Q", "SELECT wide"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run_zelk(Conn(args), Env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Four logins for the four cases above: the refused options must be caught before anything
  // connects.
  EXPECT_TRUE(server_->Journal().size() == 4u);
}

// A word the library does not know is a usage error naming the words it knows, and nothing
// connects.
TEST_F(ZelkOutput, UnknownWordsAreUsageErrorsWithTheValidValues) {
  // The messages are compared whole, so a word added to one of these lists, or a change in their
  // order, has to be repeated here.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"script", "frob", "table", "t"},
       "zelk script: ACTION: 'frob' is not one of select_top, create, alter, drop, drop_create, "
       "insert, update, delete, exec_params, table_props\n"},
      {{"script", "create", "index", "t"},
       "zelk script: KIND: 'index' is not one of table, view, procedure, function, trigger\n"},
      {{"tree", "bogus"},
       "zelk tree: NODE_KIND: 'bogus' is not one of server, databases, system_databases, tables, "
       "system_tables, columns, keys, constraints, triggers, indexes, statistics, views, "
       "stored_procedures, functions, function_params, db_users, db_roles, db_schemas, logins, "
       "server_roles, jobs\n"},
      {{"activity", "bogus"},
       "zelk activity: VIEW: 'bogus' is not one of sessions, blocking, waits, expensive\n"},
      {{"storage", "defrag"},
       "zelk storage: ACTION: 'defrag' is not one of files, shrink, backup, history\n"},
      {{"admin", "agents"},
       "zelk admin: KIND: 'agents' is not one of jobs, job_control, logins, db_users, errorlog, "
       "querystore\n"},
      {{"admin", "job_control", "J1", "pause"},
       "zelk admin: ACTION: 'pause' is not one of start, stop, enable, disable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The server is up and the connection options are given, so the empty journal below shows that
    // the words were checked first, not that there was nothing to reach.
    const RunResult r = run_zelk(Conn(c.args), Env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(server_->Journal().empty());
}

TEST(ZelkHelp, EverySubcommandShowsAnExampleAndTheVersionIsNamed) {
  // The list is kept by hand: a new subcommand is checked only once its name is added here.
  for (const char* n : {"query", "tree", "connect-test", "kill", "script", "grid-load",
                        "grid-apply", "activity", "storage", "admin", "version"}) {
    const RunResult r = run_zelk({n, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nExample"), std::string::npos) << n;
    EXPECT_NE(r.out.find("  zelk " + std::string(n)), std::string::npos) << n;
  }
  const RunResult v = run_zelk({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("zelk ", 0), 0u);
  // The version subcommand prints its text without the program's name, and --version puts "zelk "
  // in front of that same text.
  EXPECT_EQ(v.out, "zelk " + run_zelk({"version"}).out);
}

// csv, tsv and jsonl come through the stream: the data on standard output, the messages on
// standard error.
TEST_F(ZelkOutput, CsvTsvAndJsonLinesAsTheRowsArrive) {
  // In csv the empty text is a pair of quotes and NULL is nothing, or the word given with --null.
  // In tsv both are empty fields, so the difference is lost, but line breaks and tabs are escaped,
  // which keeps each row on one line. In jsonl the first line describes the columns, and NULL is
  // null against "".
  struct Case {
    std::vector<std::string> options;
    const char* out;
  } cases[] = {
      {{"--format", "csv"},
       "id,text\r\n1,plain\r\n2,\"a, b\"\r\n3,\"say \"\"hi\"\"\"\r\n4,\"two\r\nlines\"\r\n5,\"\"\r\n6,\r\n"
       "7,tab\there \\ back\r\n"},
      {{"--format", "csv", "--null", "NULL"},
       "id,text\r\n1,plain\r\n2,\"a, b\"\r\n3,\"say \"\"hi\"\"\"\r\n4,\"two\r\nlines\"\r\n5,\"\"\r\n6,NULL\r\n"
       "7,tab\there \\ back\r\n"},
      {{"--format", "tsv"},
       "id\ttext\n1\tplain\n2\ta, b\n3\tsay \"hi\"\n4\ttwo\\r\\nlines\n5\t\n6\t\n"
       "7\ttab\\there \\\\ back\n"},
      {{"--format", "jsonl"},
       "{\"columns\":[{\"name\":\"id\",\"type\":\"int\",\"nullable\":false},"
       "{\"name\":\"text\",\"type\":\"nvarchar(40)\",\"nullable\":true}]}\n"
       "{\"id\":1,\"text\":\"plain\"}\n{\"id\":2,\"text\":\"a, b\"}\n{\"id\":3,\"text\":\"say \\\"hi\\\"\"}\n"
       "{\"id\":4,\"text\":\"two\\r\\nlines\"}\n{\"id\":5,\"text\":\"\"}\n{\"id\":6,\"text\":null}\n"
       "{\"id\":7,\"text\":\"tab\\there \\\\ back\"}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "-Q", "SELECT awkward"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Two cases share the format csv, so the one with more than two options gets its own label.
    SCOPED_TRACE(c.options.size() > 2 ? "csv --null" : c.options[1]);
    // Into a file: lines of row objects are no answers for the schema check to read.
    const std::string file =
        ::testing::TempDir() + "zelk_rows_" + std::to_string(getpid()) + ".txt";
    args.insert(args.end(), {"-o", file});
    const RunResult r = run_zelk(Conn(args), Env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(file, std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), c.out);
    unlink(file.c_str());
    EXPECT_EQ(r.err, "before\nafter\n") << "messages in the server's order, apart from the data";
  }
  // tree does not write rows as they arrive, so csv is refused as a usage error, not replaced by
  // another format.
  const RunResult refused = run_zelk(Conn({"tree", "databases", "--format", "csv"}), Env());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "zelk tree: --format csv: only query writes rows as they arrive\n");
}

TEST_F(ZelkOutput, ScriptIsTheScriptReadyToRun) {
  // The name is split at the dot and each part gets its own brackets. Nothing in the scenario
  // defines this procedure, yet its drop script comes out, with the GO that ends the batch.
  const RunResult r = run_zelk(Conn({"script", "drop", "procedure", "dbo.usp_purge", "-d", "Sales"}),
                               Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DROP PROCEDURE [dbo].[usp_purge];\r\nGO\r\n");
  EXPECT_EQ(r.err, "");
}

// On Linux /dev/full opens normally and fails each write for lack of space, so success at opening
// proves nothing and the writing itself must be checked. The cases cover table output, json and a
// script. The UPDATE has a reply that succeeds, and the run must still end with 1.
TEST_F(ZelkOutput, AWriteThatFailsIsAFailure) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {Conn({"query", "-o", "/dev/full", "-Q", "UPDATE t SET a = 1"})},
      {Conn({"query", "--format", "json", "-o", "/dev/full", "-Q", "SELECT wide"})},
      {Conn({"script", "drop", "view", "v", "-o", "/dev/full"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_zelk(c.args, Env());
    EXPECT_EQ(r.status, 1);
    // Searched for and not compared whole, since the text before the colon depends on the
    // subcommand.
    EXPECT_NE(r.err.find(": cannot write /dev/full: No space left on device\n"), std::string::npos)
        << r.err;
  }
}

}  // namespace
