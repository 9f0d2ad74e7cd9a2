// db-lib reports character lengths in bytes of the UTF-8 client character set (four per
// character). Column type names, cell texts and typed JSON values of every type the test server sends,
// through db-lib.
#include <cstring>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

struct TypeCase {
  const char* type;     // the server's column type
  const char* value;    // the server's literal
  const char* name;     // "type" in the answer
  const char* json;     // the value in the row
  const char* classic = nullptr;  // the value with "dates":"classic", when it differs
};

const TypeCase kTypes[] = {
    {"tinyint", "255", "tinyint", "255"},
    {"smallint", "-32768", "smallint", "-32768"},
    {"int", "-5", "int", "-5"},
    {"int", "5", "int", "5"},
    {"bigint", "9223372036854775807", "bigint", "9223372036854775807"},
    {"bigint", "-9223372036854775808", "bigint", "-9223372036854775808"},
    {"bit", "1", "bit", "true"},
    {"bit", "0", "bit", "false"},
    {"real", "3.5", "real", "3.5"},
    {"float", "-2.25", "float", "-2.25"},
    {"float", "0.1", "float", "0.1"},
    // Exact numbers keep the column's scale and every digit.
    {"decimal(12,2)", "25000.00", "decimal(12,2)", "25000.00"},
    {"decimal(10,2)", "12.50", "decimal(10,2)", "12.50"},
    {"decimal(10,2)", "-12345678.90", "decimal(10,2)", "-12345678.90"},
    {"decimal(10,2)", "-0.01", "decimal(10,2)", "-0.01"},
    {"decimal(10,2)", "0", "decimal(10,2)", "0.00"},
    {"decimal(18,4)", "0.0001", "decimal(18,4)", "0.0001"},
    {"decimal(18,4)", "12345678901234.5678", "decimal(18,4)", "12345678901234.5678"},
    {"decimal(38,20)", "1.00000000000000000001", "decimal(38,20)", "1.00000000000000000001"},
    {"numeric(38,10)", "1234567890123456789012345678.0123456789", "numeric(38,10)",
     "1234567890123456789012345678.0123456789"},
    {"decimal(38,0)", "-99999999999999999999999999999999999999", "decimal(38,0)",
     "-99999999999999999999999999999999999999"},
    {"decimal(38,0)", "18446744073709551616", "decimal(38,0)", "18446744073709551616"},
    {"decimal(38,38)", "0.12345678901234567890123456789012345678", "decimal(38,38)",
     "0.12345678901234567890123456789012345678"},
    {"decimal(38,38)", "-0.5", "decimal(38,38)", "-0.50000000000000000000000000000000000000"},
    {"decimal(5,5)", "0", "decimal(5,5)", "0.00000"},
    {"numeric(3,0)", "-7", "numeric(3,0)", "-7"},
    {"money", "12.34", "money", "12.3400"},
    {"money", "922337203685477.5807", "money", "922337203685477.5807"},
    {"money", "-922337203685477.5808", "money", "-922337203685477.5808"},
    {"money", "0", "money", "0.0000"},
    {"smallmoney", "-214748.3648", "smallmoney", "-214748.3648"},
    {"smallmoney", "214748.3647", "smallmoney", "214748.3647"},
    // Trailing blanks are padding only in char(n) and nchar(n).
    {"char(10)", "  ab", "char(10)", "\"  ab\""},
    {"nchar(5)", "Zß ", "nchar(5)", "\"Zß\""},
    {"varchar(20)", "Grüße", "varchar(20)", "\"Grüße\""},
    {"varchar(20)", "abc   ", "varchar(20)", "\"abc   \""},
    {"varchar(20)", "", "varchar(20)", "\"\""},
    {"nvarchar(100)", "abc   ", "nvarchar(100)", "\"abc   \""},
    {"nvarchar(50)", "Zoë 日本", "nvarchar(50)", "\"Zoë 日本\""},
    {"varchar(max)", "long text  ", "varchar(max)", "\"long text  \""},
    {"nvarchar(max)", " x ", "nvarchar(max)", "\" x \""},
    {"sysname", "name ", "nvarchar(128)", "\"name \""},
    {"text", "old text ", "text", "\"old text \""},
    {"ntext", "", "ntext", "\"\""},
    {"xml", "", "xml", "\"\""},
    {"xml", "<a>1</a>", "xml", "\"<a>1</a>\""},
    {"varbinary(16)", "0x01AB", "varbinary(16)", "\"0x01AB\""},
    {"varbinary(10)", "0x", "varbinary(10)", "\"0x\""},
    {"varbinary(max)", "0xCAFE", "varbinary(max)", "\"0xCAFE\""},
    {"binary(4)", "0x01AB", "binary(4)", "\"0x01AB0000\""},
    {"image", "0xCAFE", "image", "\"0xCAFE\""},
    {"uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "uniqueidentifier",
     "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""},
    // Dates and times: ISO 8601 with exactly the digits of the type, or db-lib's own texts.
    {"date", "2024-01-05", "date", "\"2024-01-05\"", "\"Jan  5 2024 12:00:00:AM\""},
    {"date", "0001-01-01", "date", "\"0001-01-01\"", "\"Jan  1 1 12:00:00:AM\""},
    {"date", "9999-12-31", "date", "\"9999-12-31\"", "\"Dec 31 9999 12:00:00:AM\""},
    {"time(0)", "13:45:01", "time(0)", "\"13:45:01\"", "\"Jan  1 1900  1:45:01:PM\""},
    {"time(7)", "10:30:00.1234567", "time(7)", "\"10:30:00.1234567\"",
     "\"Jan  1 1900 10:30:00:1234567AM\""},
    {"time(7)", "00:00:00", "time(7)", "\"00:00:00.0000000\"", "\"Jan  1 1900 12:00:00:0000000AM\""},
    {"time(3)", "23:59:59.999", "time(3)", "\"23:59:59.999\"", "\"Jan  1 1900 11:59:59:999PM\""},
    {"datetime2(3)", "2023-01-09 08:15:00.123", "datetime2(3)", "\"2023-01-09T08:15:00.123\"",
     "\"Jan  9 2023  8:15:00:123AM\""},
    {"datetime2(7)", "9999-12-31 23:59:59.9999999", "datetime2(7)",
     "\"9999-12-31T23:59:59.9999999\"", "\"Dec 31 9999 11:59:59:9999999PM\""},
    {"datetime2(7)", "0001-01-01 00:00:00", "datetime2(7)", "\"0001-01-01T00:00:00.0000000\"",
     "\"Jan  1 1 12:00:00:0000000AM\""},
    {"datetime2(0)", "2023-01-09 08:15:00", "datetime2(0)", "\"2023-01-09T08:15:00\"",
     "\"Jan  9 2023  8:15:00:AM\""},
    // The same clock time at two offsets is two instants: the offset is always shown.
    {"datetimeoffset(7)", "2023-03-14 13:05:09.1234567 +05:30", "datetimeoffset(7)",
     "\"2023-03-14T13:05:09.1234567+05:30\"", "\"Mar 14 2023  1:05:09:1234567PM +05:30\""},
    {"datetimeoffset(7)", "2023-03-14 13:05:09.1234567 +00:00", "datetimeoffset(7)",
     "\"2023-03-14T13:05:09.1234567+00:00\"", "\"Mar 14 2023  1:05:09:1234567PM +00:00\""},
    {"datetimeoffset(0)", "0001-01-01 00:00:00 -14:00", "datetimeoffset(0)",
     "\"0001-01-01T00:00:00-14:00\"", "\"Jan  1 1 12:00:00:AM -14:00\""},
    {"datetimeoffset(3)", "2024-03-01 00:10:00.5 +05:45", "datetimeoffset(3)",
     "\"2024-03-01T00:10:00.500+05:45\"", "\"Mar  1 2024 12:10:00:500AM +05:45\""},
    {"datetimeoffset(7)", "9999-12-31 23:59:59.9999999 +14:00", "datetimeoffset(7)",
     "\"9999-12-31T23:59:59.9999999+14:00\"", "\"Dec 31 9999 11:59:59:9999999PM +14:00\""},
    // datetime counts 1/300 s: .997 stays, .998 rounds down to .997, .999 up to the next second.
    {"datetime", "2023-01-09 08:15:00.003", "datetime", "\"2023-01-09T08:15:00.003\"",
     "\"Jan  9 2023  8:15:00:003AM\""},
    {"datetime", "9999-12-31 23:59:59.997", "datetime", "\"9999-12-31T23:59:59.997\"",
     "\"Dec 31 9999 11:59:59:997PM\""},
    {"datetime", "2000-01-01 00:00:00.998", "datetime", "\"2000-01-01T00:00:00.997\"",
     "\"Jan  1 2000 12:00:00:997AM\""},
    {"datetime", "1999-12-31 23:59:59.999", "datetime", "\"2000-01-01T00:00:00.000\"",
     "\"Jan  1 2000 12:00:00:000AM\""},
    {"datetime", "1753-01-01 00:00:00.002", "datetime", "\"1753-01-01T00:00:00.003\"",
     "\"Jan  1 1753 12:00:00:003AM\""},
    {"smalldatetime", "2023-01-09 08:15:00", "smalldatetime", "\"2023-01-09T08:15:00\"",
     "\"Jan  9 2023  8:15:00:000AM\""},
    {"smalldatetime", "2024-01-15 10:30:40", "smalldatetime", "\"2024-01-15T10:31:00\"",
     "\"Jan 15 2024 10:31:00:000AM\""},
    // db-lib cannot read a sql_variant soundly: every value is a conversion error, never a
    // wrong text.
    {"sql_variant", "int:42", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "bigint:-9223372036854775808", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "decimal(10,2):12.50", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "float:-2.25", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "money:12.50", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "datetime:2024-01-15 22:30:00.500", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "nvarchar(128):16.0.1000.6", "sql_variant", "\"<conv_err>\""},
    {"sql_variant", "varbinary(10):0x01AB", "sql_variant", "\"<conv_err>\""},
};

std::string write_val(yyjson_val* v) {
  char* s = yyjson_val_write(v, 0, nullptr);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

class CellTest : public ServerTest {
 protected:
  // One result holding every case as a column; a second row of NULLs.
  void ServeTypes() {
    Serve();
    std::vector<zts::Column> cols;
    std::vector<zts::Cell> values, nulls;
    for (size_t i = 0; i < std::size(kTypes); ++i) {
      cols.push_back({"c" + std::to_string(i), kTypes[i].type, true});
      values.emplace_back(kTypes[i].value);
      nulls.emplace_back(std::nullopt);
    }
    Respond("SELECT types", {result(cols, {values, nulls})});
  }
};

TEST_F(CellTest, EveryTypeIsNamedRenderedAndTyped) {
  ServeTypes();
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic dates" : "ISO dates");
    const std::string a = Query("SELECT types", 0, 0, classic ? ",\"dates\":\"classic\"" : "");
    EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
    // Numbers are read back as the text the library wrote.
    yyjson_doc* d = yyjson_read(a.data(), a.size(), YYJSON_READ_NUMBER_AS_RAW);
    ASSERT_NE(d, nullptr) << a;
    yyjson_val* set = yyjson_arr_get_first(
        yyjson_obj_get(yyjson_arr_get_first(yyjson_obj_get(yyjson_doc_get_root(d), "batches")),
                       "results"));
    yyjson_val* cols = yyjson_obj_get(set, "columns");
    yyjson_val* rows = yyjson_obj_get(set, "rows");
    ASSERT_EQ(yyjson_arr_size(cols), std::size(kTypes)) << a;
    ASSERT_EQ(yyjson_arr_size(rows), 2u);
    for (size_t i = 0; i < std::size(kTypes); ++i) {
      const TypeCase& t = kTypes[i];
      SCOPED_TRACE(std::string(t.type) + " " + t.value);
      yyjson_val* c = yyjson_arr_get(cols, i);
      EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(c, "type")), t.name);
      EXPECT_EQ(write_val(yyjson_arr_get(yyjson_arr_get(rows, 0), i)),
                classic && t.classic ? t.classic : t.json);
      EXPECT_EQ(write_val(yyjson_arr_get(yyjson_arr_get(rows, 1), i)), "null");
    }
    yyjson_doc_free(d);
  }
}

