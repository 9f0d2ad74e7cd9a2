// Rows written as csv, tsv and jsonl to a file, cell by cell as the stream carries them: texts
// that need quotes or escapes, characters the JSON of the stream escapes, NULL against an
// empty text, numbers with the digits the server sent, bytes in hexadecimal, long texts, and
// pages of rows after the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "zelk_server_test.h"

using namespace cli_test;

namespace {

// Long texts, within the 65535 bytes a value keeps: a comma and a quote far beyond the first
// bytes, found after many plain runs.
const std::string kLongPlain(65535, 'p');
const std::string kLongComma = std::string(40001, 'a') + "," + std::string(19999, 'b');
const std::string kLongQuote = std::string(60003, 'c') + "\"";

struct TextCase {
  std::optional<std::string> value;
  std::string csv, tsv, jsonl;  // the field each format writes
};

const TextCase kTexts[] = {
    {"plain", "plain", "plain", "\"plain\""},
    {"a,b", "\"a,b\"", "a,b", "\"a,b\""},
    {",", "\",\"", ",", "\",\""},
    {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\"\"\"", "\"", "\"\\\"\""},
    {"two\r\nlines", "\"two\r\nlines\"", "two\\r\\nlines", "\"two\\r\\nlines\""},
    {"lf\n", "\"lf\n\"", "lf\\n", "\"lf\\n\""},
    {"", "\"\"", "", "\"\""},
    {std::nullopt, "", "", "null"},
    {"tab\there", "tab\there", "tab\\there", "\"tab\\there\""},
    {"back\\slash\\", "back\\slash\\", "back\\\\slash\\\\", "\"back\\\\slash\\\\\""},
    {"\x01\x1f\b\f\x7f", "\x01\x1f\b\f\x7f", "\x01\x1f\b\f\x7f", "\"\\u0001\\u001F\\b\\f\x7f\""},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88\""},
    {"slash/ \"q\",\tmix\\", "\"slash/ \"\"q\"\",\tmix\\\"", "slash/ \"q\",\\tmix\\\\",
     "\"slash/ \\\"q\\\",\\tmix\\\\\""},
    {"NULL", "NULL", "NULL", "\"NULL\""},
    {kLongPlain, kLongPlain, kLongPlain, "\"" + kLongPlain + "\""},
    {kLongComma, "\"" + kLongComma + "\"", kLongComma, "\"" + kLongComma + "\""},
    {kLongQuote, "\"" + std::string(60003, 'c') + "\"\"\"", kLongQuote,
     "\"" + std::string(60003, 'c') + "\\\"\""},
};

