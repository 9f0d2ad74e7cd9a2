// The bounded text builder: capacities are maxima and a cut never splits a UTF-8 character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "exec/exec.h"

namespace {

struct FitCase {
  const char* name;
  std::string text;
  size_t max;
  size_t expected;
};

TEST(Utf8Fit, CutsAtTheLastWholeCharacter) {
  const FitCase cases[] = {
      {"fits whole", "abc", 3, 3},
      {"fits with room", "abc", 10, 3},
      {"ascii cut", "abcdef", 4, 4},
      {"zero room", "abc", 0, 0},
      {"two-byte split", "a\xC3\xA9", 2, 1},
      {"two-byte whole", "a\xC3\xA9" "b", 3, 3},
      {"three-byte split after lead", "ab\xE2\x82\xAC", 3, 2},
      {"three-byte split inside", "ab\xE2\x82\xAC", 4, 2},
      {"three-byte whole", "ab\xE2\x82\xAC" "c", 5, 5},
      {"four-byte split", "\xF0\x9F\x98\x80", 3, 0},
      {"four-byte whole", "\xF0\x9F\x98\x80" "x", 4, 4},
      {"stray continuation bytes left alone", "\x80\x80\x80\x80\x80", 4, 4},
      {"invalid lead bytes left alone", "\xFF\xFF\xFF", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zk_utf8_fit(c.text.data(), c.text.size(), c.max), c.expected) << c.name;
  }
}

TEST(BoundedText, PiecesStopAtTheFirstCut) {
  char buf[8];
  zk_text t;
  zk_text_init(&t, buf, sizeof buf);
  zk_text_puts(&t, "abc");
  zk_text_printf(&t, "%d", 42);
  EXPECT_STREQ(buf, "abc42");
  EXPECT_FALSE(t.cut);
  zk_text_puts(&t, "\xC3\xA9\xC3\xA9");  // room for 2 bytes: one whole "é"
  EXPECT_STREQ(buf, "abc42\xC3\xA9");
  EXPECT_TRUE(t.cut);
  zk_text_puts(&t, "z");  // ignored once cut, though it would fit
  EXPECT_STREQ(buf, "abc42\xC3\xA9");
  EXPECT_EQ(t.len, 7u);
}

TEST(BoundedText, FormattedCutDropsAPartialCharacter) {
  const std::string euros = repeat("\xE2\x82\xAC", 10);  // 30 bytes
  char buf[9];                                            // 8 bytes of room: two whole euros
  zk_format_text(buf, sizeof buf, "%s", euros.c_str());
  EXPECT_STREQ(buf, "\xE2\x82\xAC\xE2\x82\xAC");
  zk_format_text(buf, sizeof buf, "ab%s", "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_STREQ(buf, "ab\xE2\x82\xAC\xE2\x82\xAC");  // exactly 8 bytes: nothing dropped
}

// A character may arrive in two pieces; when the cut falls between them the part already in
// the text goes too, so the text never ends inside a character.
TEST(BoundedText, CutDropsACharacterBegunByAnEarlierPiece) {
  struct Case {
    const char* name;
    size_t cap;
    bool formatted;  // the second piece through zk_text_printf instead of zk_text_append
    std::string first, second, expected;
  };
  const Case cases[] = {
      {"lead fits, nothing more", 2, false, "\xD1", "\xB1N", ""},
      {"lead fits, nothing more, formatted", 2, true, "\xD1", "\xB1N", ""},
      {"half a euro, one more byte", 5, false, "a\xE2\x82", "\xAC" "b", "a\xE2\x82\xAC"},
      {"half a euro, cut inside", 4, false, "a\xE2", "\x82\xAC" "b", "a"},
      {"half a euro, cut inside, formatted", 4, true, "a\xE2", "\x82\xAC" "b", "a"},
      {"emoji in two halves", 4, false, "\xF0\x9F", "\x98\x80", ""},
      {"whole character before the cut stays", 3, false, "\xC3\xA9", "xyz", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    char buf[16];
    zk_text t;
    zk_text_init(&t, buf, c.cap);
    zk_text_append(&t, c.first.data(), c.first.size());
    if (c.formatted) {
      zk_text_printf(&t, "%s", c.second.c_str());
    } else {
      zk_text_append(&t, c.second.data(), c.second.size());
    }
    EXPECT_EQ(std::string(buf), c.expected) << c.name;
    EXPECT_EQ(t.len, c.expected.size()) << c.name;
    EXPECT_TRUE(t.cut) << c.name;
  }
}

TEST(BoundedText, CopyHandlesNullAndTinyBuffers) {
  char buf[4] = "xyz";
  zk_copy_text(buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "");
  zk_copy_text(buf, 1, "abc");
  EXPECT_STREQ(buf, "");
  zk_copy_text(buf, sizeof buf, "abcdef");
  EXPECT_STREQ(buf, "abc");
}

TEST(Utf8Valid, WholeTextsOnly) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"SELECT 1", true},
      {"K\xC3\xB6ln \xE6\xBC\xA2 \xF0\x9F\x98\x80", true},
      {"caf\xE9", false},              // Latin-1
      {"\xC3\x28", false},              // a lead byte without its continuation
      {"\xC3", false},                  // cut at the end
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"ok \xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zk_utf8_valid(c.text), c.valid) << c.text;
  EXPECT_TRUE(zk_utf8_valid(nullptr));
}

}  // namespace
