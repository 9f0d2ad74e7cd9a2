// The CLI's pure parts: display width and cutting, tables, text decoding, option values,
// object names and the console form of answers.
#include <gtest/gtest.h>

#include "args.h"
#include "commands.h"
#include "input.h"
#include "output.h"
#include "table.h"
#include "text_width.h"

using namespace zelk;

// Each row makes three checks: the width of the original text, the exact bytes after cutting, and
// that the cut text fits the limit. Widths count terminal columns, not bytes or code points.
// Cutting "abcdef" to 4 keeps three letters and spends the last column on the ellipsis (E2 80 A6).
// The control-character row has width 6, one column for each of its six characters, yet its fitted
// form is 5 wide, because CR LF becomes a single space.
TEST(CliWidth, CountsColumnsAndCutsAtWholeCharacters) {
  struct Case {
    const char* text;
    int width;     // display width of the text
    int max;       // cut to this width
    const char* fitted;
  } cases[] = {
      {"abc", 3, 5, "abc"},
      {"abcdef", 6, 4, "abc\xE2\x80\xA6"},
      {"M\xC3\xA9xico", 6, 6, "M\xC3\xA9xico"},                                  // é is one column
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD", 6, 6, "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD"},  // 東京都
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD", 6, 4, "\xE6\x9D\xB1\xE2\x80\xA6"},  // 東… (3 columns)
      {"ab\xE6\x9D\xB1", 4, 3, "ab\xE2\x80\xA6"},                    // a wide char never splits
      {"e\xCC\x81t\xC3\xA9", 3, 3, "e\xCC\x81t\xC3\xA9"},            // combining accent: 0 columns
      {"\xF0\x9F\x98\x80!", 3, 3, "\xF0\x9F\x98\x80!"},              // emoji: 2 columns
      {"a\tb\r\nc", 6, 10, "a b c"},                                 // controls become spaces
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the expectations in the loop are the same lines for all
    // rows.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
    const std::string f = fit_cell(c.text, c.max);
    EXPECT_EQ(f, c.fitted);
    // At most, not exactly: a two-column character that would cross the limit is dropped whole, so
    // a cut to 4 can end at 3 columns.
    EXPECT_LE(display_width(f), c.max);
  }
}

TEST(CliTable, AlignsNullsNumbersAndWideText) {
  Table t;
  t.headings = {"id", "name", "city"};
  t.right_aligned = {true, false, false};
  // An empty optional is a database null and is drawn as NULL, unlike an empty string.
  t.rows = {{"1", "Ann", std::nullopt},
            {"42", "\xE6\x9D\xB1\xE4\xBA\xAC", "Lule\xC3\xA5"},
            {"7", "a very long name indeed", "x"}};
  // A column is as wide as its widest cell or heading, but no wider than the second argument. The
  // long name becomes nine characters plus the ellipsis, which is 10. The two wide characters fill
  // 4 columns, so 6 spaces of padding and 1 separator follow them. The last column gets no
  // padding, so no line ends in spaces.
  EXPECT_EQ(render_table(t, 10),
            "id name       city\n"
            "-- ---------- -----\n"
            " 1 Ann        NULL\n"
            "42 \xE6\x9D\xB1\xE4\xBA\xAC       Lule\xC3\xA5\n"
            " 7 a very lo\xE2\x80\xA6 x\n");
}