// The rows of "SELECT types" in an answer whose batches may set the language first.
std::string type_rows(const std::string& answer, size_t batch) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  yyjson_val* rows = yyjson_obj_get(
      yyjson_arr_get_first(yyjson_obj_get(
          yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(d), "batches"), batch), "results")),
      "rows");
  std::string out = rows ? write_val(rows) : "<no rows>";
  yyjson_doc_free(d);
  return out;
}

// Texts are made on the client: a German or French session answers every value as a
// us_english one does, in both date forms.
TEST_F(CellTest, LanguageOfTheSessionChangesNoText) {
  ServeTypes();
  for (const char* extra : {"", ",\"dates\":\"classic\""}) {
    const std::string plain = type_rows(Query("SELECT types", 0, 0, extra), 0);
    ASSERT_NE(plain, "<no rows>");
    for (const char* language : {"Deutsch", "Fran\xC3\xA7" "ais"}) {
      SCOPED_TRACE(std::string(language) + extra);
      const std::string a = Query(std::string("SET LANGUAGE ") + language +
                                      "\nSELECT @@LANGUAGE\nGO\nSELECT types",
                                  0, 0, extra);
      EXPECT_NE(a.find(std::string("[[\"") + language + "\"]]"), std::string::npos) << a;
      EXPECT_EQ(type_rows(a, 1), plain);
    }
  }
}

