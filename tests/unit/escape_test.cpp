// The two escapers at their boundaries.
#include <gtest/gtest.h>

#include <string>

#include "exec/exec.h"

namespace {

// One row for either escaper. size is the room the escaper is told it has, closing NUL included,
// and not the length of text; it must stay within the 64 bytes of the buffer that the loops pass.
struct Case {
  const char* text;
  size_t size;
  int rc;
  const char* out;  // when rc is 0
};

// Room is counted after doubling: "a'" becomes three characters and a NUL, so 4 fits and 3 is
// refused. The empty text is refused at 2 and accepted at 3, although it needs one byte.
TEST(SqlEscape, Boundaries) {
  const Case cases[] = {
      {"O'Brien", 64, 0, "O''Brien"},
      {"line\nbreak\ttab\rcr", 64, 0, "line\nbreak\ttab\rcr"},
      {"caf\xC3\xA9 \xFF", 64, 0, "caf\xC3\xA9 \xFF"},
      {"bad\x01", 64, -1, nullptr},
      {"bad\x1f", 64, -1, nullptr},
      {"", 3, 0, ""},
      {"abc", 3, -1, nullptr},
      {"abc", 4, 0, "abc"},
      {"ab", 3, 0, "ab"},
      {"'", 3, 0, "''"},
      {"a'", 4, 0, "a''"},
      {"a'", 3, -1, nullptr},
      {"''", 4, -1, nullptr},
      {"''", 5, 0, "''''"},
      {"", 2, -1, nullptr},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so that a refusal that wrote nothing would leave "stale" and fail the
    // check for an empty text.
    char out[64] = "stale";
    EXPECT_EQ(zk_sql_escape(c.text, out, c.size), c.rc) << c.text << " / " << c.size;
    // A refusal leaves the empty text, never a part of the copy.
    EXPECT_STREQ(out, c.rc == 0 ? c.out : "") << c.text << " / " << c.size;
  }
  char out[8];
  EXPECT_EQ(zk_sql_escape(nullptr, out, sizeof out), -1);
  EXPECT_EQ(zk_sql_escape("a", nullptr, 8), -1);
}

// Room needed is the name, two brackets, one more byte for each "]" and the NUL: ten letters fit
// 13 bytes but not 12. Tab and line feed, which the SQL escaper copies, are refused here, and a
// single quote is not doubled.
TEST(IdentEscape, Boundaries) {
  const Case cases[] = {
      {"dbo", 64, 0, "[dbo]"},
      {"Order Details", 64, 0, "[Order Details]"},
      {"it's [x", 64, 0, "[it's [x]"},
      {"caf\xC3\xA9", 64, 0, "[caf\xC3\xA9]"},
      {"", 5, 0, "[]"},
      {"", 4, -1, nullptr},
      // A legal name may hold "]": doubled, it cannot end the brackets early.
      {"a]b", 64, 0, "[a]]b]"},
      {"]", 64, 0, "[]]]"},
      {"]", 5, 0, "[]]]"},
      {"]", 4, -1, nullptr},
      {"Q]'s", 64, 0, "[Q]]'s]"},
      {"a\tb", 64, -1, nullptr},
      {"a\nb", 64, -1, nullptr},
      {"ab", 5, 0, "[ab]"},
      {"abc", 5, -1, nullptr},
      {"abcdefghij", 13, 0, "[abcdefghij]"},
      {"abcdefghij", 12, -1, nullptr},
  };
  for (const auto& c : cases) {
    char out[64] = "stale";
    EXPECT_EQ(zk_ident_escape(c.text, out, c.size), c.rc) << c.text << " / " << c.size;
    EXPECT_STREQ(out, c.rc == 0 ? c.out : "") << c.text << " / " << c.size;
  }
  char out[8];
  EXPECT_EQ(zk_ident_escape(nullptr, out, sizeof out), -1);
  EXPECT_EQ(zk_ident_escape("a", nullptr, 8), -1);
}

TEST(QuoteIdent, DoublesEveryClosingBracket) {
  const struct {
    const char* name;
    const char* quoted;
  } cases[] = {
      {"dbo", "[dbo]"},       {"a]b", "[a]]b]"},     {"]", "[]]]"},
      {"]]", "[]]]]]"},       {"[x]", "[[x]]]"},     {"", "[]"},
      {nullptr, "[]"},        {"a b.c", "[a b.c]"},  {"caf\xC3\xA9]", "[caf\xC3\xA9]]]"},
  };
  for (const auto& c : cases) {
    char buf[64];
    zk_text t;
    zk_text_init(&t, buf, sizeof buf);
    zk_quote_ident(&t, c.name);
    EXPECT_FALSE(t.cut);
    EXPECT_STREQ(buf, c.quoted) << (c.name ? c.name : "(null)");
  }
  // Too little room marks the text cut, for the caller to refuse: a quoted name is never cut.
  char small[6];
  // The quoted form [ab]]c] takes seven characters and a NUL, so six bytes cannot hold it.
  zk_text t;
  zk_text_init(&t, small, sizeof small);
  zk_quote_ident(&t, "ab]c");
  EXPECT_TRUE(t.cut);
}

// Both reads may fall in the same millisecond, so equal values must pass.
TEST(Clock, IsMonotonicMilliseconds) {
  int64_t a = zk_now_ms();
  int64_t b = zk_now_ms();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
