// The bounded text builder: every fixed capacity of the library is filled through here, so a
// cut always falls on a character boundary and the answer stays valid UTF-8 for the writer.
#include "common/common.h"

#include <cstdio>
#include <cstring>

namespace {

// Sequence length announced by a UTF-8 lead byte; 0 for a byte that cannot lead one.
size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Drops a multi-byte character left incomplete at the end of s[0..n).
size_t drop_partial_tail(const char* s, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  size_t p = n;
  size_t tail = 0;
  while (p > 0 && tail < 3 && (u[p - 1] & 0xC0) == 0x80) {
    --p;
    ++tail;
  }
  if (p == 0) return n;
  size_t need = lead_length(u[p - 1]);
  if (need > 1 && need > tail + 1) return p - 1;
  return n;
}

}  // namespace

size_t zk_utf8_fit(const char* s, size_t len, size_t max) {
  if (len <= max) return len;
  if (max == 0 || !s) return 0;
  return drop_partial_tail(s, max);
}

// Length of the valid UTF-8 sequence starting at u[0], or 0 when none starts there.
static size_t valid_sequence(const unsigned char* u) {
  unsigned char b = u[0];
  size_t need = lead_length(b);
  if (need <= 1) return need;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range, narrowed for overlongs,
  if (b == 0xE0) lo = 0xA0;            // surrogates and code points past U+10FFFF
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  if (u[1] < lo || u[1] > hi) return 0;
  for (size_t i = 2; i < need; ++i) {
    if ((u[i] & 0xC0) != 0x80) return 0;
  }
  return need;
}

size_t zk_utf8_scrub(char* s) {
  if (!s) return 0;
  auto* u = reinterpret_cast<unsigned char*>(s);
  size_t replaced = 0;
  while (*u) {
    size_t n = valid_sequence(u);
    if (n == 0) {
      *u++ = '?';
      ++replaced;
    } else {
      u += n;
    }
  }
  return replaced;
}

bool zk_utf8_valid(const char* s) {
  if (!s) return true;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  while (*u) {
    const size_t n = valid_sequence(u);
    if (n == 0) return false;
    u += n;
  }
  return true;
}

size_t zk_utf16_length(const char* s) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); p && *p; ++p) {
    if ((*p & 0xC0) == 0x80) continue;  // inside a character
    n += *p >= 0xF0 ? 2 : 1;            // outside the BMP: a surrogate pair
  }
  return n;
}

void zk_text_init(zk_text* t, char* buf, size_t cap) {
  t->buf = buf;
  t->cap = buf ? cap : 0;
  t->len = 0;
  t->cut = false;
  if (t->cap > 0) t->buf[0] = '\0';
}

void zk_text_append(zk_text* t, const char* s, size_t n) {
  if (t->cut || t->cap == 0 || !s || n == 0) return;
  size_t room = t->cap - 1 - t->len;
  if (n <= room) {
    memcpy(t->buf + t->len, s, n);
    t->len += n;
  } else {
    // Judged over the whole text: the piece may end a character that an earlier one began.
    memcpy(t->buf + t->len, s, room);
    t->len = drop_partial_tail(t->buf, t->len + room);
    t->cut = true;
  }
  t->buf[t->len] = '\0';
}

void zk_text_puts(zk_text* t, const char* s) {
  if (s) zk_text_append(t, s, strlen(s));
}

void zk_text_vprintf(zk_text* t, const char* fmt, va_list ap) {
  if (t->cut || t->cap == 0 || !fmt) return;
  size_t room = t->cap - 1 - t->len;
  char* at = t->buf + t->len;
  int full = vsnprintf(at, room + 1, fmt, ap);
  if (full < 0) {
    *at = '\0';
    return;
  }
  if (static_cast<size_t>(full) <= room) {
    t->len += static_cast<size_t>(full);
    return;
  }
  // vsnprintf kept the first `room` bytes; the byte after them is gone, so judge the tail,
  // over the whole text as in zk_text_append.
  t->len = drop_partial_tail(t->buf, t->len + room);
  t->buf[t->len] = '\0';
  t->cut = true;
}

void zk_text_printf(zk_text* t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zk_text_vprintf(t, fmt, ap);
  va_end(ap);
}

void zk_copy_text(char* dst, size_t cap, const char* src) {
  zk_text t;
  zk_text_init(&t, dst, cap);
  zk_text_puts(&t, src);
}

void zk_format_text(char* dst, size_t cap, const char* fmt, ...) {
  zk_text t;
  zk_text_init(&t, dst, cap);
  va_list ap;
  va_start(ap, fmt);
  zk_text_vprintf(&t, fmt, ap);
  va_end(ap);
}
