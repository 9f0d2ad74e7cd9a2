// How scripts write names, type texts, comments and the CREATE-to-ALTER rewrite.
#include <gtest/gtest.h>

#include "scripting/scripting.h"

namespace {

// Only "]" is doubled; "[" and the single quote stay as they are. In the DROP TABLE row the
// doubling keeps the whole text inside one name, where a lone "]" would end the name and let the
// rest run as a statement.
TEST(ScriptNames, BracketedNamesDoubleEveryClosingBracket) {
  const struct {
    const char* name;
    const char* quoted;
  } cases[] = {
      {"Orders", "[Orders]"}, {"", "[]"},           {"]", "[]]]"},
      {"]]", "[]]]]]"},       {"a]b", "[a]]b]"},   {"[x", "[[x]"},
      {"it's", "[it's]"},     {"x]; DROP TABLE t; --", "[x]]; DROP TABLE t; --]"},
  };
  for (const auto& c : cases) EXPECT_EQ(zk_script_bracketed(c.name), c.quoted) << c.name;
}

// A type stays bare when it is a plain ASCII word, optionally followed by one closing pair of
// parentheses that holds max, one number or two numbers. Empty parentheses, three numbers, text
// after the parentheses, a leading digit, a space or a non-ASCII letter make the whole text a
// bracketed name, so x(5)y becomes [x(5)y] and cannot add SQL to the script.
TEST(ScriptNames, TypeTextsStayAsBuiltUnlessTheyAreNoPlainType) {
  const struct {
    const char* type;
    const char* text;
  } cases[] = {
      {"int", "int"},
      {"nvarchar(50)", "nvarchar(50)"},
      {"varchar(max)", "varchar(max)"},
      {"decimal(18,2)", "decimal(18,2)"},
      {"datetime2", "datetime2"},
      {"Phone_Number", "Phone_Number"},
      {"my type", "[my type]"},
      {"int NULL); DROP TABLE t; --", "[int NULL); DROP TABLE t; --]"},
      {"x(1,2,3)", "[x(1,2,3)]"},
      {"x()", "[x()]"},
      {"x(5)y", "[x(5)y]"},
      {"typ]e", "[typ]]e]"},
      {"1x", "[1x]"},
      {"ünï", "[ünï]"},
      {"", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(zk_script_type_text(c.type), c.text) << c.type;
}

// The type decides which numbers are written: a length for the character and binary types,
// precision and scale for decimal and numeric, and scale alone for datetime2, time and
// datetimeoffset. Other types ignore them, so datetime with scale 3 stays datetime, and xml with
// length -1 does not become xml(max).
TEST(ScriptNames, DeclaredTypesFromTheCatalogueParts) {
  const struct {
    const char* type;
    const char* schema;
    bool user_defined;
    // max_length is in bytes, and -1 means max for the types that write a length. It must be
    // tested before the halving for n-types, where 100 bytes give nvarchar(50).
    int max_length, precision, scale;
    const char* text;
  } cases[] = {
      {"int", "sys", false, 4, 10, 0, "int"},
      {"varchar", "sys", false, 20, 0, 0, "varchar(20)"},
      {"varchar", "sys", false, -1, 0, 0, "varchar(max)"},
      {"char", "sys", false, 8, 0, 0, "char(8)"},
      {"varbinary", "sys", false, -1, 0, 0, "varbinary(max)"},
      {"binary", "sys", false, 16, 0, 0, "binary(16)"},
      // n-types count bytes, two per character.
      {"nvarchar", "sys", false, 100, 0, 0, "nvarchar(50)"},
      {"nvarchar", "sys", false, -1, 0, 0, "nvarchar(max)"},
      {"nchar", "sys", false, 2, 0, 0, "nchar(1)"},
      {"decimal", "sys", false, 9, 18, 4, "decimal(18,4)"},
      {"numeric", "sys", false, 5, 5, 0, "numeric(5,0)"},
      // Every scale is written, the default 7 too.
      {"datetime2", "sys", false, 6, 19, 0, "datetime2(0)"},
      {"datetime2", "sys", false, 8, 27, 7, "datetime2(7)"},
      {"time", "sys", false, 4, 12, 3, "time(3)"},
      {"datetimeoffset", "sys", false, 10, 32, 5, "datetimeoffset(5)"},
      // float(24) is stored as real; float is float(53).
      {"real", "sys", false, 4, 24, 0, "real"},
      {"float", "sys", false, 8, 53, 0, "float"},
      {"datetime", "sys", false, 8, 23, 3, "datetime"},
      {"sysname", "sys", false, 256, 0, 0, "sysname"},
      {"xml", "sys", false, -1, 0, 0, "xml"},
      {"hierarchyid", "sys", false, 892, 0, 0, "hierarchyid"},
      // An alias type carries its length itself; its names are names.
      {"Phone", "dbo", true, 40, 0, 0, "[dbo].[Phone]"},
      {"x]; DROP TABLE t; --", "it's", true, 4, 10, 0, "[it's].[x]]; DROP TABLE t; --]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zk_script_declared_type(c.type, c.schema, c.user_defined, c.max_length, c.precision, c.scale),
              c.text)
        << c.type;
  }
}

// Each control byte becomes one space, so "\r\n" leaves two and the length does not change. A line
// break left in would end a "--" comment and turn the rest of the text into a statement.
TEST(ScriptNames, CommentTextsHoldNoLineBreak) {
  EXPECT_EQ(zk_script_comment_text("a\r\nDROP TABLE t"), "a  DROP TABLE t");
  EXPECT_EQ(zk_script_comment_text("tab\there\x7f"), "tab here ");
  EXPECT_EQ(zk_script_comment_text("ünï ]'"), "ünï ]'");
}

// CREATE has six letters and ALTER five, so a second space fills the gap and the text after the
// keyword keeps its place. Block comments nest as in T-SQL: a definition that opens two and closes
// one is still inside a comment at its end and is refused. OR counts only as a whole word, so
// ORDER_VIEW does not pass for CREATE OR ALTER.
TEST(ScriptNames, TheStatementsOwnCreateBecomesAlter) {
  const struct {
    const char* definition;
    const char* script;  // nullptr: refused, the text unchanged
  } cases[] = {
      {"CREATE PROCEDURE p AS", "ALTER  PROCEDURE p AS"},
      {"\r\n\tCREATE VIEW v", "\r\n\tALTER  VIEW v"},
      {"create procedure p as select 'CREATE'", "ALTER  procedure p as select 'CREATE'"},
      {"Create view v", "ALTER  view v"},
      // Comments before the keyword keep every word they hold.
      {"-- CREATED BY x\nCREATE VIEW v", "-- CREATED BY x\nALTER  VIEW v"},
      {"-- RECREATE\r\n-- create\r\ncreate view v", "-- RECREATE\r\n-- create\r\nALTER  view v"},
      {"/* CREATE /* nested CREATE */ still comment */ CREATE VIEW v",
       "/* CREATE /* nested CREATE */ still comment */ ALTER  VIEW v"},
      {"/**/CREATE VIEW v", "/**/ALTER  VIEW v"},
      // CREATE OR ALTER already runs whether the object exists or not.
      {"CREATE OR ALTER PROCEDURE p AS", "CREATE OR ALTER PROCEDURE p AS"},
      {"create or alter view v", "create or alter view v"},
      {"CREATE /* c */ OR\r\n ALTER VIEW v", "CREATE /* c */ OR\r\n ALTER VIEW v"},
      {"CREATE ORDER_VIEW", "ALTER  ORDER_VIEW"},
      // No CREATE first: no ALTER script.
      {"ALTER VIEW v", nullptr},
      {"-- CREATE VIEW v", nullptr},
      {"/* CREATE /* VIEW */ v", nullptr},
      {"CREATEVIEW v", nullptr},
      {"_CREATE VIEW", nullptr},
      {"SET NOCOUNT ON; CREATE VIEW v", nullptr},
      {"", nullptr},
      {" \r\n ", nullptr},
  };
  for (const auto& c : cases) {
    // The rewrite works in place, so each row gets its own copy, and the original is still there
    // to show that a refusal changed nothing.
    std::string s = c.definition;
    EXPECT_EQ(zk_script_create_to_alter(&s), c.script ? 0 : -1) << c.definition;
    EXPECT_EQ(s, c.script ? c.script : c.definition) << c.definition;
  }
}

// The two names fill the two %s places in order, each with its quotes doubled. In the first check
// it'' becomes it'''', and the literal's own closing quote makes five in a row.
TEST(ScriptNames, CatalogueLiteralsDoubleQuotesAndTakeAnyLegalName) {
  char out[ZK_SCRIPT_STATEMENT_CAP];
  ASSERT_EQ(zk_script_name_statement("s = N'%s' AND o = N'%s'", "o's", "it''", out, sizeof out), 0);
  EXPECT_STREQ(out, "s = N'o''s' AND o = N'it'''''");
  // 128 characters of three bytes each, every one a quote's worth of room twice over.
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "名";
  // Doubling turns these into four times ZK_SCRIPT_NAME_MAX quotes, the other name adds 384 bytes,
  // and ZK_SCRIPT_STATEMENT_CAP must hold both with the format's own text. Lowering the cap or
  // raising the name limit alone can break this.
  std::string quotes(2 * ZK_SCRIPT_NAME_MAX, '\'');
  ASSERT_EQ(zk_script_name_statement("%s|%s", longest.c_str(), quotes.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), longest + "|" + std::string(4 * ZK_SCRIPT_NAME_MAX, '\''));
  EXPECT_EQ(zk_script_name_statement("%s%s", "a\x01", "b", out, sizeof out), -1);
  // "ab" needs three bytes with its NUL, so a room of two is refused and not filled with a
  // shortened statement.
  EXPECT_EQ(zk_script_name_statement("%s%s", "a", "b", out, 2), -1);
}

}  // namespace
