// zk_sql_escape and zk_ident_escape: input bytes 0-1 choose the buffer size (1..600), the rest
// is the text. The call succeeds exactly when the text is allowed and fits, and what it wrote
// gives the text back; a refusal leaves the empty text.
#include <cstring>
#include <vector>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

constexpr size_t kGuard = 8;  // bytes past the buffer that must stay untouched
// Not zero, so a terminator written past the size shows up in the guard, and a refusal that never
// writes out[0] is not taken for the empty text.
constexpr char kFill = '\x5A';

bool guard_intact(const std::vector<char>& out, size_t size) {
  for (size_t i = size; i < out.size(); ++i) {
    if (out[i] != kFill) return false;
  }
  return true;
}

int check_sql(const std::string& text, size_t size) {
  std::vector<char> out(size + kGuard, kFill);
  int rc = zk_sql_escape(text.c_str(), out.data(), size);
  if (!guard_intact(out, size)) return broken("sql: wrote past the buffer");

  bool allowed = true;
  size_t quotes = 0;
  // Read as unsigned, or the bytes of UTF-8 sequences could be negative and count as control
  // bytes.
  for (unsigned char c : text) {
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') allowed = false;
    if (c == '\'') ++quotes;
  }
  // Each quote takes one byte more, and the NUL one: a'b needs 3 + 1 + 1 = 5 bytes. Below 3 bytes
  // even the empty text must be refused.
  bool fits = size >= 3 && text.size() + quotes + 1 <= size;
  if (rc != ((allowed && fits) ? 0 : -1)) return broken("sql: wrong result");
  if (rc != 0) return out[0] == '\0' ? 0 : broken("sql: a refusal left more than the empty text");

  if (!memchr(out.data(), '\0', size)) return broken("sql: no NUL within the size");
  std::string undoubled;
  for (const char* p = out.data(); *p; ++p) {
    // Steps onto the quote's twin, so the pair is added once; a quote just before the NUL fails
    // here, before the loop could step past the end.
    if (*p == '\'' && *++p != '\'') return broken("sql: a single quote left alone");
    undoubled += *p;
  }
  if (undoubled != text) return broken("sql: undoubling does not give the text back");
  return 0;
}

int check_ident(const std::string& text, size_t size) {
  std::vector<char> out(size + kGuard, kFill);
  int rc = zk_ident_escape(text.c_str(), out.data(), size);
  if (!guard_intact(out, size)) return broken("ident: wrote past the buffer");

  bool allowed = true;
  std::string doubled;
  for (unsigned char c : text) {
    // Stricter than for strings: tab, LF and CR are refused too.
    if (c < 32) allowed = false;
    doubled += char(c);
    if (c == ']') doubled += ']';
  }
  // The 3 are both brackets and the NUL: a]b doubles to 4 bytes and needs 7.
  bool fits = size >= 5 && doubled.size() + 3 <= size;
  if (rc != ((allowed && fits) ? 0 : -1)) return broken("ident: wrong result");
  if (rc != 0) return out[0] == '\0' ? 0 : broken("ident: a refusal left more than the empty text");

  const size_t n = doubled.size();
  // In bounds, since success was only accepted above when n + 3 <= size.
  if (out[n + 2] != '\0') return broken("ident: not NUL-terminated after the bracket");
  if (out[0] != '[' || out[n + 1] != ']') return broken("ident: not bracketed");
  if (doubled.compare(0, n, out.data() + 1, n) != 0) return broken("ident: inside differs");
  return 0;
}

}  // namespace

int zelk_fuzz_escape(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // High byte first: 0x02 0x57 is 599 and gives 600, 0x02 0x58 wraps to 1.
  const size_t out_size = 1 + ((static_cast<size_t>(data[0]) << 8) | data[1]) % 600;
  const std::string text = as_text(data + 2, size - 2);
  if (int rc = check_sql(text, out_size)) return rc;
  return check_ident(text, out_size);
}
