// The fuzz entry points and the checks they share. Each entry point feeds one pure part of the
// library (no server) and checks what must hold for every input. It returns 0 when every
// invariant held, otherwise 1 after naming the broken one on stderr: the libFuzzer driver turns
// that into a crash, the corpus replay of the unit tests into a failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

int zelk_fuzz_split_go(const uint8_t* data, size_t size);
int zelk_fuzz_conn_parse(const uint8_t* data, size_t size);
int zelk_fuzz_escape(const uint8_t* data, size_t size);
int zelk_fuzz_text(const uint8_t* data, size_t size);
int zelk_fuzz_envelope(const uint8_t* data, size_t size);
int zelk_fuzz_ops(const uint8_t* data, size_t size);
int zelk_fuzz_literal(const uint8_t* data, size_t size);
int zelk_fuzz_job_control(const uint8_t* data, size_t size);
int zelk_fuzz_cell_text(const uint8_t* data, size_t size);

namespace zelk_fuzz {

inline int broken(const char* what) {
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  return 1;
}

// The input up to its first NUL: the library's texts are NUL-terminated.
inline std::string as_text(const uint8_t* data, size_t size) {
  size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(data), n);
}

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when none starts there. Written apart from the library's own
// scanner so that the two check each other.
inline size_t utf8_sequence(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  unsigned cp, min;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
  else return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned c = at(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

inline bool utf8_valid(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Length of the longest prefix of the valid UTF-8 text s that holds at most max bytes and ends
// between two characters.
inline size_t utf8_cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t p = max;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace zelk_fuzz
