// The ALTER script of a module: its definition with the statement's own CREATE keyword turned
// into ALTER. Only the first keyword of the text counts; comments before it and everything after
// it (string literals included) stay as they are.
#include "scripting/scripting.h"

#include <cctype>
#include <cstring>

namespace {

bool is_word_char(unsigned char c) { return isalnum(c) || c == '_' || c >= 0x80; }

// Moves past blanks, "--" comments and nested "/* */" blocks: the offset of the first byte of
// something else, or npos when a block comment never ends.
size_t skip_blanks_and_comments(const std::string& s, size_t i) {
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (isspace(c)) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      const size_t end = s.find('\n', i);
      i = end == std::string::npos ? s.size() : end + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      int depth = 0;
      do {
        if (s.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (s.compare(i, 2, "*/") == 0) {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (depth > 0 && i < s.size());
      if (depth > 0) return std::string::npos;
    } else {
      break;
    }
  }
  return i;
}

// The word at i (letters, digits, "_"): its length, 0 when none starts there.
size_t word_at(const std::string& s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && is_word_char(static_cast<unsigned char>(s[i + n]))) ++n;
  return n;
}

bool word_is(const std::string& s, size_t i, size_t n, const char* word) {
  return n == strlen(word) && strncasecmp(s.c_str() + i, word, n) == 0;
}

}  // namespace

int zk_script_create_to_alter(std::string* script) {
  const std::string& s = *script;
  const size_t at = skip_blanks_and_comments(s, 0);
  if (at == std::string::npos) return -1;
  const size_t n = word_at(s, at);
  if (!word_is(s, at, n, "CREATE")) return -1;
  // CREATE OR ALTER runs as it stands, whether the object exists or not.
  const size_t next = skip_blanks_and_comments(s, at + n);
  if (next != std::string::npos && word_is(s, next, word_at(s, next), "OR")) {
    const size_t after = skip_blanks_and_comments(s, next + 2);
    if (after != std::string::npos && word_is(s, after, word_at(s, after), "ALTER")) return 0;
  }
  // Same length: the definition's line and column numbers stay those of the stored text.
  script->replace(at, 6, "ALTER ");
  return 0;
}
