// The GO splitter: separator lines, lexical state across lines, CRLF, empty texts, a large text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "exec/exec.h"

namespace {

// Copies the batches into strings before the guard's scope ends, so callers can compare them
// freely. The splitter's return code is handed out only when rc is given.
std::vector<std::string> split(const char* text, int* rc = nullptr) {
  zk_batch_list_guard g;
  int r = zk_split_go(text, &g.list);
  if (rc) *rc = r;
  std::vector<std::string> out;
  for (int i = 0; i < g.list.count; ++i) out.emplace_back(g.list.items[i]);
  return out;
}

using Batches = std::vector<std::string>;

// Each line is a separator in any letter case, with blanks around it, with a count (the space
// before it is optional) or with a line comment after it. A count does not multiply the batches
// here: "GO 10" still yields two.
TEST(SplitGo, SeparatorLines) {
  const char* separators[] = {
      "GO", "go", "Go", "gO", "  GO  ", "\tgo\t", "GO\r", "GO 5", "GO 10", "GO5", "GO\t",
      "GO -- next batch", "GO--x", "  go 3  -- comment", "GO 10\r",
  };
  for (const char* sep : separators) {
    std::string text = std::string("select 1\n") + sep + "\nselect 2";
    EXPECT_EQ(split(text.c_str()), (Batches{"select 1", "select 2"})) << "[" << sep << "]";
  }
}

// Anything else after GO, such as a semicolon, a block comment or a word, makes the line ordinary
// text. The expected single batch is the whole input, so the line must also survive unchanged.
TEST(SplitGo, LinesThatStayBatchText) {
  const char* lines[] = {
      "GO;", "GOTO done", "GO /* c */", "G O", "GO -", "GO 5 x", "xGO", "GO 5;", "GOO", "\"GO\"",
  };
  for (const char* line : lines) {
    std::string text = std::string("select 1\n") + line + "\nselect 2";
    EXPECT_EQ(split(text.c_str()), (Batches{text})) << "[" << line << "]";
  }
}

// Shared by the two tables that compare only batch texts; RepeatCounts and FirstLines declare a
// local Case that hides this one.
struct Case {
  const char* name;
  const char* text;
  Batches batches;
};

// A GO line separates only when no block comment, string or bracket is open at its start. In
// "select 'x\nGO\n'\nGO\nb" the first GO lies inside the string and stays text, while the second
// follows the closing quote and cuts.
TEST(SplitGo, LexicalStateAcrossLines) {
  const Case cases[] = {
      {"block comment", "a\n/* start\nGO\nend */\nb", {"a\n/* start\nGO\nend */\nb"}},
      {"block comment closed", "a /* x */\nGO\nb", {"a /* x */", "b"}},
      {"block comments do not nest", "/* /* */\nGO\nb", {"/* /* */", "b"}},
      {"string spanning lines", "select 'x\nGO\n'\nGO\nb", {"select 'x\nGO\n'", "b"}},
      {"bracket spanning lines", "select [x\nGO\ny]\nGO\nb", {"select [x\nGO\ny]", "b"}},
      {"quote in a line comment", "-- it's here\nGO\nb", {"-- it's here", "b"}},
      {"doubled quote closed on its line", "select 'it''s'\nGO\nb", {"select 'it''s'", "b"}},
      {"block opener after a line comment is ignored", "a -- /*\nGO\nb", {"a -- /*", "b"}},
      {"]] ends the bracket at the first: the quote opens a string",
       "select [a]]b'\nGO\nc", {"select [a]]b'\nGO\nc"}},
      {"]] then a closed string", "select [a]]b ''\nGO\nc", {"select [a]]b ''", "c"}},
      {"dashes split over lines are no comment", "a -\n- it's\nGO\nb", {"a -\n- it's\nGO\nb"}},
      {"star-slash split over lines does not close", "/* x *\n/\nGO\n*/\nb",
       {"/* x *\n/\nGO\n*/\nb"}},
      {"double quotes are not tracked", "select \"a\nGO\nb\"", {"select \"a", "b\""}},
      {"quote inside a bracket is plain", "select [it's]\nGO\nb", {"select [it's]", "b"}},
      {"comment opener inside a string is plain", "select '/*'\nGO\nb", {"select '/*'", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.batches) << c.name;
}

// A batch loses its trailing white space and keeps its leading white space; one made of white
// space alone is dropped. With CRLF, the CR before a cut goes as trailing white space, while those
// between the lines of a batch stay.
TEST(SplitGo, WhiteSpaceAndLineEndings) {
  const Case cases[] = {
      {"empty", "", {}},
      {"blank lines", "\n\n  \n\t\n", {}},
      {"only separators", "GO\nGO", {}},
      {"separators and blanks", "  \nGO 2\n\r\ngo\n", {}},
      {"trailing white space stripped", "select 1  \t\r\n\n\nGO\n", {"select 1"}},
      {"leading white space kept", "\n\n  select 1\nGO", {"\n\n  select 1"}},
      {"no separator", "select 1\nselect 2\n", {"select 1\nselect 2"}},
      {"empty batch between separators dropped", "a\nGO\n\nGO\nb", {"a", "b"}},
      {"CRLF keeps inner CRs", "a\r\nb\r\nGO\r\nc\r\n", {"a\r\nb", "c"}},
      {"CRLF separator with count", "a\r\nGO 2\r\nb", {"a", "b"}},
      {"lone CR is no line end", "a\rGO\rb", {"a\rGO\rb"}},
      {"separator on the last line", "a\nGO", {"a"}},
  };
  for (const auto& c : cases) {
    // Starting at -1 means that the 0 expected below can only come from the splitter's own return
    // value.
    int rc = -1;
    EXPECT_EQ(split(c.text, &rc), c.batches) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
  }
}

TEST(SplitGo, NullAndEmptyListState) {
  // garbage is overwritten first
  zk_batch_list list{reinterpret_cast<char**>(0x1), 5, reinterpret_cast<int*>(0x1),
                     reinterpret_cast<int*>(0x1), 7};
  // The invalid pointers in the list would crash a splitter that read or freed the old contents. A
  // null text succeeds and resets all five fields.
  EXPECT_EQ(zk_split_go(nullptr, &list), 0);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.first_lines, nullptr);
  EXPECT_EQ(list.repeats, nullptr);
  EXPECT_EQ(list.bad_count_line, 0);
  // A text holding no batch at all must leave items null, just as a null text does.
  EXPECT_EQ(zk_split_go("GO\n  \n", &list), 0);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0);
  // Freeing an empty list and freeing a null one must both be harmless.
  zk_batch_list_free(&list);
  zk_batch_list_free(nullptr);
}

// "GO n" gives its batch the count; a GO without one gives 0, a count out of range fails the
// whole split with the line it stands on.
TEST(SplitGo, RepeatCounts) {
  // bad_line counts from 1 and is 0 when no count was refused. A failed split leaves no batches,
  // so repeats is then empty.
  struct Case {
    const char* text;
    int rc;
    std::vector<int> repeats;
    int bad_line;
  };
  const Case cases[] = {
      {"a\nGO\nb", 0, {0, 0}, 0},
      {"a\nGO 1\nb\nGO 3 -- thrice\nc", 0, {1, 3, 0}, 0},
      {"a\nGO 0003\r\nb\ngo\t1000000", 0, {3, 1000000}, 0},
      {"GO 5\na", 0, {0}, 0},  // nothing before it to repeat
      {"a\nGO 5 x", 0, {0}, 0},  // not a separator: text of the batch
      {"a\nGO 0\nb", -2, {}, 2},
      {"a\nGO 2\nb\n\nGO 1000001", -2, {}, 5},
      {"a\nGO 99999999999999999999999", -2, {}, 2},
      {"/* GO 0 */ a\n/*\nGO 0\n*/", 0, {0}, 0},  // inside a comment: text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zk_batch_list_guard g;
    EXPECT_EQ(zk_split_go(c.text, &g.list), c.rc);
    EXPECT_EQ(g.list.bad_count_line, c.bad_line);
    // The sizes must agree before the loop runs, since it indexes both arrays by the list's count.
    ASSERT_EQ(size_t(g.list.count), c.repeats.size());
    for (int i = 0; i < g.list.count; ++i) EXPECT_EQ(g.list.repeats[i], c.repeats[i]) << i;
  }
}

// The text ends with a separator and nothing follows it, so 100 rounds give 100 batches and not
// 101.
TEST(SplitGo, ManyBatchesGrowTheList) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "select " + std::to_string(i) + "\nGO\n";
  Batches got = split(text.c_str());
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "select 0");
  EXPECT_EQ(got.back(), "select 99");
}