// zk_cell hands dbconvert a destination sized to the value; the text must be the one a
// conversion into the whole rendering buffer gives (cut at the length it reports, the blanks
// of char(n) and nchar(n) trimmed). Zero-length values are left out: at full length db-lib
// answers them with a buffer of blanks, which is why zk_cell makes them the empty text. Dates
// and times are ISO texts (the table above holds them).
TEST_F(CellTest, TextsMatchAConversionAtFullLength) {
  ServeTypes();
  const std::string long_text(5000, 'x');
  Respond("SELECT long", {result({{"t", "nvarchar(max)"}, {"u", "varchar(8000)"}},
                                 {{long_text + "é", long_text}})});
  zk_conn conn = Settings();
  zk_reset();
  zk_session_guard s(zk_open(&conn, "master"));
  ASSERT_NE(s.p, nullptr) << zk_err();
  std::vector<char> mine(ZK_RENDER_CAP), full(ZK_RENDER_CAP);
  int checked = 0;
  for (const char* sql : {"SELECT types", "SELECT long"}) {
    ASSERT_EQ(zk_send(s.p, sql), 0);
    ASSERT_EQ(zk_next_result(s.p), 1);
    ASSERT_EQ(zk_next_row(s.p), 1);
    for (int col = 1; col <= dbnumcols(s.p); ++col) {
      const int code = dbcoltype(s.p, col);
      const DBINT len = dbdatlen(s.p, col);
      // Variants are never handed to dbconvert (see kTypes).
      zk_date_shape shape;
      if (code == SYBBINARY || code == SYBVARBINARY || code == SYBIMAGE || code == 98 ||
          len == 0 || zk_date_shape_of(code, &shape)) {
        continue;
      }
      SCOPED_TRACE(col);
      int is_null = 1;
      ASSERT_EQ(zk_cell(s.p, col, mine.data(), mine.size(), &is_null), 0);
      EXPECT_EQ(is_null, 0);
      DBINT r = dbconvert(s.p, code, dbdata(s.p, col), len, SYBCHAR,
                          reinterpret_cast<BYTE*>(full.data()), DBINT(full.size() - 1));
      ASSERT_GT(r, 0);
      std::string want(full.data(), size_t(r));
      char type[64];
      zk_col_type_name(s.p, col, type);
      if (strncmp(type, "char(", 5) == 0 || strncmp(type, "nchar(", 6) == 0) {
        want.erase(want.find_last_not_of(' ') + 1);
      }
      EXPECT_EQ(std::string(mine.data()), want);
      ++checked;
    }
    EXPECT_EQ(zk_skip_results(s.p), 0);
  }
  EXPECT_EQ(checked, 46);
}

