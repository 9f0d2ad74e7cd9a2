/*
 * Turns the raw bytes of a file or of standard input into UTF-8 text. read_text_file gathers the
 * bytes and decode_text picks a path by the leading byte-order mark: UTF-16 is rebuilt one code
 * point at a time, while other input is checked in place and then copied unchanged. A failure
 * travels up as false with a reason until read_text_file throws it with the source's name in
 * front.
 */
#include "input.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "args.h"

namespace zelk {

namespace {

// Does no range check: from_utf16 has already refused lone surrogates and cannot exceed 0x10FFFF.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool from_utf16(const std::string& b, bool big_endian, std::string* out, std::string* error) {
  if (b.size() % 2) {
    *error = "UTF-16 text with an odd number of bytes";
    return false;
  }
  auto unit = [&](size_t i) -> char32_t {
    const unsigned char x = b[i], y = b[i + 1];
    return big_endian ? char32_t(x << 8 | y) : char32_t(y << 8 | x);
  };
  // Starts past the two-byte mark, yet i still counts from the start of the input, so reported
  // offsets match the file.
  for (size_t i = 2; i < b.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 2 < b.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step then
      // skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      *error = "invalid UTF-16: unpaired surrogate at byte " + std::to_string(i);
      return false;
    }
    if (c == 0) {
      *error = "holds a NUL character at byte " + std::to_string(i);
      return false;
    }
    append_utf8(*out, c);
  }
  return true;
}

// Offset of the first byte that breaks UTF-8 (overlong forms and surrogates included), or npos.
size_t invalid_utf8_at(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size();) {
    const unsigned char b = s[i];
    // C0 and C1 could only start overlong forms, and F5 upwards would pass 0x10FFFF, so they get
    // length 0 like stray continuation bytes.
    size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3
             : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char x = s[i + k];
      if ((x & 0xC0) != 0x80) return i;
      c = (c << 6) | (x & 0x3F);
    }
    if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return i;
    i += n;
  }
  return std::string::npos;
}

}  // namespace

bool decode_text(const std::string& bytes, std::string* utf8, std::string* error) {
  utf8->clear();
  // Input shorter than the mark compares unequal, so empty or one-byte input is handled as plain
  // UTF-8.
  auto starts = [&](const char* p, size_t n) { return bytes.compare(0, n, p, n) == 0; };
  if (starts("\xFF\xFE", 2)) return from_utf16(bytes, false, utf8, error);
  if (starts("\xFE\xFF", 2)) return from_utf16(bytes, true, utf8, error);
  const size_t from = starts("\xEF\xBB\xBF", 3) ? 3 : 0;
  const size_t bad = invalid_utf8_at(bytes, from);
  if (bad != std::string::npos) {
    *error = "not valid UTF-8 at byte " + std::to_string(bad) +
             " (save it as UTF-8, or as UTF-16 with a byte-order mark)";
    return false;
  }
  // NUL is valid UTF-8 and passes the check above, so it needs its own search.
  const size_t nul = bytes.find('\0', from);
  if (nul != std::string::npos) {
    *error = "holds a NUL character at byte " + std::to_string(nul);
    return false;
  }
  utf8->assign(bytes, from);
  return true;
}

std::string read_text_file(const std::string& path) {
  std::string bytes;
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(path + ": " + strerror(errno));
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) throw UsageError(path + ": cannot be read");
    bytes = all.str();
  }
  std::string text, error;
  if (!decode_text(bytes, &text, &error))
    throw UsageError((path == "-" ? std::string("standard input") : path) + ": " + error);
  return text;
}

}  // namespace zelk
