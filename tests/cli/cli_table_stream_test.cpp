// zelk's tables as the rows arrive: messages in the server's order among the results, every
// row of a big result, widths from the declared types and the first page (a later wider number
// widens its column, a later wider text is cut), the first rows in the file before the batch
// ends; and what zelk says of values cut and batches not run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "zelk_server_test.h"

using namespace cli_test;

namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";

zts::ResultSet result(std::vector<zts::Column> columns, std::vector<std::vector<zts::Cell>> rows,
                      int64_t repeat = 1) {
  zts::ResultSet rs;
  rs.columns = std::move(columns);
  rs.rows = std::move(rows);
  rs.repeat = repeat;
  return rs;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class ZelkTableStream : public ZelkServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    // A procedure that talks between its results.
    sc.responders.push_back(
        {"EXEC dbo.report", false,
         {zts::Item::Print("starting"), zts::Item::Result(result({{"id", "int", false}}, {{"1"}, {"22"}})),
          zts::Item::Print("halfway"),
          zts::Item::Result(result({{"name", "nvarchar(20)", true}}, {{"Ann"}, {std::nullopt}})),
          zts::Item::Print("done"), zts::Item::ReturnStatus(0)},
         /*procedure=*/true});
    // Narrow and long: more rows than any answer holds.
    std::vector<std::vector<zts::Cell>> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({std::to_string(i)});
    sc.responders.push_back({"SELECT n FROM dbo.Numbers", false,
                             {zts::Item::Result(result({{"n", "tinyint", false}}, ten, 10001))}});
    // The first page (100 rows) is narrow; later rows are wider.
    std::vector<std::vector<zts::Cell>> rows(100, {"1", "ab", std::nullopt});
    rows.push_back({"12345678901234", "abcdefghij", "2024-01-05"});
    rows.push_back({"5", "cd", std::nullopt});
    sc.responders.push_back(
        {"SELECT n, t, d FROM dbo.Growing", false,
         {zts::Item::Result(result({{"n", "bigint", false}, {"t", "varchar(50)", true},
                                    {"d", "date", true}},
                                   rows))}});
    sc.responders.push_back(
        {"SELECT one FROM dbo.Ones\nWAITFOR DELAY '00:00:03'\nSELECT 2 AS two", false,
         {zts::Item::Result(result({{"one", "int", false}}, {{"1"}}, 150)),
          zts::Item::Delay(std::chrono::milliseconds(3000)),
          zts::Item::Result(result({{"two", "int", false}}, {{"2"}}))}});
    sc.responders.push_back(
        {"SELECT doc FROM dbo.Big", false,
         {zts::Item::Result(result({{"doc", "varchar(max)", true}}, {{std::string(70000, 'x')}}))}});
    sc.responders.push_back({"UPDATE t SET a = 1", false,
                             {zts::Item::RowCount(0), zts::Item::RowCount(3)}});
    sc.responders.push_back(
        {"SELECT bad", false, {zts::Item::Error(208, 16, 1, "Invalid object name 'bad'.", 1)}});
    sc.responders.push_back({"SELECT 1 AS one", false,
                             {zts::Item::Result(result({{"one", "int", false}}, {{"1"}}))}});
    sc.responders.push_back({"HANG", false, {zts::Item::Hang()}});
    sc.responders.push_back(
        {"SELECT d, m, b FROM dbo.Exact", false,
         {zts::Item::Result(result({{"d", "decimal(38,4)", true}, {"m", "money", true},
                                    {"b", "bigint", true}},
                                   {{"0.0500", "12.3400", "9007199254740993"},
                                    {"1234567890123456789012345678901234.5678", "-922337203685477.5808",
                                     "-9223372036854775808"}}))}});
    Serve(std::move(sc));
  }

  std::string TempPath(const std::string& name) const {
    return ::testing::TempDir() + "zelk_table_stream_" + std::to_string(getpid()) + "_" + name;
  }
};