struct HexCase {
  size_t size;
  int rc;
  const char* text;
};

// A varbinary 0x01AB rendered into buffers of a few bytes.
const HexCase kHexCases[] = {{2, -1, ""}, {4, 0, "0x"}, {5, 0, "0x01"}, {6, 0, "0x01"},
                             {7, 0, "0x01AB"}, {64, 0, "0x01AB"}};

TEST_F(CellTest, LimitsOfTheRenderingBuffer) {
  Serve();
  Respond("SELECT small", {result({{"b", "varbinary(10)"}}, {{"0x01AB"}})});
  std::string big_hex = "0x";
  for (int i = 0; i < 40000; ++i) big_hex += "A5";
  const std::string huge(70000, 'y');
  // 70,000 characters of two bytes each in UTF-8: the cut falls between characters.
  std::string wide;
  for (int i = 0; i < 70000; ++i) wide += "é";
  Respond("SELECT big", {result({{"b", "varbinary(max)"}, {"t", "varchar(max)"}, {"ok", "int"},
                                 {"n", "nvarchar(max)"}, {"x", "text"}},
                                {{big_hex, huge, "1", wide, huge}})});
  zk_conn conn = Settings();
  zk_reset();
  zk_session_guard s(zk_open(&conn, "master"));
  ASSERT_NE(s.p, nullptr) << zk_err();

  ASSERT_EQ(zk_send(s.p, "SELECT small"), 0);
  ASSERT_EQ(zk_next_result(s.p), 1);
  ASSERT_EQ(zk_next_row(s.p), 1);
  for (const auto& c : kHexCases) {
    SCOPED_TRACE(c.size);
    char buf[64];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(zk_cell(s.p, 1, buf, c.size, nullptr), c.rc);
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(zk_col_idx(s.p, "b"), 1);
  EXPECT_EQ(zk_col_idx(s.p, "B"), 0);
  EXPECT_EQ(zk_skip_results(s.p), 0);

  // Bytes beyond 32766 are left out of the hexadecimal text; a text longer than the buffer
  // keeps its first 65,535 bytes, cut at a whole character, and leaves no error behind.
  zk_reset();
  zk_batch b;
  zk_doc_guard doc(yyjson_mut_doc_new(nullptr));
  zk_batch_init(&b, doc.d);
  ASSERT_EQ(zk_run_batch(s.p, "SELECT big", 0, &b), 0) << zk_err();
  yyjson_mut_val* row = yyjson_mut_arr_get_first(
      yyjson_mut_obj_get(yyjson_mut_arr_get_first(b.results), "rows"));
  ASSERT_EQ(yyjson_mut_arr_size(row), 5u);
  const std::string hex = yyjson_mut_get_str(yyjson_mut_arr_get(row, 0));
  EXPECT_EQ(hex.size(), 2u + 2 * 32766);
  EXPECT_EQ(hex, big_hex.substr(0, hex.size()));
  EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_arr_get(row, 1)), huge.substr(0, 65535));
  EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_arr_get(row, 2)), 1u);
  EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_arr_get(row, 3)), wide.substr(0, 65534));
  EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_arr_get(row, 4)), huge.substr(0, 65535));
  EXPECT_STREQ(zk_err(), "");
  EXPECT_EQ(zk_cap()->failed, 0);
}

}  // namespace

