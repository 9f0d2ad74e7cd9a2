/*
 * Measures UTF-8 text in terminal columns and cuts it to a given width. display_width and fit_cell
 * both step through the bytes with decode and take each code point's width from codepoint_width,
 * which searches two range tables. Sharing these steps keeps a fitted cell's measured width in
 * agreement with the limit it was cut to.
 */
#include "text_width.h"

#include <algorithm>
#include <iterator>

namespace zelk {

namespace {

// Both ends are included. Tables of these must stay sorted and free of overlaps, since in()
// searches them by halves.
struct Range {
  char32_t first, last;
};

// Combining marks and zero-width characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian Wide (W) and Full-width (F) blocks, and the emoji blocks terminals draw wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},
    {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c. For U+231B
  // that is 231A to 231B, a match; U+231C lands on the same range and fails its upper end.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}

// Decodes one code point at `s[i]`; returns its length in bytes (1 for an invalid byte, whose
// code point is then U+FFFD).
size_t decode(std::string_view s, size_t i, char32_t* cp) {
  const unsigned char b = s[i];
  // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A
  // continuation byte gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 1) {
    *cp = b;
    return 1;
  }
  if (n == 0 || i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // Keeps the lead byte's payload bits. For E2 80 A6 that is 2, and adding six bits from each
  // later byte gives 0x80, then 0x2026.
  char32_t v = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      // Stepping over one byte only lets decoding resume at the next, so a valid character after a
      // broken sequence is kept.
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

}  // namespace

int codepoint_width(char32_t c) {
  // Neither table has an entry below U+0300, so plain text skips both searches.
  if (c < 0x300) return 1;
  // Must come before the wide test: U+3099, a combining mark, lies inside a wide range as well and
  // would count 2.
  if (in(kZeroWidth, c)) return 0;
  return in(kWide, c) ? 2 : 1;
}

int display_width(std::string_view utf8) {
  int w = 0;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    i += decode(utf8, i, &c);
    w += codepoint_width(c);
  }
  return w;
}

// Needs max_width of at least 1, the room the ellipsis takes. With 5, "abcde" is returned whole
// and "abcdef" becomes "abcd…".
std::string fit_cell(std::string_view utf8, int max_width) {
  static constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026
  std::string out;
  out.reserve(utf8.size());
  int width = 0;
  size_t cut_at = std::string::npos;  // where the text stands when one column is left for "…"
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    const size_t n = decode(utf8, i, &c);
    const bool control = c < 0x20 || c == 0x7F;
    // CR LF is one line break: one space.
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      // Skips the CR alone; the LF then gives the single space.
      i += 1;
      continue;
    }
    const int w = control ? 1 : codepoint_width(c);
    // Remembers the cut point but does not cut yet, as the text may still end within the limit.
    if (cut_at == std::string::npos && width + w > max_width - 1) cut_at = out.size();
    if (width + w > max_width) {
      out.resize(cut_at);
      out += kEllipsis;
      return out;
    }
    // A length of 1 marks a bad byte, shown as a question mark; a U+FFFD really present in the
    // text is three bytes long and is copied.
    if (control)
      out += ' ';
    else if (c == 0xFFFD && n == 1)
      out += '?';
    else
      out.append(utf8.substr(i, n));
    width += w;
    i += n;
  }
  return out;
}

}  // namespace zelk
