// Cells read from db-lib's bytes and rows written straight into the answer must give the answer
// that db-lib's conversion of every cell into a yyjson document gives: every type the test
// server sends, with NULLs, extremes, negative zero, every date edge, long decimals and the
// lengths at which texts and bytes are cut.
#include <string>
#include <vector>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

// One entry is one result set. Its position in the vector is the number in its "SELECT tN;"
// statement, so a type may have several entries, as datetime does.
struct TypeValues {
  // Points at a string literal, so it stays valid after the vector that held it is gone, as when a
  // test reads the type from a temporary Cases().
  const char* type;
  std::vector<std::string> values;
};

// Builds the whole table anew on each call. SetUp names statements by index and the tests look
// types up by the same index, so the content and order must come out the same each time.
std::vector<TypeValues> Cases() {
  std::vector<TypeValues> c = {
      {"tinyint", {"0", "1", "255"}},
      {"smallint", {"-32768", "-1", "0", "32767"}},
      {"int", {"-2147483648", "-5", "0", "5", "2147483647"}},
      {"bigint", {"-9223372036854775808", "-1", "0", "9223372036854775807"}},
      {"bit", {"0", "1"}},
      {"real", {"0", "-0", "3.5", "0.1", "-2.25", "3.4028235e38", "-3.4028235e38",
                "1.17549435e-38", "1.4e-45", "123456.789", "1e10", "16777217", "0.3"}},
      {"float", {"0", "-0", "0.1", "-2.25", "1.7976931348623157e308", "-1.7976931348623157e308",
                 "2.2250738585072014e-308", "5e-324", "1e21", "1e20", "1e-7", "1e-6",
                 "123456789012345678", "0.30000000000000004", "9007199254740993", "0.125"}},
      {"decimal(18,4)", {"0", "0.0001", "-0.0001", "12345.6789", "1.5", "-12.5000",
                         "12345678901234.5678", "-99999999999999.9999"}},
      {"decimal(1,0)", {"0", "9", "-9"}},
      {"decimal(5,5)", {"0.12345", "-0.00001", "0"}},
      {"decimal(10,2)", {"12.50", "-12345678.90"}},
      {"numeric(20,2)", {"123456789012345678.99", "100000000000000000.00", "0.01"}},
      {"numeric(17,1)", {"1234567890123456.7", "9999999999999999.9"}},
      {"numeric(38,0)", {"99999999999999999999999999999999999999",
                         "-99999999999999999999999999999999999999", "0", "1"}},
      {"numeric(38,10)", {"1234567890123456789012345678.0123456789", "-0.0000000001"}},
      {"numeric(38,38)", {"0.12345678901234567890123456789012345678", "0"}},
      {"money", {"0", "12.50", "-12.50", "0.0001", "922337203685477.5807",
                 "-922337203685477.5808", "100000000000.0001"}},
      {"smallmoney", {"0", "-214748.3648", "214748.3647", "1.25"}},
      {"datetime", {"1753-01-01 00:00:00.000", "9999-12-31 23:59:59.997",
                    "1900-01-01 00:00:00.003", "1900-01-01 00:00:00.007",
                    "2000-02-29 12:00:00.000", "1999-12-31 23:59:59.990",
                    "2024-01-15 22:30:00.500", "1900-03-01 11:59:59.997",
                    "2100-02-28 00:00:00.000", "1899-12-31 23:59:59.997"}},
      {"smalldatetime", {"1900-01-01 00:00:00", "2079-06-06 23:59:00", "2024-01-15 10:30:40",
                         "2000-02-29 12:00:00", "1900-01-01 23:59:29.998"}},
      {"char(10)", {"  ab", "", "abcdefghij"}},
      {"varchar(40)", {"Grüße  ", "", " ", "a\"b\\c/d\n\t\x01\x1f\x7f", "€‚ƒ"}},
      {"nvarchar(40)", {"Zoë 日本  ", "\xe2\x80\xa8 \xf0\x9f\x98\x80", ""}},
      {"nchar(3)", {"Zß", ""}},
      {"varchar(max)", {std::string(70000, 'y'), "short"}},
      {"nvarchar(max)", {[] {
                           // Counts characters, not bytes: é takes two bytes in UTF-8, so 40,000
                           // of them make a text of 80,000 bytes.
                           std::string s;
                           for (int i = 0; i < 40000; ++i) s += "é";
                           return s;
                         }(),
                         "x"}},
      {"text", {"old text", "", std::string(65536, 't')}},
      {"ntext", {"", "n"}},
      {"xml", {"", "<a>1</a>"}},
      {"varbinary(10)", {"0x", "0x01AB", "0x00"}},
      {"varbinary(max)", {"0x" + std::string(80000, 'A')}},
      {"binary(4)", {"0x01AB"}},
      {"image", {"0xCAFE", "0x"}},
      {"uniqueidentifier", {"6F9619FF-8B86-D011-B42D-00C04FC964FF"}},
      {"date", {"0001-01-01", "9999-12-31", "2024-01-15", "1900-01-01", "1899-12-31"}},
      {"time(7)", {"00:00:00", "23:59:59.9999999", "12:00:00.0000001"}},
      {"time(0)", {"00:00:00", "23:59:59", "13:45:01"}},
      {"time(3)", {"01:02:03.456", "23:59:59.999"}},
      {"datetime2(0)", {"0001-01-01 00:00:00", "9999-12-31 23:59:59"}},
      {"datetime2(3)", {"2024-01-15 10:30:00.123"}},
      {"datetime2(7)", {"0001-01-01 00:00:00", "9999-12-31 23:59:59.9999999"}},
      {"datetimeoffset(7)", {"2024-01-15 10:30:00.1234567 +02:00",
                             "2023-03-14 13:05:09.1234567 +05:30",
                             "2023-03-14 13:05:09.1234567 +00:00",
                             "0001-01-01 00:00:00 -14:00", "9999-12-31 23:59:59.9999999 +14:00",
                             "2024-02-29 23:30:00 -00:45", "2024-03-01 00:10:00 +05:45"}},
      {"datetimeoffset(0)", {"2000-01-01 00:00:00 +00:00", "1999-12-31 23:59:59 -08:00"}},
      {"sql_variant", {"int:42", "float:-2.25"}},
  };
  // Every millisecond of a second (each 1/300 s tick and its rounding), hours across the day,
  // and days from 1753 to 9999.
  std::vector<std::string> ms, days;
  // Seconds stay at 59 so that rounding up has to carry. i = 999 gives 2023-03-20 15:39:59.999,
  // which is 299.7 ticks of 1/300 s; the nearest tick is 300, so the time becomes 15:40:00.
  for (int i = 0; i < 1000; ++i) {
    char t[40];
    snprintf(t, sizeof t, "2023-03-%02d %02d:%02d:59.%03d", 1 + i % 28, i % 24, i % 60, i);
    ms.push_back(t);
  }
  // 8246 years in steps of 7 land exactly on 9999, so both ends are included: 1753-02-18 first,
  // 9999-04-04 last. The day never passes 28, which keeps the date valid in every month.
  for (int y = 1753; y <= 9999; y += 7) {
    char t[40];
    snprintf(t, sizeof t, "%04d-%02d-%02d 12:34:56.789", y, 1 + y % 12, 1 + y % 28);
    days.push_back(t);
  }
  // The loop above reaches only days 4, 11, 18 and 25; this one takes each day from 1 to 28, at
  // midnight in a leap year. From d = 29 on the day stays 28, so d = 31 gives 2000-08-28.
  for (int d = 1; d <= 31; ++d) {
    char t[40];
    snprintf(t, sizeof t, "2000-%02d-%02d 00:00:00.000", 1 + d % 12, d <= 28 ? d : 28);
    days.push_back(t);
  }
  // Added at the end, so the entries above keep their statement numbers.
  c.push_back({"datetime", ms});
  c.push_back({"datetime", days});
  c.push_back({"smalldatetime", {"1900-01-01 00:01:00", "1901-02-28 13:00:00", "2079-06-06 00:00:00"}});
  return c;
}

class FastCellTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    const auto cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::vector<zts::Cell>> rows;
      // The same text fills both columns, so each value is read once through each form of the
      // type.
      for (const auto& v : cases[i].values) rows.push_back({v, v});
      // Follows the values, so a result has one row more than its entry has values: tinyint gives
      // four.
      rows.push_back({std::nullopt, std::nullopt});
      // The same type NOT NULL (fixed-size codes) and nullable (the N codes).
      Respond("SELECT t" + std::to_string(i) + ";",
              {result({{"a", cases[i].type, false}, {"b", cases[i].type, true}}, rows)});
    }
    count_ = cases.size();
  }
  // The switch belongs to no connection and outlives a call. A fatal assertion can leave a test
  // while it is on, and this keeps it from reaching the next test.
  void TearDown() override { zk_set_reference_cells(false); }

  // The answer of `sql`, through the direct readings or through the conversion.
  std::string Both(const std::string& sql, std::string* reference, const std::string& extra = "") {
    // The conversion runs first and the direct reading second, which leaves the switch off for the
    // caller.
    zk_set_reference_cells(true);
    *reference = masked(Query(sql, 100000, 0, extra));
    zk_set_reference_cells(false);
    return masked(Query(sql, 100000, 0, extra));
  }
  size_t count_ = 0;
};