namespace {

// The server's property functions answer sql_variant: the answer stays ok, a value is a
// conversion error and a property the server does not have is null.
TEST_F(CellTest, PropertyFunctionsAnswerVariants) {
  Serve();
  const std::string a = Query(
      "SELECT SERVERPROPERTY('ProductVersion')\nGO\nSELECT SERVERPROPERTY('InstanceName')\nGO\n"
      "SELECT CONNECTIONPROPERTY('net_transport')");
  const std::string set_of =
      "{\"columns\":[{\"name\":\"\",\"type\":\"sql_variant\",\"nullable\":true}],\"rows\":[[";
  EXPECT_EQ(masked(a), "{\"batches\":[{\"batch\":1,\"results\":[" + set_of +
                           "\"<conv_err>\"]],\"truncated\":false}],\"messages\":[],"
                           "\"rows_affected\":0,\"row_counts\":[],\"start_line\":1},"
                           "{\"batch\":2,\"results\":[" + set_of +
                           "null]],\"truncated\":false}],\"messages\":[],"
                           "\"rows_affected\":0,\"row_counts\":[],\"start_line\":3},"
                           "{\"batch\":3,\"results\":[" + set_of +
                           "\"<conv_err>\"]],\"truncated\":false}],\"messages\":[],"
                           "\"rows_affected\":0,\"row_counts\":[],\"start_line\":5}],"
                           "\"messages\":[],\"ok\":true,\"spid\":0,\"elapsed_ms\":0,"
                           "\"error\":null,\"encrypted\":false}");
}

}  // namespace

namespace {

// dbconvert takes a variant's bytes for db-lib's own variant record (a data pointer, sizes and
// a base type): this text, read that way, is a character value at address 0x4141414141414141
// of 16 bytes, and the copy from there crashed the host.
TEST_F(CellTest, CraftedVariantTextIsNeverDereferenced) {
  Serve();
  const std::string record("AAAAAAAA" "\x10\0\0\0" "\x10\0\0\0" "/\0\0\0", 20);
  Respond("SELECT crafted", {result({{"v", "sql_variant"}}, {{"nvarchar(100):" + record}})});
  const std::string a = Query("SELECT crafted");
  EXPECT_NE(a.find("\"rows\":[[\"<conv_err>\"]]"), std::string::npos) << a;
  EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
}

}  // namespace
