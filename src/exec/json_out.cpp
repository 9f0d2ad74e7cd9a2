// An answer text written straight into one growing buffer: the rows of a big result need no
// document holding every value, and the buffer becomes the answer itself. Every number and
// string comes out as yyjson writes it without flags (the differential and fuzz tests hold
// the two writers to that).
#include "exec/exec.h"

#include <charconv>
#include <cstring>

const char zk_rows_marker[2] = "\x01";

namespace {

constexpr size_t kFirstCap = size_t(64) << 10;
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kConvError[] = "<conv_err>";

// Grows the buffer to hold n more bytes, by doubling through the answers' allocator.
__attribute__((noinline)) char* grow(zk_json_out* o, size_t n) {
  if (o->oom) return nullptr;
  size_t cap = o->cap ? o->cap : kFirstCap;
  while (cap - o->len < n) cap *= 2;
  const yyjson_alc* alc = zk_alc();
  char* p = static_cast<char*>(o->buf ? alc->realloc(alc->ctx, o->buf, o->cap, cap)
                                      : alc->malloc(alc->ctx, cap));
  if (!p) {
    o->oom = 1;
    return nullptr;
  }
  o->buf = p;
  o->cap = cap;
  return p + o->len;
}

// Room for n more bytes; once memory ran out, none.
inline char* room(zk_json_out* o, size_t n) {
  if (__builtin_expect(o->cap - o->len >= n && !o->oom, 1)) return o->buf + o->len;
  return grow(o, n);
}

// Length of the well-formed UTF-8 sequence at s[0..n) (no overlong forms, no surrogates,
// nothing past U+10FFFF), 0 when none starts there.
size_t utf8_seq(const unsigned char* s, size_t n) {
  const unsigned b = s[0];
  if (b < 0xC2) return 0;  // continuation bytes and overlong two-byte forms
  if (b < 0xE0) return n >= 2 && (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b < 0xF0) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (b == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (b == 0xED && s[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b > 0xF4 || n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 ||
      (s[3] & 0xC0) != 0x80) {
    return 0;
  }
  if (b == 0xF0 && s[1] < 0x90) return 0;  // overlong
  if (b == 0xF4 && s[1] >= 0x90) return 0;  // past U+10FFFF
  return 4;
}

// Whether any byte of w needs more than a copy: one below 0x20 or from 0x80 on, a quote or
// a backslash (the usual test for a zero byte, applied to w and to w with each sought byte
// taken out).
bool needs_care(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  const uint64_t zero_q = (quote - kOnes) & ~quote, zero_b = (backslash - kOnes) & ~backslash;
  return ((w | below | zero_q | zero_b) & kHigh) != 0;
}

// Whether s[0..n) is plain ASCII that stands in a JSON string as it is: eight bytes at a time,
// the last eight overlapping the ones before, a short text padded with blanks.
bool plain_ascii(const unsigned char* u, size_t n) {
  uint64_t w;
  if (n < 8) {
    w = 0x2020202020202020ull;
    memcpy(&w, u, n);
    return !needs_care(w);
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    memcpy(&w, u + i, 8);
    if (needs_care(w)) return false;
  }
  if (i == n) return true;
  memcpy(&w, u + n - 8, 8);
  return !needs_care(w);
}

// The escape of byte c when it needs one, as yyjson writes it; 0 when it stands as it is.
size_t escape(unsigned char c, char* out) {
  switch (c) {
    case '"': out[0] = '\\'; out[1] = '"'; return 2;
    case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
    case '\b': out[0] = '\\'; out[1] = 'b'; return 2;
    case '\f': out[0] = '\\'; out[1] = 'f'; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\t': out[0] = '\\'; out[1] = 't'; return 2;
    default: break;
  }
  if (c >= 0x20) return 0;
  memcpy(out, "\\u00", 4);
  out[4] = kHex[c >> 4];
  out[5] = kHex[c & 15];
  return 6;
}

void out_uint(zk_json_out* o, uint64_t v) {
  char* p = room(o, 24);
  if (!p) return;
  o->len += size_t(std::to_chars(p, p + 24, v).ptr - p);
}

void out_hex(zk_json_out* o, const unsigned char* data, size_t n) {
  char* p = room(o, 4 + 2 * n);
  if (!p) return;
  *p++ = '"';
  *p++ = '0';
  *p++ = 'x';
  for (size_t i = 0; i < n; ++i) {
    *p++ = kHex[data[i] >> 4];
    *p++ = kHex[data[i] & 15];
  }
  *p++ = '"';
  o->len += 4 + 2 * n;
}

}  // namespace

void zk_out_int(zk_json_out* o, int64_t v) {
  char* p = room(o, 24);
  if (!p) return;
  o->len += size_t(std::to_chars(p, p + 24, v).ptr - p);
}

void zk_out_init(zk_json_out* o) { memset(o, 0, sizeof *o); }

void zk_out_free(zk_json_out* o) {
  const yyjson_alc* alc = zk_alc();
  if (o->buf) alc->free(alc->ctx, o->buf);
  if (o->segs) alc->free(alc->ctx, o->segs);
  zk_out_init(o);
}

void zk_out_raw(zk_json_out* o, const char* s, size_t n) {
  char* p = room(o, n);
  if (!p) return;
  memcpy(p, s, n);
  o->len += n;
}

bool zk_json_str_valid(const char* s, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t k = utf8_seq(u + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

void zk_out_str(zk_json_out* o, const char* s, size_t n) {
  // Six bytes per input byte is the most an escape takes; a long text is written in pieces
  // so that its worst case does not set the buffer's size.
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  if (plain_ascii(u, n)) {
    // The common cell: copied whole between its quotes.
    char* p = room(o, n + 2);
    if (!p) return;
    p[0] = '"';
    memcpy(p + 1, s, n);
    p[n + 1] = '"';
    o->len += n + 2;
    return;
  }
  const size_t start = o->len;
  if (!room(o, n + 2)) return;
  o->buf[o->len++] = '"';
  size_t i = 0;
  while (i < n) {
    const size_t chunk = n - i < 4096 ? n - i : 4096;
    char* p = room(o, chunk * 6 + 8);
    if (!p) return;
    char* const begin = p;
    const size_t end = i + chunk;
    while (i < end) {
      // Eight plain ASCII bytes at a time: none below 0x20, none a quote, a backslash or
      // the start of a multi-byte character.
      if (end - i >= 8) {
        uint64_t w;
        memcpy(&w, u + i, 8);
        if (!needs_care(w)) {
          memcpy(p, &w, 8);
          p += 8;
          i += 8;
          continue;
        }
      }
      const unsigned char c = u[i];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        *p++ = char(c);
        ++i;
      } else if (c < 0x80) {
        p += escape(c, p);
        ++i;
      } else {
        const size_t k = utf8_seq(u + i, n - i);
        if (k == 0) {
          o->invalid = 1;
          o->len = start;
          return;
        }
        memcpy(p, u + i, k);
        p += k;
        i += k;  // may pass `end` by up to three bytes; the slack above covers it
      }
    }
    o->len += size_t(p - begin);
  }
  zk_out_char(o, '"');
}

namespace {

// The shortest digits of v when v is the double nearest to m / 10^k for an m of at most 15
// digits and k from 0 to 9, the usual case of values that were typed or stored as decimals.
// No other decimal of at most 15 digits rounds to the same double, so m's digits are the
// shortest ones. Writes the digits of |v| and sets the decimal exponent of the first one;
// 0 when v is not such a value.
size_t short_decimal_digits(double v, char* digits, int* exp) {
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  constexpr double kLimit = 1e15;
  const double a = v < 0 ? -v : v;
  if (!(a >= 1e-9 && a < kLimit)) return 0;
  for (int k = 0; k < 10; ++k) {
    const double scaled = a * kTens[k];
    if (scaled >= kLimit) return 0;
    const uint64_t m = uint64_t(scaled + 0.5);
    // Both operands are exact and the division is rounded once: equal means nearest.
    if (m == 0 || double(m) / kTens[k] != a) continue;
    uint64_t t = m;
    int trailing = 0;
    while (t % 10 == 0) {
      t /= 10;
      ++trailing;
    }
    const size_t nd = size_t(std::to_chars(digits, digits + 16, t).ptr - digits);
    *exp = int(nd) + trailing - 1 - k;
    return nd;
  }
  return 0;
}

}  // namespace

size_t zk_json_real(double v, char* out) {
  // The shortest digits, then yyjson's layout: plain decimals for a decimal exponent from -6
  // to 20 (an integral value ends in ".0"), otherwise d.ddde-N without a '+'.
  char* o = out;
  char digits[24];
  int exp = 0;
  size_t nd = short_decimal_digits(v, digits, &exp);
  if (nd > 0) {
    if (v < 0) *o++ = '-';
  } else {
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') *o++ = *p++;
    for (; p < r.ptr && *p != 'e'; ++p) {
      if (*p != '.') digits[nd++] = *p;
    }
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  }
  if (exp >= -6 && exp <= 20) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      *o++ = '0';
      *o++ = '.';
      for (int k = 0; k < -point; ++k) *o++ = '0';
      memcpy(o, digits, nd);
      o += nd;
    } else if (size_t(point) < nd) {
      memcpy(o, digits, size_t(point));
      o += point;
      *o++ = '.';
      memcpy(o, digits + point, nd - size_t(point));
      o += nd - size_t(point);
    } else {
      memcpy(o, digits, nd);
      o += nd;
      for (size_t k = nd; k < size_t(point); ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, exp).ptr;
  }
  return size_t(o - out);
}

void zk_out_value(zk_json_out* o, const zk_value* v) {
  switch (v->t) {
    case zk_value::tag::null: zk_out_raw(o, "null", 4); return;
    case zk_value::tag::conv_err: zk_out_str(o, kConvError, sizeof kConvError - 1); return;
    case zk_value::tag::boolean:
      if (v->b) zk_out_raw(o, "true", 4); else zk_out_raw(o, "false", 5);
      return;
    case zk_value::tag::uint: out_uint(o, v->u); return;
    case zk_value::tag::sint: zk_out_int(o, v->i); return;
    case zk_value::tag::real: {
      char* p = room(o, 40);
      if (p) o->len += zk_json_real(v->d, p);
      return;
    }
    case zk_value::tag::number: zk_out_raw(o, v->num, v->n); return;
    case zk_value::tag::text: zk_out_str(o, v->s, v->n); return;
    case zk_value::tag::hex:
      out_hex(o, reinterpret_cast<const unsigned char*>(v->s), v->n);
      return;
  }
}

void zk_out_end_segment(zk_json_out* o) {
  if (o->oom) return;
  if (o->nsegs == o->segs_cap) {
    const int cap = o->segs_cap ? o->segs_cap * 2 : 16;
    const yyjson_alc* alc = zk_alc();
    void* p = o->segs ? alc->realloc(alc->ctx, o->segs, size_t(o->segs_cap) * sizeof(size_t),
                                     size_t(cap) * sizeof(size_t))
                      : alc->malloc(alc->ctx, size_t(cap) * sizeof(size_t));
    if (!p) {
      o->oom = 1;
      return;
    }
    o->segs = static_cast<size_t*>(p);
    o->segs_cap = cap;
  }
  o->segs[o->nsegs++] = o->len;
}

namespace {

// Bytes below 0x20 stand escaped in every string yyjson writes: each 0x01 is a marker.
size_t count_markers(const char* skel, size_t len) {
  size_t markers = 0;
  for (const char* p = skel; (p = static_cast<const char*>(memchr(p, zk_rows_marker[0],
                                                                 len - size_t(p - skel))));
       ++p) {
    ++markers;
  }
  return markers;
}

// buf holds the row arrays one after the other; each moves, in place, to where its marker
// (at[j]) stands in the skeleton, and the skeleton's text fills the gaps. Segments are moved
// from the last back: each only moves towards the end, past the segments before it.
void splice(char* buf, size_t total, const zk_json_out* rows, const char* skel, size_t skel_len,
            const size_t* at, size_t markers) {
  for (size_t j = markers; j-- > 0;) {
    const size_t seg_start = j ? rows->segs[j - 1] : 0;
    const size_t seg_len = rows->segs[j] - seg_start;
    const size_t dest = at[j] - j + seg_start;  // skeleton bytes before it, and the rows before
    memmove(buf + dest, buf + seg_start, seg_len);
    const size_t piece_from = at[j] + 1;
    const size_t piece_to = j + 1 < markers ? at[j + 1] : skel_len;
    memcpy(buf + dest + seg_len, skel + piece_from, piece_to - piece_from);
  }
  memcpy(buf, skel, at[0]);
  buf[total] = '\0';
}

}  // namespace

char* zk_finish_spliced(yyjson_mut_doc* doc, zk_json_out* rows) {
  struct rows_guard {
    zk_json_out* o;
    ~rows_guard() { zk_out_free(o); }
  } guard{rows};
  if (rows && rows->oom) {
    // Some rows never reached the text: the document's markers would stand unreplaced.
    yyjson_mut_doc_free(doc);
    return zk_out_of_memory_json();
  }
  if (!rows || rows->nsegs == 0) return zk_finish_doc(doc);
  if (!doc) return zk_err_json();
  // The document holds everything but the rows: written small, then the rows are moved, in
  // place, to where their markers stand, and the document's text fills the gaps.
  yyjson_write_err err{};
  size_t skel_len = 0;
  char* skel = yyjson_mut_write_opts(doc, 0, zk_alc(), &skel_len, &err);
  yyjson_mut_doc_free(doc);
  if (!skel) {
    zk_set_write_error(&err);
    return zk_err_json();
  }
  const yyjson_alc* alc = zk_alc();
  struct skel_guard {
    const yyjson_alc* alc;
    char* p;
    ~skel_guard() { alc->free(alc->ctx, p); }
  } sg{alc, skel};
  if (rows->invalid) {
    zk_seterr("%s", zk_not_utf8_text);
    return zk_err_json();
  }
  const size_t markers = count_markers(skel, skel_len);
  if (markers != size_t(rows->nsegs)) return zk_out_of_memory_json();
  const size_t total = skel_len - markers + rows->len;
  char* buf = static_cast<char*>(alc->realloc(alc->ctx, rows->buf, rows->cap, total + 1));
  if (!buf) return zk_out_of_memory_json();
  rows->buf = buf;
  rows->cap = total + 1;
  size_t* at = static_cast<size_t*>(alc->malloc(alc->ctx, markers * sizeof(size_t)));
  if (!at) return zk_out_of_memory_json();
  size_t k = 0;
  for (size_t i = 0; i < skel_len; ++i) {
    if (skel[i] == zk_rows_marker[0]) at[k++] = i;
  }
  splice(buf, total, rows, skel, skel_len, at, markers);
  alc->free(alc->ctx, at);
  rows->buf = nullptr;  // the answer now
  return buf;
}