// In both date forms: ISO 8601 and db-lib's own texts.
TEST_F(FastCellTest, EveryTypeGivesTheConversionsAnswer) {
  for (const std::string extra : {"", ",\"dates\":\"classic\""}) {
    for (size_t i = 0; i < count_; ++i) {
      SCOPED_TRACE(Cases()[i].type + extra);
      const std::string sql = "SELECT t" + std::to_string(i) + ";";
      std::string ref;
      const std::string fast = Both(sql, &ref, extra);
      // Two identical failures would compare equal, so the answer must first be a success.
      EXPECT_NE(fast.find("\"ok\":true"), std::string::npos) << fast.substr(0, 400);
      EXPECT_EQ(fast, ref);
    }
  }
}

// Several result sets in several batches, and a row cap: each set's rows land in their place.
TEST_F(FastCellTest, ManySetsAndBatchesKeepTheirPlaces) {
  std::string sql;
  for (size_t i = 0; i < count_; i += 3) {
    sql += "SELECT t" + std::to_string(i) + ";\n";
    // A GO follows each odd index, so statements go in pairs: t0 and t3 form the first batch, t6
    // and t9 the second.
    if (i % 2) sql += "GO\n";
  }
  std::string ref;
  // Both fills ref while the arguments are evaluated. The assertion holds ref by reference and
  // compares only afterwards, so it sees the filled text.
  EXPECT_EQ(Both(sql, &ref), ref);
  // Both has a fixed row limit, so the switch is set by hand here. A cap of 2 cuts tinyint's four
  // rows, while uniqueidentifier's value and NULL just fit.
  zk_set_reference_cells(true);
  ref = masked(Query(sql, 2));
  zk_set_reference_cells(false);
  EXPECT_EQ(masked(Query(sql, 2)), ref);
}

// The statement helpers read rows into a document through the same cells.
TEST_F(FastCellTest, HelpersGiveTheConversionsRows) {
  zk_conn conn = Settings();
  for (size_t i = 0; i < count_; ++i) {
    SCOPED_TRACE(Cases()[i].type);
    std::string texts[2];
    // Pass 0 takes the conversion and pass 1 the direct readings, each with its own session and
    // document, so nothing read in one shows in the other. The last pass leaves the switch off.
    for (int pass = 0; pass < 2; ++pass) {
      zk_set_reference_cells(pass == 0);
      zk_reset();
      zk_session_guard s(zk_open(&conn, "master"));
      ASSERT_NE(s.p, nullptr) << zk_err();
      zk_doc_guard doc(zk_new_doc());
      yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
      yyjson_mut_val* cols = yyjson_mut_obj_add_arr(doc.d, root, "columns");
      yyjson_mut_val* rows = yyjson_mut_obj_add_arr(doc.d, root, "rows");
      int n = 0;
      // The columns and rows arrays belong to the document, so filling them is enough for the
      // write below to include them. The temporary statement text lives until the call returns.
      ASSERT_EQ(zk_select_to_json(s.p, ("SELECT t" + std::to_string(i) + ";").c_str(), 5000,
                                  doc.d, cols, rows, &n), 0);
      // yyjson allocates this text and the caller must free it. It is null when writing fails,
      // which the next line turns into a marker, since a std::string cannot be built from null.
      char* text = yyjson_mut_write(doc.d, 0, nullptr);  // a document, not an answer
      texts[pass] = text ? text : "<none>";
      free(text);
    }
    // Compares whole documents, so column descriptions must agree as well as rows.
    EXPECT_EQ(texts[1], texts[0]);
  }
}

}  // namespace
