// Every column type through db-lib: its type code, nullable flag and dbconvert text.
#include <gtest/gtest.h>

#include "dblib_client.h"
#include "test_server.h"

using namespace ztest;

namespace {

// One column of the wide result: the declared type, the value given to the server, and what db-lib
// must make of it.
struct TypeCase {
  const char* type;
  const char* value;
  // Several types share a code: the char family arrives as SYBCHAR, and text, ntext and xml as
  // SYBTEXT. The code alone therefore does not identify the declared type.
  int code;            // dbcoltype
  const char* text;    // dbconvert to SYBCHAR (hex for the byte types)
};

// Many values sit at the limit of their type, such as the lowest int and the highest money. Others
// show a change on the way: char(5) pads "ab" to five characters, binary(4) fills 0x01AB up to
// 0x01AB0000, and smalldatetime rounds 10:30:40 up to 10:31.
const TypeCase kCases[] = {
    {"tinyint", "255", SYBINT1, "255"},
    {"smallint", "-32768", SYBINT2, "-32768"},
    {"int", "-2147483648", SYBINT4, "-2147483648"},
    {"bigint", "9223372036854775807", SYBINT8, "9223372036854775807"},
    {"bit", "1", SYBBIT, "1"},
    {"real", "3.5", SYBREAL, "3.5"},
    {"float", "-2.25", SYBFLT8, "-2.25"},
    {"smallmoney", "-214748.3648", SYBMONEY4, "-214748.3648"},
    {"money", "922337203685477.5807", SYBMONEY, "922337203685477.5807"},
    {"smalldatetime", "2024-01-15 10:30:40", SYBDATETIME4, "Jan 15 2024 10:31:00:000AM"},
    {"datetime", "2024-01-15 22:30:00.500", SYBDATETIME, "Jan 15 2024 10:30:00:500PM"},
    {"decimal(10,2)", "-12345678.90", SYBDECIMAL, "-12345678.90"},
    {"numeric(38,10)", "1234567890123456789012345678.0123456789", SYBNUMERIC,
     "1234567890123456789012345678.0123456789"},
    {"char(5)", "ab", SYBCHAR, "ab   "},
    {"varchar(20)", "Grüße", SYBCHAR, "Grüße"},
    {"nchar(3)", "Zß", SYBCHAR, "Zß "},
    {"nvarchar(50)", "Zoë 日本", SYBCHAR, "Zoë 日本"},
    {"varchar(max)", "long text", SYBCHAR, "long text"},
    {"nvarchar(max)", "długi", SYBCHAR, "długi"},
    {"varbinary(max)", "0x01AB", SYBBINARY, "0x01AB"},
    {"binary(4)", "0x01AB", SYBBINARY, "0x01AB0000"},
    {"varbinary(10)", "0x00FF10", SYBBINARY, "0x00FF10"},
    {"text", "old text", SYBTEXT, "old text"},
    {"ntext", "старый", SYBTEXT, "старый"},
    {"image", "0xCAFE", SYBIMAGE, "0xCAFE"},
    {"uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF", 36 /* uniqueidentifier */,
     "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
    {"date", "2024-01-15", SYBMSDATE, "Jan 15 2024 12:00:00:AM"},
    {"time(7)", "10:30:00.1234567", SYBMSTIME, "Jan  1 1900 10:30:00:1234567AM"},
    {"datetime2(3)", "2024-01-15 10:30:00.123", SYBMSDATETIME2,
     "Jan 15 2024 10:30:00:123AM"},
    // db-lib shows the local time of a datetimeoffset without its offset.
    {"datetimeoffset(7)", "2024-01-15 10:30:00.1234567 +02:00", SYBMSDATETIMEOFFSET,
     "Jan 15 2024 10:30:00:1234567AM"},
    {"xml", "<a>1</a>", SYBTEXT, "<a>1</a>"},
};

// The parameter says whether all columns are declared nullable. The same table is run both ways
// because TDS encodes the two forms differently for many types.
class TypesTest : public ::testing::TestWithParam<bool> {};

TEST_P(TypesTest, EveryTypeAndNull) {
  const bool nullable = GetParam();
  zts::ResultSet rs;
  std::vector<zts::Cell> values, nulls;
  for (const auto& c : kCases) {
    // The type text serves as the column's name too, so the name check below also proves that the
    // columns kept their order.
    rs.columns.push_back({c.type, c.type, nullable});
    values.emplace_back(c.value);
    nulls.emplace_back(std::nullopt);
  }
  rs.rows = {values};
  // A row of nulls is added only when the columns allow it, so the expected row count is 2 or 1.
  if (nullable) rs.rows.push_back(nulls);
  zts::Scenario sc;
  sc.responders.push_back({"SELECT types", false, {zts::Item::Result(rs)}});
  zts::Server server(sc);
  uint16_t port = server.Start();
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  Batch b = run(db, "SELECT types");
  // The session is closed before the assertions, so a failing one cannot leave it open. The batch
  // is still read afterwards and so must not depend on the session.
  dbclose(db);
  ASSERT_EQ(b.results.size(), 1u);
  const Result& r = b.results[0];
  ASSERT_EQ(r.rows.size(), nullable ? 2u : 1u);
  // Column i of the result belongs to kCases[i], because the columns were built in table order.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(r.names[i], c.type);
    EXPECT_EQ(r.types[i], c.code) << c.type;
    EXPECT_EQ(r.nullable[i], nullable) << c.type;
    EXPECT_EQ(r.rows[0][i], c.text) << c.type;
    if (nullable) {
      EXPECT_EQ(r.rows[1][i], std::nullopt) << c.type;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(NotNullAndNullable, TypesTest, ::testing::Bool());

}  // namespace

namespace {

// Rounding and ranges the server applies while encoding a cell; nullptr: the cell is refused.
struct EdgeCase {
  const char* type;
  const char* value;
  // The text db-lib shows for the encoded cell, or nullptr where an error message is expected in
  // place of a row.
  const char* text;
};

const EdgeCase kEdges[] = {
    {"decimal(10,2)", "12.345", "12.35"},
    {"decimal(10,2)", "-0.001", "0.00"},
    {"decimal(5,0)", "99999", "99999"},
    {"decimal(5,0)", "100000", nullptr},
    {"numeric(3,1)", "abc", nullptr},
    {"tinyint", "256", nullptr},
    {"tinyint", "-1", nullptr},
    {"int", "2147483648", nullptr},
    {"bit", "2", nullptr},
    {"bit", "true", "1"},
    {"money", "-0.5", "-0.5000"},
    {"datetime", "2024-12-31 23:59:59.999", "Jan  1 2025 12:00:00:000AM"},
    {"datetime", "1753-01-01", "Jan  1 1753 12:00:00:000AM"},
    {"smalldatetime", "2024-02-29 23:59:30", "Mar  1 2024 12:00:00:000AM"},
    {"datetimeoffset(0)", "2024-01-01 00:30:00 +02:00", "Jan  1 2024 12:30:00:AM"},
    {"smalldatetime", "2024-02-29 23:59:29.997", "Feb 29 2024 11:59:00:000PM"},
    {"date", "2024-13-01", nullptr},
    {"uniqueidentifier", "not-a-guid", nullptr},
    {"varbinary(4)", "0x123", nullptr},
    {"varchar(3)", "abcdef", "abc"},
    {"nvarchar(2)", "日本語", "日本"},
    {"varchar(10)", "€ and ☃", "€ and ?"},
    {"float", "1e308", "1e+308"},
    // Digits beyond the scale round half up, into the next second, day or midnight.
    {"time(3)", "10:30:00.1234", "Jan  1 1900 10:30:00:123AM"},
    {"time(3)", "10:30:00.1235", "Jan  1 1900 10:30:00:124AM"},
    {"time(0)", "23:59:59.5", "Jan  1 1900 12:00:00:AM"},
    {"datetime2(0)", "2023-12-31 23:59:59.5", "Jan  1 2024 12:00:00:AM"},
    {"datetimeoffset(2)", "2024-01-15 10:30:00.125 +02:00", "Jan 15 2024 10:30:00:13AM"},
};

TEST(TypeEdges, RoundingRangesAndRefusals) {
  zts::Scenario sc;
  for (size_t i = 0; i < std::size(kEdges); ++i) {
    zts::ResultSet rs;
    rs.columns = {{"v", kEdges[i].type, true}};
    rs.rows = {{std::string(kEdges[i].value)}};
    // "SELECT 1" is registered before "SELECT 10", so the test relies on the whole batch text
    // being compared. Matching by prefix would answer the later batch with the earlier value.
    sc.responders.push_back({"SELECT " + std::to_string(i), false, {zts::Item::Result(rs)}});
  }
  zts::Server server(sc);
  uint16_t port = server.Start();
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // All cases share one session, so each case that follows a refusal also shows that the refusal
  // left the session usable.
  for (size_t i = 0; i < std::size(kEdges); ++i) {
    const auto& c = kEdges[i];
    // A refusal must produce exactly one message, so those of the previous round are removed
    // first.
    thread_messages().clear();
    Batch b = run(db, "SELECT " + std::to_string(i));
    if (c.text) {
      ASSERT_EQ(b.results.size(), 1u) << c.type << " " << c.value;
      ASSERT_EQ(b.results[0].rows.size(), 1u) << c.type << " " << c.value;
      EXPECT_EQ(b.results[0].rows[0][0], c.text) << c.type << " " << c.value;
    } else {
      ASSERT_EQ(thread_messages().size(), 1u) << c.type << " " << c.value;
      EXPECT_EQ(thread_messages()[0].number, 50000);
      // The message has to quote the refused value, so that someone writing a scenario can find
      // the cell at fault.
      EXPECT_NE(thread_messages()[0].text.find(c.value), std::string::npos)
          << thread_messages()[0].text;
    }
  }
  dbclose(db);
}

}  // namespace