// The line on which each batch begins, counted the way the splitter cuts: a batch's leading
// comments and blank lines belong to it, a dropped empty batch shifts nothing.
TEST(SplitGo, FirstLines) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"one batch", "select 1", {1}},
      {"leading blank lines stay", "\n\nselect 1\nGO\n\n-- c\nselect 2", {1, 5}},
      {"CRLF", "select 1\r\nGO\r\n/* a\r\n b */\r\nselect 2\r\nGO\r\nselect 3", {1, 3, 7}},
      {"GO inside a comment", "select 1\n/*\nGO\n*/\nGO\nselect 2", {1, 6}},
      {"empty batches dropped", "GO\n  \nGO\nGO\nselect 1\nGO\n\nGO\nselect 2", {5, 9}},
      {"separator first", "GO\nselect 1", {2}},
  };
  for (const auto& c : cases) {
    zk_batch_list_guard g;
    ASSERT_EQ(zk_split_go(c.text, &g.list), 0) << c.name;
    ASSERT_EQ(size_t(g.list.count), c.lines.size()) << c.name;
    for (int i = 0; i < g.list.count; ++i) EXPECT_EQ(g.list.first_lines[i], c.lines[i]) << c.name;
  }
  std::string text;  // the list grows past its first room
  for (int i = 0; i < 100; ++i) text += "select " + std::to_string(i) + "\nGO\n";
  zk_batch_list_guard g;
  ASSERT_EQ(zk_split_go(text.c_str(), &g.list), 0);
  ASSERT_EQ(g.list.count, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.list.first_lines[i], 2 * i + 1);
}

TEST(SplitGo, OneMebibyteWithoutSeparator) {
  std::string text;
  const std::string line = "select 'a string', [col] from t -- comment\r\n";
  while (text.size() < (1u << 20)) text += line;
  // This tail must be stripped, along with the CRLF of the last full line.
  text += "  \r\n\n";
  Batches got = split(text.c_str());
  ASSERT_EQ(got.size(), 1u);
  const std::string expected = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  EXPECT_EQ(got[0].size(), expected.size());
  EXPECT_TRUE(got[0] == expected);  // not printed: a mebibyte
}

TEST(Strdup, CopiesAndToleratesNull) {
  EXPECT_EQ(zk_strdup(nullptr), nullptr);
  // take_answer releases the copy with free(), so zk_strdup must return memory that free()
  // accepts.
  EXPECT_EQ(take_answer(zk_strdup("abc")), "abc");
}

}  // namespace
