// The grid's statements from edits, its literals and its column lookup: exact texts, refusals
// and call failures, without a server.
#include <gtest/gtest.h>

#include <string>

#include "editgrid/editgrid.h"
#include "test_util.h"

namespace {

// Columns of a type that takes every value as the host wrote it: the statements' shape is what
// these tables check (the literals of each declared type have a table of their own).
eg_column col(const char* name, bool identity = false, bool computed = false,
              const char* type = "sql_variant") {
  eg_column c{};
  sx_copy_text(c.name, sizeof c.name, name);
  sx_copy_text(c.type, sizeof c.type, type);
  c.is_identity = identity;
  c.is_computed = computed;
  c.nullable = true;
  return c;
}

struct Built {
  eg_build_outcome outcome;
  std::string text;  // the statement, the refusal or the call failure's error text
};

Built build_one(const eg_columns& cols, const eg_key& key, const std::string& op_json,
                int n = 1) {
  yyjson_doc* d = yyjson_read(op_json.data(), op_json.size(), YYJSON_READ_NUMBER_AS_RAW);
  EXPECT_NE(d, nullptr) << op_json;
  const eg_target t{&cols, &key, "[db].[dbo].[t]"};
  std::string out;
  char msg[EG_MSG_CAP] = "";
  sx_reset();
  const eg_build_outcome r = eg_build_statement(&t, yyjson_doc_get_root(d), n, &out, msg, sizeof msg);
  yyjson_doc_free(d);
  if (r == EG_BUILT) return {r, out};
  if (r == EG_REFUSED) return {r, msg};
  return {r, sx_err()};
}

struct Case {
  const char* why;
  std::string op;
  eg_build_outcome outcome;
  std::string text;
};

TEST(EditGridStatement, Texts) {
  const eg_columns cols = {col("id"), col("name"), col("qty")};
  const eg_key id = {"id"};
  const Case cases[] = {
      {"values keys fold to the catalogue's spelling",
       R"({"op":"update","values":{"Name":"O'Brien","Qty":3},"pk":{"id":7}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [name] = N'O''Brien', [qty] = 3 WHERE [id] = 7"},
      {"a values key spelled ID matches id",
       R"({"op":"update","values":{"ID":1},"pk":{"id":7}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [id] = 1 WHERE [id] = 7"},
      {"a pk key spelled ID is not the key column id",
       R"({"op":"update","values":{"name":"x"},"pk":{"ID":7}})", EG_CALL_FAILED,
       "missing PK value for 'id'"},
      {"a null key value", R"({"op":"delete","pk":{"id":null}})", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = NULL"},
      {"pk keys that are not key columns are ignored",
       R"({"op":"delete","pk":{"name":"x","id":2}})", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = 2"},
      {"an empty values list", R"({"op":"update","values":{},"pk":{"id":1}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET  WHERE [id] = 1"},
      {"an empty insert", R"({"op":"insert","values":{}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] () VALUES ()"},
      {"Qty and qty both write qty", R"({"op":"insert","values":{"Qty":1,"qty":2}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([qty], [qty]) VALUES (1, 2)"},
      {"integers beyond 64 bits keep the host's digits",
       R"({"op":"insert","values":{"id":9223372036854775808,"qty":123456789012345678901234567890}})",
       EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty]) VALUES (9223372036854775808, "
       "123456789012345678901234567890)"},
      {"64-bit edges", R"({"op":"insert","values":{"id":-9223372036854775808,"qty":18446744073709551615}})",
       EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty]) VALUES (-9223372036854775808, "
       "18446744073709551615)"},
      {"a key value beyond 64 bits",
       R"({"op":"delete","pk":{"id":-99999999999999999999}})", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = -99999999999999999999"},
      {"reals, booleans, null and text",
       R"({"op":"insert","values":{"id":1.5,"name":"caf\u00e9 \"x\"\n","qty":true}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [name], [qty]) VALUES (1.5, N'caf\xC3\xA9 \"x\"\n', 1)"},
      {"a number keeps the host's digits, never a double's",
       R"({"op":"insert","values":{"id":0.1,"qty":false,"name":null}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty], [name]) VALUES (0.1, 0, NULL)"},
      {"the first of repeated keys counts",
       R"({"op":"delete","op":"merge","pk":{"id":1},"pk":{"id":2}})", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = 1"},
      // Refusals, in the order they are tested.
      {"not an object", R"([1])", EG_REFUSED, "operation missing 'op'"},
      {"empty object", R"({})", EG_REFUSED, "operation missing 'op'"},
      {"no op", R"({"pk":{"id":1}})", EG_REFUSED, "operation missing 'op'"},
      {"op not a string", R"({"op":1})", EG_REFUSED, "operation missing 'op'"},
      {"insert without values", R"({"op":"insert","values":[1]})", EG_REFUSED,
       "insert needs 'values' object"},
      {"update: pk is tested first", R"({"op":"update"})", EG_REFUSED,
       "update needs 'pk' object"},
      {"update without values", R"({"op":"update","pk":{"id":1}})", EG_REFUSED,
       "update needs 'values' object"},
      {"delete without pk", R"({"op":"delete","pk":"1"})", EG_REFUSED,
       "delete needs 'pk' object"},
      {"op compared exactly", R"({"op":"Update","pk":{"id":1},"values":{}})", EG_REFUSED,
       "unknown op 'Update' (update|insert|delete)"},
      {"merge", R"({"op":"merge"})", EG_REFUSED, "unknown op 'merge' (update|insert|delete)"},
      // Call failures.
      {"unknown column", R"({"op":"update","values":{"x":1},"pk":{"id":1}})", EG_CALL_FAILED,
       "unknown column 'x'"},
      {"unknown insert column after a bad value",
       R"({"op":"insert","values":{"name":[1],"x":1}})", EG_CALL_FAILED, "unknown column 'x'"},
      {"object value", R"({"op":"insert","values":{"name":{}}})", EG_CALL_FAILED,
       "unsupported value for column 'name'"},
      {"U+0000 inside a string is refused, never cut",
       R"({"op":"update","values":{"name":"ab\u0000cd"},"pk":{"id":1}})", EG_CALL_FAILED,
       "unsupported value for column 'name'"},
      {"a control byte in a string", R"({"op":"insert","values":{"name":"a\u0001"}})",
       EG_CALL_FAILED, "unsupported value for column 'name'"},
      {"a key named with U+0000 is not the column",
       R"({"op":"insert","values":{"name\u0000x":1}})", EG_CALL_FAILED, "unknown column 'name'"},
      {"array key value", R"({"op":"delete","pk":{"id":[1]}})", EG_CALL_FAILED,
       "missing PK value for 'id'"},
      {"a string key value holding U+0000", R"({"op":"delete","pk":{"id":"1\u0000"}})",
       EG_CALL_FAILED, "missing PK value for 'id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, id, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
}

TEST(EditGridStatement, KeysIdentityAndComputedColumns) {
  const eg_columns cols = {col("id", true), col("a"), col("b"), col("total", false, true),
                           col("note"), col("flag")};
  const Case cases[] = {
      {"conditions follow key order, not the order of pk",
       R"({"op":"delete","pk":{"b":2,"a":1}})", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [a] = 1 AND [b] = 2"},
      {"insert skips computed columns and keeps identity",
       R"({"op":"insert","values":{"id":5,"total":1.5,"note":null,"flag":true}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [note], [flag]) VALUES (5, NULL, 1)"},
      {"update skips identity and computed columns",
       R"({"op":"update","values":{"id":5,"total":1,"note":"n"},"pk":{"a":1,"b":2}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [note] = N'n' WHERE [a] = 1 AND [b] = 2"},
      {"only computed columns", R"({"op":"insert","values":{"total":1}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] () VALUES ()"},
      {"every key column is needed", R"({"op":"update","values":{"note":1},"pk":{"a":1}})",
       EG_CALL_FAILED, "missing PK value for 'b'"},
  };
  const eg_key ab = {"a", "b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, ab, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
  // A key of 32 columns: every condition names all of them.
  eg_columns wide;
  eg_key key;
  std::string pk, where;
  for (int i = 32; i >= 1; --i) pk += (pk.empty() ? "" : ",") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  for (int i = 1; i <= 32; ++i) {
    const std::string k = "k" + std::to_string(i);
    wide.push_back(col(k.c_str()));
    key.push_back(k);
    where += (i > 1 ? " AND [" : "[") + k + "] = " + std::to_string(i);
  }
  const Built b = build_one(wide, key, "{\"op\":\"delete\",\"pk\":{" + pk + "}}");
  EXPECT_EQ(b.text, "DELETE FROM [db].[dbo].[t] WHERE " + where);
  // No key at all: never a statement without a condition.
  EXPECT_EQ(build_one(cols, {}, R"({"op":"delete","pk":{}})").outcome, EG_CALL_FAILED);
}

TEST(EditGridStatement, HostileColumnNames) {
  const std::string long_name = repeat("\xE6\xBC\xA2", 128);  // 128 characters, 384 bytes
  const eg_columns cols = {col("id"), col("a]b"), col("]]"), col("it's"), col("c\x01"),
                           col(long_name.c_str()), col("k]")};
  const eg_key key = {"k]"};
  const Case cases[] = {
      {"] and ]] are written twice",
       R"({"op":"update","values":{"a]b":1,"]]":2},"pk":{"k]":3}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [a]]b] = 1, []]]]] = 2 WHERE [k]]] = 3"},
      {"a quote in a name stays inside its brackets", R"({"op":"insert","values":{"IT'S":"'"}})",
       EG_BUILT, "INSERT INTO [db].[dbo].[t] ([it's]) VALUES (N'''')"},
      {"a control byte in a column name", R"({"op":"insert","values":{"c\u0001":1}})",
       EG_CALL_FAILED, "column name 'c\x01' holds a control character"},
      {"the longest name", "{\"op\":\"delete\",\"pk\":{\"k]\":1}}", EG_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [k]]] = 1"},
      {"a 128-character name", "{\"op\":\"insert\",\"values\":{\"" + long_name + "\":1}}",
       EG_BUILT, "INSERT INTO [db].[dbo].[t] ([" + long_name + "]) VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, key, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
}

TEST(EditGridStatement, NameAndnameAreTwoColumns) {
  const eg_columns cols = {col("id"), col("Name"), col("name"), col("Other")};
  const Case cases[] = {
      {"exact Name", R"({"op":"update","values":{"Name":1},"pk":{"id":1}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [Name] = 1 WHERE [id] = 1"},
      {"exact name", R"({"op":"update","values":{"name":1},"pk":{"id":1}})", EG_BUILT,
       "UPDATE [db].[dbo].[t] SET [name] = 1 WHERE [id] = 1"},
      {"NAME matches both when folded", R"({"op":"update","values":{"NAME":1},"pk":{"id":1}})",
       EG_CALL_FAILED,
       "ambiguous column 'NAME' (several columns match when letter case is ignored)"},
      {"a single folded match", R"({"op":"insert","values":{"OTHER":1}})", EG_BUILT,
       "INSERT INTO [db].[dbo].[t] ([Other]) VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, {"id"}, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
  EXPECT_EQ(find_col_i(cols.data(), int(cols.size()), "name", 4), 2);
  EXPECT_EQ(find_col_i(cols.data(), int(cols.size()), "nam", 3), -1);
  EXPECT_EQ(find_col_i(cols.data(), 0, "name", 4), -1);
  EXPECT_EQ(find_col_i(cols.data(), int(cols.size()), nullptr, 0), -1);
  // Only A to Z fold.
  const eg_columns accented = {col("\xC3\xA9t\xC3\xA9")};
  EXPECT_EQ(find_col_i(accented.data(), 1, "\xC3\x89T\xC3\x89", 6), -1);
}

TEST(EditGridStatement, TooManyOperationsAndTooLongStatements) {
  const eg_columns cols = {col("id"), col("a"), col("b"), col("c"), col("d"), col("e"),
                           col("f"), col("g"), col("h"), col("i")};
  const eg_key key = {"id"};
  const std::string op = R"({"op":"delete","pk":{"id":1}})";
  EXPECT_EQ(build_one(cols, key, op, 256).outcome, EG_BUILT);
  const Built b = build_one(cols, key, op, 257);
  EXPECT_EQ(b.outcome, EG_REFUSED);
  EXPECT_EQ(b.text, "too many operations (max 256)");

  // Nine values of 8,000 bytes: more than one statement holds. Refused whole, never cut.
  const std::string v = "\"" + repeat("x", 8000) + "\"";
  std::string values;
  for (const char* c : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    values += std::string(values.empty() ? "" : ",") + "\"" + c + "\":" + v;
  }
  const Built big = build_one(cols, key, "{\"op\":\"insert\",\"values\":{" + values + "}}", 4);
  EXPECT_EQ(big.outcome, EG_REFUSED);
  EXPECT_EQ(big.text, "statement 4 is longer than 65536 bytes");
}

TEST(EditGridLiteral, Values) {
  struct {
    const char* json;  // a one-element array holding the value
    int rc;
    std::string literal;
  } cases[] = {
      {"[null]", 0, "NULL"},
      {"[true]", 0, "1"},
      {"[false]", 0, "0"},
      {"[0]", 0, "0"},
      {"[-42]", 0, "-42"},
      {"[9223372036854775807]", 0, "9223372036854775807"},
      {"[9223372036854775808]", 0, "9223372036854775808"},
      {"[-9223372036854775809]", 0, "-9223372036854775809"},
      {"[123456789012345678901234567890]", 0, "123456789012345678901234567890"},
      {"[1.5]", 0, "1.5"},
      {"[-2.5e-7]", 0, "-2.4999999999999999e-07"},
      {"[1e300]", 0, "1.0000000000000001e+300"},
      {"[\"\"]", 0, "N''"},
      {"[\"O'Brien\"]", 0, "N'O''Brien'"},
      {"[\"tab\\tline\\ncr\\r\"]", 0, "N'tab\tline\ncr\r'"},
      {"[\"a\\u0000b\"]", -1, ""},
      {"[\"\\u001f\"]", -1, ""},
      {"[[]]", -1, ""},
      {"[{}]", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    yyjson_doc* d = yyjson_read(c.json, strlen(c.json), YYJSON_READ_BIGNUM_AS_RAW);
    ASSERT_NE(d, nullptr);
    char out[EG_LITERAL_CAP];
    EXPECT_EQ(lit_from_json(yyjson_arr_get_first(yyjson_doc_get_root(d)), out, sizeof out), c.rc);
    // A value that cannot be written leaves the empty text, not "N'" and a part of it.
    EXPECT_EQ(std::string(out), c.literal);
    yyjson_doc_free(d);
  }
  char out[EG_LITERAL_CAP];
  EXPECT_EQ(lit_from_json(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "NULL");

  // The longest string that fits is written whole; one more byte is refused, not cut.
  for (size_t n : {size_t(EG_LITERAL_CAP - 4), size_t(EG_LITERAL_CAP - 3)}) {
    const std::string json = "[\"" + repeat("x", n) + "\"]";
    yyjson_doc* d = yyjson_read(json.data(), json.size(), 0);
    const int rc = lit_from_json(yyjson_arr_get_first(yyjson_doc_get_root(d)), out, sizeof out);
    EXPECT_EQ(rc, n == size_t(EG_LITERAL_CAP - 4) ? 0 : -1) << n;
    EXPECT_EQ(std::string(out), rc == 0 ? "N'" + repeat("x", n) + "'" : "");
    yyjson_doc_free(d);
  }
}

}  // namespace