TEST_F(ZelkTableStream, MessagesInTheServersOrderAmongTheTables) {
  const std::string want =
      "starting\n"
      "id\n--\n 1\n22\n\n(2 rows affected)\n\n"
      "halfway\n"
      "name\n----\nAnn\nNULL\n\n(2 rows affected)\n\n"
      "done\n";
  const RunResult r = run_zelk(Conn({"query", "-Q", "EXEC dbo.report"}), Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  const std::string file = TempPath("report.txt");
  const RunResult to_file = run_zelk(Conn({"query", "-Q", "EXEC dbo.report", "-o", file}), Env());
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(file_text(file), want);
  unlink(file.c_str());
}

TEST_F(ZelkTableStream, EveryRowOfABigResultUnlessMaxRowsSaysOtherwise) {
  const RunResult r = run_zelk(Conn({"query", "-Q", "SELECT n FROM dbo.Numbers"}), Env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u + 100010u + 3u);
  EXPECT_EQ(lines[0], "n");
  EXPECT_EQ(lines[1], "-");
  EXPECT_EQ(lines[2], "0");
  EXPECT_EQ(lines[100011], "9");
  EXPECT_EQ(lines[100013], "(100010 rows affected)");

  const RunResult capped =
      run_zelk(Conn({"query", "-Q", "SELECT n FROM dbo.Numbers", "--max-rows", "3"}), Env());
  EXPECT_EQ(capped.status, 0) << capped.err;
  EXPECT_EQ(capped.out,
            "n\n-\n0\n1\n2\n\n(3 rows affected)\n"
            "(more rows were left out: --max-rows sets the limit)\n\n");

  const RunResult csv = run_zelk(
      Conn({"query", "-Q", "SELECT n FROM dbo.Numbers", "--max-rows", "3", "--format", "csv"}),
      Env());
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "n\r\n0\r\n1\r\n2\r\n");
  EXPECT_EQ(csv.err, "zelk query: 100007 more rows were left out: --max-rows sets the limit\n");
}

TEST_F(ZelkTableStream, LaterNumbersWidenTheirColumnLaterTextsAreCut) {
  const RunResult r = run_zelk(Conn({"query", "-Q", "SELECT n, t, d FROM dbo.Growing"}), Env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u + 102u + 3u);
  // A date column is as wide as its type's text from the start, though the first page holds
  // only NULLs.
  EXPECT_EQ(lines[0], "n t  d");
  EXPECT_EQ(lines[1], "- -- ----------");
  EXPECT_EQ(lines[2], "1 ab NULL");
  EXPECT_EQ(lines[102], "12345678901234 a" + std::string(kEllipsis) + " 2024-01-05");
  EXPECT_EQ(lines[103], "             5 cd NULL");
  EXPECT_EQ(lines[105], "(102 rows affected)");

  // The width setting still caps the first page's widths; -W, -s and -h keep their meaning.
  const RunResult trimmed = run_zelk(
      Conn({"query", "-Q", "SELECT n, t, d FROM dbo.Growing", "-W", "-s", "|", "-h", "50"}), Env());
  const std::vector<std::string> t = lines_of(trimmed.out);
  ASSERT_GE(t.size(), 109u);
  EXPECT_EQ(t[2], "1|ab|NULL");
  EXPECT_EQ(t[52], "");  // headings again after 50 rows
  EXPECT_EQ(t[53], "n|t|d");
  EXPECT_EQ(t[108], "12345678901234|a" + std::string(kEllipsis) + "|2024-01-05");
}

// Decimals, money and big integers show every digit the server sent: none passes through a
// double on its way to the screen.
TEST_F(ZelkTableStream, NumbersShowTheServersDigits) {
  const RunResult r = run_zelk(Conn({"query", "-Q", "SELECT d, m, b FROM dbo.Exact", "-W"}), Env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[2], "0.0500 12.3400 9007199254740993");
  EXPECT_EQ(lines[3],
            "1234567890123456789012345678901234.5678 -922337203685477.5808 -9223372036854775808");
}