TEST(CliDecode, ByteOrderMarksAndUtf16) {
  struct Case {
    // A std::string with an explicit length where the bytes hold NULs; a plain C string would stop
    // at the first one and lose half of each UTF-16 unit.
    std::string bytes;
    bool ok;
    // The decoded UTF-8 when ok is true, otherwise the full error message. Byte positions in
    // errors count from the start of the input, mark included, so a lone surrogate right after the
    // two-byte mark is reported at byte 2.
    std::string text_or_error;
  } cases[] = {
      {"SELECT 1", true, "SELECT 1"},
      {"\xEF\xBB\xBFSELECT 1", true, "SELECT 1"},
      {std::string("\xFF\xFES\0E\0L\0 \0\xE9\0", 12), true, "SEL \xC3\xA9"},
      {std::string("\xFE\xFF\0S\x6C\x34", 6), true, "S\xE6\xB0\xB4"},               // 水
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), true, "\xF0\x9F\x98\x80"},   // surrogate pair
      {std::string("\xFF\xFE\x3D\xD8S\0", 6), false, "invalid UTF-16: unpaired surrogate at byte 2"},
      {std::string("\xFF\xFES", 3), false, "UTF-16 text with an odd number of bytes"},
      {"caf\xE9", false, "not valid UTF-8 at byte 3 (save it as UTF-8, or as UTF-16 with a byte-order mark)"},
      {std::string("a\0b", 3), false, "holds a NUL character at byte 1"},
  };
  for (const auto& c : cases) {
    std::string text, error;
    EXPECT_EQ(decode_text(c.bytes, &text, &error), c.ok) << c.text_or_error;
    // Only the output that belongs to the outcome is compared; the other one is left unchecked.
    EXPECT_EQ(c.ok ? text : error, c.text_or_error);
  }
}

