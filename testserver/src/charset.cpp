/*
 * Converts text between UTF-8, UTF-16LE and code page 1252, with a constant table as the one piece
 * of shared data. UTF-8 input goes through next_cp one code point at a time, and the caller
 * re-encodes, maps or counts the result. The opposite direction joins surrogate pairs itself and
 * writes through put_utf8. Broken input does not fail a call: it turns into U+FFFD, which becomes
 * '?' in code page 1252.
 */
#include "charset.h"

namespace zts {

namespace {

// Decodes one code point from s at i (advancing i); U+FFFD on a broken sequence.
uint32_t next_cp(const std::string& s, size_t& i) {
  auto b = uint8_t(s[i++]);
  if (b < 0x80) return b;
  int extra = (b >= 0xF0) ? 3 : (b >= 0xE0) ? 2 : (b >= 0xC0) ? 1 : -1;
  if (extra < 0 || b >= 0xF8) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. E2 82 AC starts as 2 and ends as 0x20AC.
  uint32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so the next call starts on it: C3 41 yields U+FFFD and
    // then 'A'.
    if (i >= s.size() || (uint8_t(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (uint8_t(s[i++]) & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Code points of bytes 0x80..0x9F in code page 1252 (0 where the byte is undefined).
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

}  // namespace

std::string utf8_to_utf16le(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    auto unit = [&out](uint32_t u) {
      out += char(u & 0xFF);
      out += char(u >> 8);
    };
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string utf16le_to_utf8(const uint8_t* p, size_t nbytes) {
  std::string out;
  out.reserve(nbytes / 2);
  // An odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < nbytes; i += 2) {
    uint32_t u = p[i] | (uint32_t(p[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < nbytes) {
      uint32_t lo = p[i + 2] | (uint32_t(p[i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        // Skips the low surrogate; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    put_utf8(out, u);
  }
  return out;
}

std::string utf8_to_cp1252(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += char(cp);
      continue;
    }
    char c = '?';
    // The table's 0 entries cannot match, since code points below 0x80 were handled above.
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == cp) {
        c = char(0x80 + k);
        break;
      }
    }
    out += c;
  }
  return out;
}

size_t utf16_units(const std::string& s) {
  size_t n = 0;
  // Counts a surrogate pair as two, so the result is half the byte length utf8_to_utf16le returns.
  for (size_t i = 0; i < s.size();) n += next_cp(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

}  // namespace zts