// The rows reach the -o file while the batch still runs: the first page at once, the rest
// after a second of the server's silence. (db-lib reports a result as ended only once it has
// read what follows it, so the count waits for the delay's end.)
TEST_F(ZelkTableStream, FirstRowsReachTheFileBeforeTheBatchEnds) {
  const std::string file = TempPath("early.txt");
  const auto start = std::chrono::steady_clock::now();
  TerminalRun run(Conn({"query", "-o", file, "-Q",
                        "SELECT one FROM dbo.Ones\nWAITFOR DELAY '00:00:03'\nSELECT 2 AS two"}),
                  {std::string("ZELK_PASSWORD=") + kPassword});
  std::string first_page = "one\n---\n";
  for (int i = 0; i < 100; ++i) first_page += "  1\n";
  std::string every_row = first_page;
  for (int i = 0; i < 50; ++i) every_row += "  1\n";
  std::string seen;
  for (int i = 0; i < 270 && seen.size() < every_row.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = file_text(file);
  }
  const auto shown_after = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seen, every_row);
  EXPECT_LT(shown_after, std::chrono::milliseconds(2800)) << "the rows waited for the delay";
  EXPECT_EQ(run.Wait(), 0) << run.output();
  const std::string all = file_text(file);
  EXPECT_EQ(lines_of(all).size(), 2u + 150u + 3u + 2u + 1u + 3u) << all;
  EXPECT_NE(all.find("(150 rows affected)\n\ntwo\n---\n  2\n\n(1 row affected)\n\n"),
            std::string::npos);
  unlink(file.c_str());
}

TEST_F(ZelkTableStream, CutValuesCountsAndBatchesNotRunAreSaid) {
  for (const char* format : {"table", "csv", "tsv"}) {
    SCOPED_TRACE(format);
    const RunResult cut =
        run_zelk(Conn({"query", "-Q", "SELECT doc FROM dbo.Big", "--format", format}), Env());
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.err,
              "zelk query: 1 value of column 1 (doc) cut to fit: zelk shows at most 65535 bytes "
              "of a text and 32766 bytes of a binary value\n");
  }

  const RunResult counts = run_zelk(Conn({"query", "-Q", "UPDATE t SET a = 1"}), Env());
  EXPECT_EQ(counts.out, "(0 rows affected)\n(3 rows affected)\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"query", "-b", "-Q", "SELECT bad\nGO\nSELECT 1 AS one\nGO 3"}, 1,
       "zelk query: 3 batches were not run: -b (or :on error exit) stops the script at a "
       "failing batch\n"},
      {{"query", "-Q", ":on error exit\nGO\nSELECT bad\nGO\nSELECT 1 AS one"}, 1,
       "zelk query: 1 batch was not run: -b (or :on error exit) stops the script at a failing "
       "batch\n"},
      {{"query", "-Q", "SELECT bad\nGO\nSELECT 1 AS one"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const RunResult r = run_zelk(Conn(c.args), Env());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind("Msg 208, Level 16, State 1, Server ZELKTEST, Line ", 0), 0u) << r.out;
  }
}

// Ctrl-C in the middle of GO 3: the cancelled run and the two never sent are said.
TEST_F(ZelkTableStream, CancelSaysWhatWasNotRun) {
  TerminalRun run(Conn({"query", "-Q", "HANG\nGO 3\nSELECT 1 AS one"}),
                  {std::string("ZELK_PASSWORD=") + kPassword});
  bool sent = false;
  for (int i = 0; i < 500 && !sent; ++i) {
    for (const auto& c : server_->Journal())
      for (const auto& b : c.batches) sent |= b == "HANG";
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sent);
  run.Type("\x03");
  EXPECT_EQ(run.Wait(10000), 1) << run.output();
  EXPECT_NE(run.output().find("Query cancelled.\r\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("zelk query: 3 batches were not run: the run was cancelled\r\n"),
            std::string::npos)
      << run.output();
}

}  // namespace