class ZelkExport : public ZelkServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    zts::ResultSet texts;
    texts.columns = {{"id", "int", false}, {"text", "nvarchar(max)", true}};
    int id = 0;
    for (const TextCase& c : kTexts) texts.rows.push_back({std::to_string(++id), c.value});
    sc.responders.push_back({"SELECT texts", false, {zts::Item::Result(texts)}});

    zts::ResultSet typed;
    typed.columns = {{"d", "decimal(38,4)", true},   {"big", "decimal(38,0)", true},
                     {"m", "money", true},           {"f", "float", true},
                     {"n", "bigint", true},          {"b", "bit", true},
                     {"bytes", "varbinary(16)", true}, {"", "varchar(10)", true}};
    typed.rows = {{"0.0500", "12345678901234567890123456789012345678", "12.3400", "0.1",
                   "-9223372036854775808", "1", "0x00FF10", "x"},
                  {"-12345.6789", "0", "-0.0001", "1e-07", "0", "0", "0x", std::nullopt},
                  {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, ""}};
    sc.responders.push_back({"SELECT typed", false, {zts::Item::Result(typed)}});

    // Three pages: the first of 100 rows, then 1,000, then the rest.
    zts::ResultSet many;
    many.columns = {{"k", "int", false}, {"v", "varchar(10)", true}};
    many.rows = {{"7", "a,b"}, {"8", std::nullopt}};
    many.repeat = 1200;
    sc.responders.push_back({"SELECT many", false, {zts::Item::Result(many)}});
    sc.responders.push_back({"SELECT twice", false, {zts::Item::Result(many), zts::Item::Result(many)}});
    Serve(std::move(sc));
  }

  // zelk query -Q sql -o FILE options...: the run, with what the file holds as its output.
  RunResult Run(const std::string& sql, std::vector<std::string> options) {
    const std::string file = ::testing::TempDir() + "zelk_export_" + std::to_string(getpid());
    std::vector<std::string> args = {"query", "-Q", sql, "-o", file};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = run_zelk(Conn(args), Env());
    std::ifstream in(file, std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    unlink(file.c_str());
    r.out = written.str();
    return r;
  }
  // The same for a run that must succeed without a word on standard error.
  std::string Export(const std::string& sql, std::vector<std::string> options) {
    const RunResult r = Run(sql, std::move(options));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(ZelkExport, EveryTrickyTextInEveryFormat) {
  std::string csv = "id,text\r\n", csv_null = csv, tsv = "id\ttext\n";
  std::string jsonl =
      "{\"columns\":[{\"name\":\"id\",\"type\":\"int\",\"nullable\":false},"
      "{\"name\":\"text\",\"type\":\"nvarchar(max)\",\"nullable\":true}]}\n";
  int id = 0;
  for (const TextCase& c : kTexts) {
    const std::string n = std::to_string(++id);
    csv += n + "," + c.csv + "\r\n";
    csv_null += n + "," + (c.value ? c.csv : "<null>") + "\r\n";
    tsv += n + "\t" + c.tsv + "\n";
    jsonl += "{\"id\":" + n + ",\"text\":" + c.jsonl + "}\n";
  }
  EXPECT_EQ(Export("SELECT texts", {"--format", "csv"}), csv);
  EXPECT_EQ(Export("SELECT texts", {"--format", "csv", "--null", "<null>"}), csv_null);
  EXPECT_EQ(Export("SELECT texts", {"--format", "tsv"}), tsv);
  EXPECT_EQ(Export("SELECT texts", {"--format", "jsonl"}), jsonl);
}

// A decimal, money and a 38-digit number keep every digit and their scale: read as a double on
// the way, 0.0500 would have become 0.05 and the 38 digits 1.2345678901234568e37.
TEST_F(ZelkExport, NumbersAsTheServerSentThemBitsAndBytes) {
  EXPECT_EQ(Export("SELECT typed", {"--format", "csv"}),
            "d,big,m,f,n,b,bytes,\"\"\r\n"
            "0.0500,12345678901234567890123456789012345678,12.3400,0.1,-9223372036854775808,1,"
            "0x00FF10,x\r\n"
            "-12345.6789,0,-0.0001,1e-7,0,0,0x,\r\n"
            ",,,,,,,\"\"\r\n");
  EXPECT_EQ(Export("SELECT typed", {"--format", "jsonl"}),
            "{\"columns\":[{\"name\":\"d\",\"type\":\"decimal(38,4)\",\"nullable\":true},"
            "{\"name\":\"big\",\"type\":\"decimal(38,0)\",\"nullable\":true},"
            "{\"name\":\"m\",\"type\":\"money\",\"nullable\":true},"
            "{\"name\":\"f\",\"type\":\"float\",\"nullable\":true},"
            "{\"name\":\"n\",\"type\":\"bigint\",\"nullable\":true},"
            "{\"name\":\"b\",\"type\":\"bit\",\"nullable\":true},"
            "{\"name\":\"bytes\",\"type\":\"varbinary(16)\",\"nullable\":true},"
            "{\"name\":\"\",\"type\":\"varchar(10)\",\"nullable\":true}]}\n"
            "{\"d\":0.0500,\"big\":12345678901234567890123456789012345678,\"m\":12.3400,"
            "\"f\":0.1,\"n\":-9223372036854775808,\"b\":true,\"bytes\":\"0x00FF10\",\"\":\"x\"}\n"
            "{\"d\":-12345.6789,\"big\":0,\"m\":-0.0001,\"f\":1e-7,\"n\":0,\"b\":false,"
            "\"bytes\":\"0x\",\"\":null}\n"
            "{\"d\":null,\"big\":null,\"m\":null,\"f\":null,\"n\":null,\"b\":null,"
            "\"bytes\":null,\"\":\"\"}\n");
}

// --max-rows keeps the first rows of each result, wherever the limit falls in a page, and says
// how many were left out; the rest are read off, so the next result still comes.
TEST_F(ZelkExport, MaxRowsLimitsEachResult) {
  for (const int kept : {1, 150, 1101, 2400}) {
    SCOPED_TRACE(kept);
    std::string rows = "k\tv\n";
    for (int i = 0; i < kept; ++i) rows += i % 2 ? "8\t\n" : "7\ta,b\n";
    const RunResult r = Run("SELECT twice", {"--format", "tsv", "--max-rows", std::to_string(kept)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rows + "\n" + rows);
    const std::string said = kept == 2400 ? ""
                             : "zelk query: " + std::to_string(2400 - kept) +
                                   " more rows were left out: --max-rows sets the limit\n";
    EXPECT_EQ(r.err, said + said);
  }
}

// Every row of every page, once and in order, under one heading; two results apart by a line,
// from one batch or two.
TEST_F(ZelkExport, RowsOfEveryPageOnceAndResultsApart) {
  std::string rows;
  for (int i = 0; i < 1200; ++i) rows += "7,\"a,b\"\r\n8,\r\n";
  EXPECT_EQ(Export("SELECT many", {"--format", "csv"}), "k,v\r\n" + rows);
  std::string tsv_rows;
  for (int i = 0; i < 1200; ++i) tsv_rows += "7\ta,b\n8\t\n";
  for (const char* sql : {"SELECT twice", "SELECT many\nGO\nSELECT many"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Export(sql, {"--format", "tsv"}), "k\tv\n" + tsv_rows + "\nk\tv\n" + tsv_rows);
  }
}

}  // namespace