// parse_number tells two faults apart: text that isn't wholly a number, and a number outside the
// limits. Twenty nines don't fit in 64 bits but must still be reported as out of range, with the
// digits as typed. A leading plus or space counts as not a number.
TEST(CliArgs, NumbersAndObjectNames) {
  EXPECT_EQ(parse_number("51", 1, 32767, "SPID"), 51);
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"abc", "SPID: 'abc' is not a number (1 to 32767)"},
      {"12x", "SPID: '12x' is not a number (1 to 32767)"},
      {"", "SPID: '' is not a number (1 to 32767)"},
      {"+5", "SPID: '+5' is not a number (1 to 32767)"},
      {" 5", "SPID: ' 5' is not a number (1 to 32767)"},
      {"0", "SPID: 0 is out of range (1 to 32767)"},
      {"32768", "SPID: 32768 is out of range (1 to 32767)"},
      {"99999999999999999999", "SPID: 99999999999999999999 is out of range (1 to 32767)"},
  };
  for (const auto& b : bad) {
    try {
      parse_number(b.text, 1, 32767, "SPID");
      // Reached only when parse_number returned without throwing; without this line an accepted
      // bad value would pass unnoticed.
      ADD_FAILURE() << b.text;
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // Brackets let a part hold a dot or a space, and a doubled closing bracket inside them stands
  // for one: [a.b].[c]]d] splits into a.b and c]d. A name without a dot leaves the schema empty.
  struct Name {
    const char* text;
    const char* schema;
    const char* name;
  } names[] = {{"Customers", "", "Customers"},
               {"dbo.Customers", "dbo", "Customers"},
               {"[sales].[Order Details]", "sales", "Order Details"},
               {"[a.b].[c]]d]", "a.b", "c]d"}};
  for (const auto& n : names) {
    const ObjectName o = parse_object_name(n.text, "OBJECT");
    EXPECT_EQ(o.schema, n.schema);
    EXPECT_EQ(o.name, n.name);
  }
  // Refused in turn: nothing at all, three parts, an empty schema, an empty name and a bracket
  // that is never closed.
  for (const char* text : {"", "a.b.c", ".x", "x.", "[open"})
    EXPECT_THROW(parse_object_name(text, "OBJECT"), UsageError) << text;
}

TEST(CliConsole, MessagesAndRowCountsAsAConsoleShowsThem) {
  // Adjacent raw literals join into one JSON text. Its four batches cover a printed message with a
  // count, a truncated result with errors, several row counts, and a cancel.
  const std::string answer =
      R"J({"batches":[{"batch":1,"results":[],"messages":[{"type":"print","rows_affected":0,)J"
      R"J("line":1,"number":0,"severity":0,"state":1,"text":"starting"}],"rows_affected":2},)J"
      R"J({"batch":2,"results":[{"columns":[{"name":"id","type":"int","nullable":false},)J"
      R"J({"name":"?","type":"varchar(5)","nullable":true}],"rows":[[1,null],[10,"x"]],"truncated":true}],)J"
      R"J("messages":[{"type":"error","rows_affected":0,"line":3,"number":208,"severity":16,"state":1,)J"
      R"J("text":"Invalid object name 'bad'.","script_line":7,"server":"ZELKTEST","procedure":"usp_a"},{"type":"error","rows_affected":0,)J"
      R"J("line":2,"number":50000,"severity":16,"state":1,"text":"old server"}]},)J"
      R"J({"batch":3,"results":[],"messages":[],"rows_affected":0,"row_counts":[0,1]},)J"
      R"J({"batch":4,"results":[],"messages":[{"type":"error","rows_affected":0,"line":0,)J"
      R"J("number":0,"severity":0,"state":0,"text":"cancelled by request","script_line":null,)J"
      R"J("server":null,"procedure":null}],"rows_affected":0,"row_counts":[]}],)J"
      R"J("ok":false,"spid":51,"elapsed_ms":3,"error":"Invalid object name 'bad'."})J";
  std::string out, err;
  ASSERT_TRUE(render_answer(answer, 40, &out, &err));
  EXPECT_EQ(out,
            "starting\n"
            "(2 rows affected)\n"
            "id\n"
            "-- ----\n"
            " 1 NULL\n"
            "10 x\n"
            "\n"
            "(2 rows affected)\n"
            "(more rows were left out: --max-rows sets the limit)\n"
            "\n"
            "Msg 208, Level 16, State 1, Server ZELKTEST, Procedure usp_a, Line 7\n"
            "Invalid object name 'bad'.\n"
            "Msg 50000, Level 16, State 1, Line 2\n"
            "old server\n"
            "(0 rows affected)\n"
            "(1 row affected)\n"
            "Query cancelled.\n");
  EXPECT_EQ(err, "") << "the server's errors were shown; the answer's error repeats one";
}

// render_answer gets no command name, so it must choose the form from the fields of the answer
// itself. A failed answer can fill both outputs: the last row prints its SQL to out and its error
// to err.
TEST(CliConsole, EveryAnswerShapeHasATableForm) {
  struct Case {
    const char* answer;
    const char* out;
    const char* err;
  } cases[] = {
      {R"J({"ok":false,"error":"not implemented"})J", "", "not implemented"},
      {R"J({"nodes":[{"id":"db/0","kind":"db","label":"Sales","sub":"ONLINE","has_children":true,"meta":{}}],"ok":true,"error":null})J",
       "kind name  detail\n---- ----- ------\ndb   Sales ONLINE\n\n(1 node)\n", ""},
      {R"J({"batches":[],"messages":[],"ok":false,"spid":1,"elapsed_ms":0,"error":"dbsqlexec() failed"})J",
       "", "dbsqlexec() failed"},
      {R"J({"ok":true,"spid":51,"elapsed_ms":2,"error":null})J", "Session 51 ended (KILL took 2 ms)\n", ""},
      {R"J({"ok":true,"columns":[{"name":"n","type":"int","nullable":true}],"rows":[[5]],"row_count":1,"error":null})J",
       "n\n-\n5\n\n(1 row)\n", ""},
      {R"J({"ok":true,"rows_affected":0,"statements":["UPDATE t SET a = 1 WHERE k = 1;"],"dry_run":true,"error":null})J",
       "UPDATE t SET a = 1 WHERE k = 1;\n(1 statement built)\n(dry run: nothing was run)\n", ""},
      {R"J({"ok":true,"title":"drop - dbo.T","sql":"DROP TABLE [dbo].[T]\r\nGO\r\n","params":[],"props":{},"error":null})J",
       "DROP TABLE [dbo].[T]\r\nGO\r\n", ""},
      {R"J({"ok":false,"sql":"EXEC msdb.dbo.sp_start_job @job_id = N'x'","error":"job control failed"})J",
       "EXEC msdb.dbo.sp_start_job @job_id = N'x'\n", "job control failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string out, err;
    ASSERT_TRUE(render_answer(c.answer, 40, &out, &err));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  std::string out, err;
  // The return value says whether the text was recognised as an answer, not whether the command
  // succeeded: the rows above with ok false still return true.
  EXPECT_FALSE(render_answer("not json", 40, &out, &err));
  EXPECT_FALSE(render_answer(R"J({"something":"else"})J", 40, &out, &err));
}
