// The grid's statements from edits, its literals and its column lookup: exact texts, refusals
// and call failures, without a server.
#include <gtest/gtest.h>

#include <string>

#include "editgrid/editgrid.h"
#include "test_util.h"

namespace {

// Columns of a type that takes every value as the host wrote it: the statements' shape is what
// these tables check (the literals of each declared type have a table of their own).
zk_grid_column col(const char* name, bool identity = false, bool computed = false,
                   const char* type = "sql_variant") {
  // Value-initialised, so a field that is not set below is zero instead of whatever the stack
  // held.
  zk_grid_column c{};
  // The size is that of the destination array. The longest name used in these tests, 384 bytes in
  // HostileColumnNames, has to fit whole, or a lookup by its full text would miss the column.
  zk_copy_text(c.name, sizeof c.name, name);
  zk_copy_text(c.type, sizeof c.type, type);
  c.is_identity = identity;
  c.is_computed = computed;
  c.nullable = true;
  return c;
}

// A test compares both members, because the text alone does not say how the builder stopped: a
// refusal is written to the caller's message buffer, a call failure to the recorded error text,
// and build_one puts either one here.
struct Built {
  zk_grid_build_outcome outcome;
  std::string text;  // the statement, the refusal or the call failure's error text
};

// Parses op_json, runs the builder on it once and folds its three ways of answering into one
// Built. n is the operation's number: the builder holds it against the limit of 256 and prints it
// when a statement is too long, so tests that look at neither leave it at 1.
Built build_one(const zk_grid_columns& cols, const zk_grid_key& key, const std::string& op_json,
                int n = 1) {
  // With this flag yyjson hands over numbers as their source text. Without it 0.1 would arrive as
  // a double and 123456789012345678901234567890 could not keep its digits, and the rows that
  // expect the host's digits would fail.
  yyjson_doc* d = yyjson_read(op_json.data(), op_json.size(), YYJSON_READ_NUMBER_AS_RAW);
  // An ASSERT cannot be used in a function that returns a value. After a parse failure the run
  // goes on with a null document, which yyjson's root and free calls accept, and the printed
  // op_json shows the row with the mistake.
  EXPECT_NE(d, nullptr) << op_json;
  // The target holds addresses, not copies, so cols and key must outlive the call; a temporary key
  // such as {"id"} in a caller's argument list lives just long enough. The table name is given
  // with its brackets, and the expected statements repeat it unchanged.
  const zk_grid_target t{&cols, &key, "[db].[dbo].[t]"};
  std::string out;
  // Starts as the empty text, so a refusal that wrote no message would show up as "" in the
  // comparison.
  char msg[ZK_GRID_MSG_CAP] = "";
  // Clears the recorded error before the builder runs. Otherwise a call failure that recorded
  // nothing could pass with the text of an earlier row.
  zk_reset();
  const zk_grid_build_outcome r = zk_grid_build_statement(&t, yyjson_doc_get_root(d), n, &out, msg, sizeof msg);
  // The document can go before the result is read: the statement is in out, a refusal in msg and a
  // call failure in the recorded error text.
  yyjson_doc_free(d);
  if (r == ZK_GRID_BUILT) return {r, out};
  if (r == ZK_GRID_REFUSED) return {r, msg};
  return {r, zk_err()};
}

// One row of a table: the operation as the host sends it and the whole text expected back. Texts
// are compared in full, so a changed blank, comma or column order in a statement fails the row.
struct Case {
  const char* why;
  std::string op;
  zk_grid_build_outcome outcome;
  std::string text;
};

// The rows also fix the order of the checks. For an update a missing pk is reported before missing
// values, and in an insert the column names are resolved before the values are written: with
// "name":[1] followed by the unknown "x":1, the error is about x although the bad value comes
// first.
TEST(EditGridStatement, Texts) {
  // The names are in lower case, so a values key such as Name or Qty can match only by folding,
  // and the statement shows whether the column's own spelling was written.
  const zk_grid_columns cols = {col("id"), col("name"), col("qty")};
  const zk_grid_key id = {"id"};
  const Case cases[] = {
      {"values keys fold to the catalogue's spelling",
       R"({"op":"update","values":{"Name":"O'Brien","Qty":3},"pk":{"id":7}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [name] = N'O''Brien', [qty] = 3 WHERE [id] = 7"},
      {"a values key spelled ID matches id",
       R"({"op":"update","values":{"ID":1},"pk":{"id":7}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [id] = 1 WHERE [id] = 7"},
      {"a pk key spelled ID is not the key column id",
       R"({"op":"update","values":{"name":"x"},"pk":{"ID":7}})", ZK_GRID_CALL_FAILED,
       "missing PK value for 'id'"},
      {"a null key value", R"({"op":"delete","pk":{"id":null}})", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = NULL"},
      {"pk keys that are not key columns are ignored",
       R"({"op":"delete","pk":{"name":"x","id":2}})", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = 2"},
      {"an empty values list", R"({"op":"update","values":{},"pk":{"id":1}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET  WHERE [id] = 1"},
      {"an empty insert", R"({"op":"insert","values":{}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] () VALUES ()"},
      {"Qty and qty both write qty", R"({"op":"insert","values":{"Qty":1,"qty":2}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([qty], [qty]) VALUES (1, 2)"},
      {"integers beyond 64 bits keep the host's digits",
       R"({"op":"insert","values":{"id":9223372036854775808,"qty":123456789012345678901234567890}})",
       ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty]) VALUES (9223372036854775808, "
       "123456789012345678901234567890)"},
      {"64-bit edges", R"({"op":"insert","values":{"id":-9223372036854775808,"qty":18446744073709551615}})",
       ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty]) VALUES (-9223372036854775808, "
       "18446744073709551615)"},
      {"a key value beyond 64 bits",
       R"({"op":"delete","pk":{"id":-99999999999999999999}})", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = -99999999999999999999"},
      {"reals, booleans, null and text",
       R"({"op":"insert","values":{"id":1.5,"name":"caf\u00e9 \"x\"\n","qty":true}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [name], [qty]) VALUES (1.5, N'caf\xC3\xA9 \"x\"\n', 1)"},
      {"a number keeps the host's digits, never a double's",
       R"({"op":"insert","values":{"id":0.1,"qty":false,"name":null}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [qty], [name]) VALUES (0.1, 0, NULL)"},
      {"the first of repeated keys counts",
       R"({"op":"delete","op":"merge","pk":{"id":1},"pk":{"id":2}})", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [id] = 1"},
      // Refusals, in the order they are tested.
      {"not an object", R"([1])", ZK_GRID_REFUSED, "operation missing 'op'"},
      {"empty object", R"({})", ZK_GRID_REFUSED, "operation missing 'op'"},
      {"no op", R"({"pk":{"id":1}})", ZK_GRID_REFUSED, "operation missing 'op'"},
      {"op not a string", R"({"op":1})", ZK_GRID_REFUSED, "operation missing 'op'"},
      {"insert without values", R"({"op":"insert","values":[1]})", ZK_GRID_REFUSED,
       "insert needs 'values' object"},
      {"update: pk is tested first", R"({"op":"update"})", ZK_GRID_REFUSED,
       "update needs 'pk' object"},
      {"update without values", R"({"op":"update","pk":{"id":1}})", ZK_GRID_REFUSED,
       "update needs 'values' object"},
      {"delete without pk", R"({"op":"delete","pk":"1"})", ZK_GRID_REFUSED,
       "delete needs 'pk' object"},
      {"op compared exactly", R"({"op":"Update","pk":{"id":1},"values":{}})", ZK_GRID_REFUSED,
       "unknown op 'Update' (update|insert|delete)"},
      {"merge", R"({"op":"merge"})", ZK_GRID_REFUSED, "unknown op 'merge' (update|insert|delete)"},
      // Call failures.
      {"unknown column", R"({"op":"update","values":{"x":1},"pk":{"id":1}})", ZK_GRID_CALL_FAILED,
       "unknown column 'x'"},
      {"unknown insert column after a bad value",
       R"({"op":"insert","values":{"name":[1],"x":1}})", ZK_GRID_CALL_FAILED, "unknown column 'x'"},
      {"object value", R"({"op":"insert","values":{"name":{}}})", ZK_GRID_CALL_FAILED,
       "unsupported value for column 'name'"},
      {"U+0000 inside a string is refused, never cut",
       R"({"op":"update","values":{"name":"ab\u0000cd"},"pk":{"id":1}})", ZK_GRID_CALL_FAILED,
       "unsupported value for column 'name'"},
      {"a control byte in a string", R"({"op":"insert","values":{"name":"a\u0001"}})",
       ZK_GRID_CALL_FAILED, "unsupported value for column 'name'"},
      {"a key named with U+0000 is not the column",
       R"({"op":"insert","values":{"name\u0000x":1}})", ZK_GRID_CALL_FAILED, "unknown column 'name'"},
      {"array key value", R"({"op":"delete","pk":{"id":[1]}})", ZK_GRID_CALL_FAILED,
       "missing PK value for 'id'"},
      {"a string key value holding U+0000", R"({"op":"delete","pk":{"id":"1\u0000"}})",
       ZK_GRID_CALL_FAILED, "missing PK value for 'id'"},
  };
  // Rows do not depend on one another, since build_one clears the error text first; they can be
  // added or moved freely.
  for (const auto& c : cases) {
    // Adds the row's description to a failure message, which would otherwise give the same source
    // position for any row of the table.
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, id, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
}

// Checks which columns get into a statement and in what order. Identity columns are left out of an
// update's SET list but kept in an insert, computed columns are left out of both, and a key column
// without a value stops the statement.
TEST(EditGridStatement, KeysIdentityAndComputedColumns) {
  // id is the identity column but not part of the key, which is a and b below. That keeps the two
  // roles apart: an id dropped from SET was dropped for being an identity, not for being a key.
  const zk_grid_columns cols = {col("id", true), col("a"), col("b"), col("total", false, true),
                                col("note"), col("flag")};
  const Case cases[] = {
      {"conditions follow key order, not the order of pk",
       R"({"op":"delete","pk":{"b":2,"a":1}})", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [a] = 1 AND [b] = 2"},
      {"insert skips computed columns and keeps identity",
       R"({"op":"insert","values":{"id":5,"total":1.5,"note":null,"flag":true}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([id], [note], [flag]) VALUES (5, NULL, 1)"},
      {"update skips identity and computed columns",
       R"({"op":"update","values":{"id":5,"total":1,"note":"n"},"pk":{"a":1,"b":2}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [note] = N'n' WHERE [a] = 1 AND [b] = 2"},
      {"only computed columns", R"({"op":"insert","values":{"total":1}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] () VALUES ()"},
      {"every key column is needed", R"({"op":"update","values":{"note":1},"pk":{"a":1}})",
       ZK_GRID_CALL_FAILED, "missing PK value for 'b'"},
  };
  // The order of this list sets the order of the conditions. The first row sends b before a and
  // still expects [a] = 1 AND [b] = 2.
  const zk_grid_key ab = {"a", "b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, ab, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
  // A key of 32 columns: every condition names all of them.
  zk_grid_columns wide;
  zk_grid_key key;
  std::string pk, where;
  // Written from k32 down to k1, the reverse of the key, so a builder that followed the host's
  // order would give a different text. The pk starts "k32":32,"k31":31 while the expected
  // condition starts [k1] = 1 AND [k2] = 2.
  for (int i = 32; i >= 1; --i) pk += (pk.empty() ? "" : ",") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  for (int i = 1; i <= 32; ++i) {
    const std::string k = "k" + std::to_string(i);
    // k is gone after this pass of the loop; col copies the characters into the column's own
    // array, so the pointer need not last.
    wide.push_back(col(k.c_str()));
    key.push_back(k);
    where += (i > 1 ? " AND [" : "[") + k + "] = " + std::to_string(i);
  }
  const Built b = build_one(wide, key, "{\"op\":\"delete\",\"pk\":{" + pk + "}}");
  EXPECT_EQ(b.text, "DELETE FROM [db].[dbo].[t] WHERE " + where);
  // No key at all: never a statement without a condition.
  EXPECT_EQ(build_one(cols, {}, R"({"op":"delete","pk":{}})").outcome, ZK_GRID_CALL_FAILED);
}

// Names reach a statement inside brackets, where a closing bracket must be doubled: k] becomes
// [k]]], and ]] becomes an opening bracket, four closing ones for the name and one more that ends
// it. A single quote needs no doubling there, though it does inside a value: the text ' is written
// N''''.
TEST(EditGridStatement, HostileColumnNames) {
  // Three bytes to a character, so the name tells a limit counted in characters from one counted
  // in bytes.
  const std::string long_name = repeat("\xE6\xBC\xA2", 128);  // 128 characters, 384 bytes
  // The column named with byte 0x01 is found by its key; it is the writing of its name that fails,
  // which is why the expected error speaks of a control character and not of an unknown column.
  const zk_grid_columns cols = {col("id"), col("a]b"), col("]]"), col("it's"), col("c\x01"),
                                col(long_name.c_str()), col("k]")};
  const zk_grid_key key = {"k]"};
  const Case cases[] = {
      {"] and ]] are written twice",
       R"({"op":"update","values":{"a]b":1,"]]":2},"pk":{"k]":3}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [a]]b] = 1, []]]]] = 2 WHERE [k]]] = 3"},
      {"a quote in a name stays inside its brackets", R"({"op":"insert","values":{"IT'S":"'"}})",
       ZK_GRID_BUILT, "INSERT INTO [db].[dbo].[t] ([it's]) VALUES (N'''')"},
      {"a control byte in a column name", R"({"op":"insert","values":{"c\u0001":1}})",
       ZK_GRID_CALL_FAILED, "column name 'c\x01' holds a control character"},
      {"the longest name", "{\"op\":\"delete\",\"pk\":{\"k]\":1}}", ZK_GRID_BUILT,
       "DELETE FROM [db].[dbo].[t] WHERE [k]]] = 1"},
      {"a 128-character name", "{\"op\":\"insert\",\"values\":{\"" + long_name + "\":1}}",
       ZK_GRID_BUILT, "INSERT INTO [db].[dbo].[t] ([" + long_name + "]) VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, key, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
}

// Names that differ only in case can both exist in a table. An exact match wins, folding is the
// second choice, and a folded name that fits several columns is an error rather than a pick of the
// first: NAME fits Name and name, while OTHER fits Other alone.
TEST(EditGridStatement, NameAndnameAreTwoColumns) {
  const zk_grid_columns cols = {col("id"), col("Name"), col("name"), col("Other")};
  const Case cases[] = {
      {"exact Name", R"({"op":"update","values":{"Name":1},"pk":{"id":1}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [Name] = 1 WHERE [id] = 1"},
      {"exact name", R"({"op":"update","values":{"name":1},"pk":{"id":1}})", ZK_GRID_BUILT,
       "UPDATE [db].[dbo].[t] SET [name] = 1 WHERE [id] = 1"},
      {"NAME matches both when folded", R"({"op":"update","values":{"NAME":1},"pk":{"id":1}})",
       ZK_GRID_CALL_FAILED,
       "ambiguous column 'NAME' (several columns match when letter case is ignored)"},
      {"a single folded match", R"({"op":"insert","values":{"OTHER":1}})", ZK_GRID_BUILT,
       "INSERT INTO [db].[dbo].[t] ([Other]) VALUES (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Built b = build_one(cols, {"id"}, c.op);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(b.text, c.text);
  }
  // Name at index 1 would match when folded, but the exact name at index 2 is the answer, so the
  // search may not stop at the first folded match.
  EXPECT_EQ(zk_grid_find_column(cols.data(), int(cols.size()), "name", 4), 2);
  // The length is passed separately and the whole name must agree; a prefix of name is no match.
  EXPECT_EQ(zk_grid_find_column(cols.data(), int(cols.size()), "nam", 3), -1);
  // With a count of 0 there is nothing to search, and the answer is -1 although the pointer is
  // good.
  EXPECT_EQ(zk_grid_find_column(cols.data(), 0, "name", 4), -1);
  // A null name with length 0 is answered like an unknown one.
  EXPECT_EQ(zk_grid_find_column(cols.data(), int(cols.size()), nullptr, 0), -1);
  // Only A to Z fold.
  const zk_grid_columns accented = {col("\xC3\xA9t\xC3\xA9")};
  EXPECT_EQ(zk_grid_find_column(accented.data(), 1, "\xC3\x89T\xC3\x89", 6), -1);
}

TEST(EditGridStatement, TooManyOperationsAndTooLongStatements) {
  // One key column and nine others, to carry the nine long values below.
  const zk_grid_columns cols = {col("id"), col("a"), col("b"), col("c"), col("d"), col("e"),
                                col("f"), col("g"), col("h"), col("i")};
  const zk_grid_key key = {"id"};
  const std::string op = R"({"op":"delete","pk":{"id":1}})";
  // The limit is inclusive: 256 is the last number accepted and 257 the first refused. The
  // operation is the same short delete both times, so its number alone makes the difference.
  EXPECT_EQ(build_one(cols, key, op, 256).outcome, ZK_GRID_BUILT);
  const Built b = build_one(cols, key, op, 257);
  EXPECT_EQ(b.outcome, ZK_GRID_REFUSED);
  EXPECT_EQ(b.text, "too many operations (max 256)");

  // Nine values of 8,000 bytes: more than one statement holds. Refused whole, never cut.
  const std::string v = "\"" + repeat("x", 8000) + "\"";
  std::string values;
  // Nine times 8,000 is 72,000 bytes of text before any names or quotes, past the 65,536 bytes a
  // statement may have; eight values, 64,000 bytes, would still leave room.
  for (const char* c : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    values += std::string(values.empty() ? "" : ",") + "\"" + c + "\":" + v;
  }
  // The 4 is there to come back in the message, which shows that the refusal names the operation
  // it was given and not a fixed 1.
  const Built big = build_one(cols, key, "{\"op\":\"insert\",\"values\":{" + values + "}}", 4);
  EXPECT_EQ(big.outcome, ZK_GRID_REFUSED);
  EXPECT_EQ(big.text, "statement 4 is longer than 65536 bytes");
}

// Literals written without regard to a column type. Strings get the N prefix and doubled quotes,
// tab, line feed and carriage return pass through as they are, and other control characters,
// arrays and objects are refused with -1.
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
    // Unlike build_one, this flag keeps as text just the numbers that fit no 64-bit integer or
    // finite double. The rest arrive parsed, so a real is written from its double with 17
    // significant digits: -2.5e-7 comes out as -2.4999999999999999e-07, while -9223372036854775809
    // keeps its digits.
    yyjson_doc* d = yyjson_read(c.json, strlen(c.json), YYJSON_READ_BIGNUM_AS_RAW);
    // Without a document the row has nothing to check, so the test stops here.
    ASSERT_NE(d, nullptr);
    char out[ZK_GRID_LITERAL_CAP];
    EXPECT_EQ(
        zk_grid_literal_from_json(yyjson_arr_get_first(yyjson_doc_get_root(d)), out, sizeof out),
        c.rc);
    // A value that cannot be written leaves the empty text, not "N'" and a part of it.
    EXPECT_EQ(std::string(out), c.literal);
    // Freed last, because the value passed to the writer belongs to the document.
    yyjson_doc_free(d);
  }
  char out[ZK_GRID_LITERAL_CAP];
  // A null pointer, which is what yyjson returns for a member that is not there, counts as JSON
  // null and succeeds.
  EXPECT_EQ(zk_grid_literal_from_json(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "NULL");

  // The longest string that fits is written whole; one more byte is refused, not cut.
  for (size_t n : {size_t(ZK_GRID_LITERAL_CAP - 4), size_t(ZK_GRID_LITERAL_CAP - 3)}) {
    // The literal adds four bytes to the text: N, two quotes and the terminating zero. With n at
    // the capacity less 4 the buffer is filled to its last byte; with one more the terminator has
    // no place.
    const std::string json = "[\"" + repeat("x", n) + "\"]";
    yyjson_doc* d = yyjson_read(json.data(), json.size(), 0);
    const int rc =
        zk_grid_literal_from_json(yyjson_arr_get_first(yyjson_doc_get_root(d)), out, sizeof out);
    EXPECT_EQ(rc, n == size_t(ZK_GRID_LITERAL_CAP - 4) ? 0 : -1) << n;
    // A refused text leaves the empty string, even though out still held a full literal from the
    // pass before.
    EXPECT_EQ(std::string(out), rc == 0 ? "N'" + repeat("x", n) + "'" : "");
    yyjson_doc_free(d);
  }
}

}  // namespace

namespace {

// One value for one declared type. json is a complete JSON value, so a text carries its own
// quotes: "\"42\"" is the string 42 and "42" the number, and for an int column both give the
// literal 42.
struct TypedCase {
  const char* type;     // the catalogue's column type
  const char* json;     // the value, as the host writes it in ops_json
  int rc;               // zk_grid_literal_for_column: 0, -1 (cannot be written), -2 (does not fit)
  const char* literal;  // when 0
};

// Every value as the grid load answers it comes back as a literal of exactly that value; what
// the column cannot hold is refused.
const TypedCase kTyped[] = {
    // Integers: digits as written, within the type's range, no fraction.
    {"int", "2147483647", 0, "2147483647"},
    {"int", "-2147483648", 0, "-2147483648"},
    {"int", "2147483648", -2, ""},
    {"int", "1.5", -2, ""},
    {"int", "1.0", 0, "1"},
    {"decimal(12,2)", "25000.000e-1", 0, "2500.00"},
    {"int", "5e2", 0, "500"},
    {"int", "\"42\"", 0, "42"},
    {"int", "\"4x\"", -2, ""},
    {"tinyint", "-1", -2, ""},
    {"tinyint", "255", 0, "255"},
    {"bigint", "-9223372036854775808", 0, "-9223372036854775808"},
    {"bigint", "9223372036854775808", -2, ""},
    {"smallint", "true", 0, "1"},
    {"int", "null", 0, "NULL"},
    // Exact numbers: the host's digits, never a double; the scale and precision hold.
    {"decimal(38,20)", "1.00000000000000000001", 0, "1.00000000000000000001"},
    {"decimal(12,2)", "25000.00", 0, "25000.00"},
    {"decimal(12,2)", "0.1", 0, "0.1"},
    {"decimal(12,2)", "1.005", -2, ""},
    {"decimal(12,2)", "1.500", 0, "1.50"},
    {"decimal(12,2)", "1234567890.12", 0, "1234567890.12"},
    {"decimal(12,2)", "12345678901.1", -2, ""},
    {"decimal(12,2)", "-0.01", 0, "-0.01"},
    {"decimal(12,2)", "1.5e3", 0, "1500"},
    {"decimal(12,2)", "\"-12.50\"", 0, "-12.50"},
    {"numeric(38,38)", "0.12345678901234567890123456789012345678", 0,
     "0.12345678901234567890123456789012345678"},
    {"numeric(38,0)", "99999999999999999999999999999999999999", 0,
     "99999999999999999999999999999999999999"},
    {"numeric(38,0)", "100000000000000000000000000000000000000", -2, ""},
    {"money", "-922337203685477.5808", 0, "-922337203685477.5808"},
    {"money", "922337203685477.5808", -2, ""},
    {"money", "12.3400", 0, "12.3400"},
    {"money", "0.00001", -2, ""},
    {"smallmoney", "214748.3647", 0, "214748.3647"},
    {"smallmoney", "214748.3648", -2, ""},
    // Approximate numbers: the host's digits as a float literal.
    {"float", "0.1", 0, "0.1E0"},
    {"float", "1.7976931348623157e308", 0, "1.7976931348623157e308"},
    {"float", "1e999", -2, ""},
    {"real", "3.5e38", -2, ""},
    {"real", "\"2.25\"", 0, "2.25E0"},
    {"bit", "true", 0, "1"},
    {"bit", "\"false\"", 0, "0"},
    {"bit", "1", 0, "1"},
    {"bit", "2", -2, ""},
    // Dates and times: ISO 8601 literals every login language reads alike (the T form for
    // datetime and smalldatetime), from the load's ISO texts or db-lib's own.
    {"date", "\"2024-01-05\"", 0, "N'2024-01-05'"},
    {"date", "\"0001-01-01\"", 0, "N'0001-01-01'"},
    {"date", "\"2023-02-29\"", -2, ""},
    {"date", "\"2024-02-29\"", 0, "N'2024-02-29'"},
    {"date", "\"2024-01-05T10:00:00\"", -2, ""},
    {"date", "\"Jan  5 2024 12:00:00:AM\"", 0, "N'2024-01-05'"},
    {"date", "\"Jan  1 1 12:00:00:AM\"", 0, "N'0001-01-01'"},
    {"time(0)", "\"13:45:01\"", 0, "N'13:45:01'"},
    {"time(0)", "\"13:45:01.5\"", -2, ""},
    {"time(7)", "\"23:59:59.9999999\"", 0, "N'23:59:59.9999999'"},
    {"time(3)", "\"Jan  1 1900  1:45:01:123PM\"", 0, "N'13:45:01.123'"},
    {"time(7)", "\"24:00:00\"", -2, ""},
    {"datetime", "\"2023-01-09T08:15:00.003\"", 0, "N'2023-01-09T08:15:00.003'"},
    {"datetime", "\"2023-01-09 08:15:00.003\"", 0, "N'2023-01-09T08:15:00.003'"},
    {"datetime", "\"2023-01-09\"", 0, "N'2023-01-09T00:00:00'"},
    {"datetime", "\"1752-12-31T23:59:59.997\"", -2, ""},
    {"datetime", "\"2023-01-09T08:15:00.0031\"", -2, ""},
    {"datetime", "\"Jan  9 2023  8:15:00:003AM\"", 0, "N'2023-01-09T08:15:00.003'"},
    {"datetime", "\"Dec 31 9999 11:59:59:997PM\"", 0, "N'9999-12-31T23:59:59.997'"},
    {"smalldatetime", "\"2023-01-09T08:15:00\"", 0, "N'2023-01-09T08:15:00'"},
    {"smalldatetime", "\"2079-06-07T00:00:00\"", -2, ""},
    {"datetime2(7)", "\"9999-12-31T23:59:59.9999999\"", 0, "N'9999-12-31T23:59:59.9999999'"},
    {"datetime2(3)", "\"2023-01-09T08:15:00.1234\"", -2, ""},
    {"datetime2(3)", "\"2023-01-09T08:15:00.1230\"", 0, "N'2023-01-09T08:15:00.123'"},
    {"datetime2(0)", "\"0001-01-01T00:00:00\"", 0, "N'0001-01-01T00:00:00'"},
    {"datetimeoffset(7)", "\"2023-03-14T13:05:09.1234567+05:30\"", 0,
     "N'2023-03-14T13:05:09.1234567+05:30'"},
    {"datetimeoffset(0)", "\"0001-01-01T00:00:00-14:00\"", 0, "N'0001-01-01T00:00:00-14:00'"},
    {"datetimeoffset(0)", "\"2000-01-01T00:00:00+14:01\"", -2, ""},
    {"datetimeoffset(7)", "\"Mar 14 2023  1:05:09:1234567PM +05:30\"", 0,
     "N'2023-03-14T13:05:09.1234567+05:30'"},
    {"datetime2(3)", "\"2023-01-09T08:15:00+01:00\"", -2, ""},
    {"datetime2(3)", "\"next Tuesday\"", -2, ""},
    {"datetime2(3)", "20230109", -2, ""},
    // Binary texts as the load answers them become binary literals of the same bytes.
    {"varbinary(16)", "\"0x01AB\"", 0, "0x01AB"},
    {"varbinary(2)", "\"0x01AB02\"", -2, ""},
    {"varbinary(max)", "\"0x\"", 0, "0x"},
    {"binary(4)", "\"0x01AB0000\"", 0, "0x01AB0000"},
    {"varbinary(16)", "\"01AB\"", -2, ""},
    {"image", "\"0xCAFE\"", 0, "0xCAFE"},
    {"uniqueidentifier", "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"", 0,
     "N'6F9619FF-8B86-D011-B42D-00C04FC964FF'"},
    {"uniqueidentifier", "\"6F9619FF-8B86-D011-B42D-00C04FC964F\"", -2, ""},
    // Texts keep every blank; one longer than the column is refused, not cut by the server.
    {"nvarchar(6)", "\"abc   \"", 0, "N'abc   '"},
    {"nvarchar(3)", "\"abcd\"", -2, ""},
    {"nvarchar(2)", "\"\xF0\x9F\x98\x80\"", 0, "N'\xF0\x9F\x98\x80'"},
    {"nvarchar(1)", "\"\xF0\x9F\x98\x80\"", -2, ""},
    {"varchar(5)", "\"Gr\xC3\xBC\xC3\x9F" "e\"", 0, "N'Gr\xC3\xBC\xC3\x9F" "e'"},
    {"nvarchar(max)", "12.50", 0, "12.50"},
    {"char(10)", "\"ab\"", 0, "N'ab'"},
    {"xml", "\"<a/>\"", 0, "N'<a/>'"},
    {"sql_variant", "1.25", 0, "1.25"},
};

TEST(EditGridLiteral, EveryDeclaredType) {
  // Text lengths are counted by the column's kind. An emoji outside the basic plane takes two
  // UTF-16 units, so it fits nvarchar(2) and not nvarchar(1); the five-letter German word fits
  // varchar(5) although it is seven bytes of UTF-8.
  for (const auto& c : kTyped) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    const std::string json = std::string("[") + c.json + "]";
    // Raw numbers, as in build_one: 1.00000000000000000001 as a double would be plain 1, and the
    // decimal(38,20) row could not hold.
    yyjson_doc* d = yyjson_read(json.data(), json.size(), YYJSON_READ_NUMBER_AS_RAW);
    ASSERT_NE(d, nullptr);
    char out[ZK_GRID_LITERAL_CAP];
    EXPECT_EQ(zk_grid_literal_for_column(yyjson_arr_get_first(yyjson_doc_get_root(d)), c.type, out,
                                         sizeof out),
              c.rc);
    // For -1 and -2 alike the buffer must be empty, so a caller that missed the return code would
    // not find part of a literal in it.
    EXPECT_EQ(std::string(out), c.rc == 0 ? c.literal : "");
    yyjson_doc_free(d);
  }
}

// A value the column cannot hold fails the call, naming the column and its type; a key's too.
TEST(EditGridLiteral, RefusalNamesTheColumn) {
  // Declared types in place of sql_variant, so the builder has something to hold the values
  // against.
  const zk_grid_columns cols = {col("id", false, false, "int"),
                                col("at", false, false, "datetime2(3)")};
  const zk_grid_key id = {"id"};
  // The key is valid, which leaves the value as the cause. It is sent as AT, and the message must
  // still use the catalogue's spelling, at.
  const Built set = build_one(cols, id, R"({"op":"update","pk":{"id":1},"values":{"AT":"x"}})");
  EXPECT_EQ(set.outcome, ZK_GRID_CALL_FAILED);
  EXPECT_EQ(set.text, "value for column 'at' does not fit its type datetime2(3)");
  // A key value that does not fit is told apart from one that is missing: 1.5 for an int names the
  // type, whereas the array in the Texts table gives "missing PK value".
  const Built key = build_one(cols, id, R"({"op":"delete","pk":{"id":1.5}})");
  EXPECT_EQ(key.outcome, ZK_GRID_CALL_FAILED);
  EXPECT_EQ(key.text, "value for column 'id' does not fit its type int");
  // The counterpart that must pass: three fractional digits are just what datetime2(3) holds, so
  // the refusals above come from the values and not from the types.
  const Built ok = build_one(
      cols, id, R"({"op":"update","pk":{"id":1},"values":{"at":"2023-01-09T08:15:00.123"}})");
  EXPECT_EQ(ok.text, "UPDATE [db].[dbo].[t] SET [at] = N'2023-01-09T08:15:00.123' WHERE [id] = 1");
}

}  // namespace
