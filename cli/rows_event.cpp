#include "rows_event.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk {

namespace {

constexpr char kRowsOpening[] = "{\"event\":\"rows\",";
constexpr char kRowsMember[] = ",\"rows\":[";

// The usual test for a zero byte: the lowest marked byte is exact (a borrow can only mark
// bytes above a true one), which is all the scan needs.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
inline uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHigh; }
inline uint64_t bytes_equal(uint64_t w, unsigned char c) { return zero_bytes(w ^ (kOnes * c)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller): the unit, or -1.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The escape at p (at its backslash): its code point, a surrogate pair taken as one, and the
// position after it; null when it is no escape a JSON writer produces.
const char* read_escape(const char* p, const char* end, uint32_t* cp) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"': *cp = '"'; return p + 2;
    case '\\': *cp = '\\'; return p + 2;
    case '/': *cp = '/'; return p + 2;
    case 'b': *cp = '\b'; return p + 2;
    case 'f': *cp = '\f'; return p + 2;
    case 'n': *cp = '\n'; return p + 2;
    case 'r': *cp = '\r'; return p + 2;
    case 't': *cp = '\t'; return p + 2;
    case 'u': break;
    default: return nullptr;
  }
  if (end - p < 6) return nullptr;
  const int32_t unit = hex4(p + 2);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
  if (unit < 0xD800 || unit > 0xDBFF) {
    *cp = uint32_t(unit);
    return p + 6;
  }
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
  const int32_t low = hex4(p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  *cp = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
  return p + 12;
}

char* put_utf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = char(cp);
  } else if (cp < 0x800) {
    *o++ = char(0xC0 | cp >> 6);
    *o++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = char(0xE0 | cp >> 12);
    *o++ = char(0x80 | (cp >> 6 & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  } else {
    *o++ = char(0xF0 | cp >> 18);
    *o++ = char(0x80 | (cp >> 12 & 0x3F));
    *o++ = char(0x80 | (cp >> 6 & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  }
  return o;
}

// How a string's characters are written: csv before it is known to need quotes (a character
// that needs them stops the pass), csv between quotes, tsv with its backslash escapes.
enum class TextMode { kCsvPlain, kCsvQuoted, kTsv };

// Writes the text of the string at p (just after its opening quote) to *o, unescaped; returns
// the position after its closing quote, null when malformed. In kCsvPlain, returns p's own
// pointer value with *needs_quotes set once a comma, quote, CR or LF turns up.
//
// Bytes between escapes are copied as they stand: a JSON string holds no raw control
// character and no raw backslash, so only escapes can yield what csv quotes or tsv escapes.
// Eight bytes at a time are copied ahead; the caller's room covers the overshoot, because the
// text written never outruns the event bytes read.
template <TextMode M>
const char* write_text(const char* p, const char* end, char** out, bool* needs_quotes) {
  char* o = *out;
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      uint64_t care = bytes_equal(w, '"') | bytes_equal(w, '\\');
      if (M == TextMode::kCsvPlain) care |= bytes_equal(w, ',');
      memcpy(o, &w, 8);
      if (care) {
        const int k = __builtin_ctzll(care) >> 3;
        p += k;
        o += k;
        break;
      }
      p += 8;
      o += 8;
    }
    if (p == end) return nullptr;
    const char c = *p;
    if (c == '"') {
      *out = o;
      return p + 1;
    }
    if (c != '\\') {
      if (M == TextMode::kCsvPlain && c == ',') {
        *needs_quotes = true;
        return p;
      }
      *o++ = c;
      ++p;
      continue;
    }
    uint32_t cp;
    p = read_escape(p, end, &cp);
    if (!p) return nullptr;
    switch (M) {
      case TextMode::kCsvPlain:
        if (cp == '"' || cp == '\r' || cp == '\n' || cp == ',') {
          *needs_quotes = true;
          return p;
        }
        o = put_utf8(o, cp);
        break;
      case TextMode::kCsvQuoted:
        if (cp == '"') *o++ = '"';
        o = put_utf8(o, cp);
        break;
      case TextMode::kTsv:
        switch (cp) {
          case '\t': *o++ = '\\'; *o++ = 't'; break;
          case '\n': *o++ = '\\'; *o++ = 'n'; break;
          case '\r': *o++ = '\\'; *o++ = 'r'; break;
          case '\\': *o++ = '\\'; *o++ = '\\'; break;
          default: o = put_utf8(o, cp);
        }
        break;
    }
  }
}

// A csv field: as it stands when nothing in it needs quotes, else (or when empty, so that it
// differs from NULL) between quotes with its quotes doubled.
const char* write_csv_text(const char* p, const char* end, char** out) {
  char* const start = *out;
  bool needs_quotes = false;
  const char* after = write_text<TextMode::kCsvPlain>(p, end, out, &needs_quotes);
  if (!needs_quotes && (!after || *out != start)) return after;
  char* o = start;
  *o++ = '"';
  after = write_text<TextMode::kCsvQuoted>(p, end, &o, nullptr);
  if (!after) return nullptr;
  *o++ = '"';
  *out = o;
  return after;
}

// A JSON string kept as it stands (for jsonl): the position after its closing quote.
const char* copy_json_string(const char* p, const char* end, char** out) {
  const char* const begin = p - 1;  // its opening quote
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      const uint64_t care = bytes_equal(w, '"') | bytes_equal(w, '\\');
      if (care) {
        p += __builtin_ctzll(care) >> 3;
        break;
      }
      p += 8;
    }
    if (p == end) return nullptr;
    if (*p == '"') break;
    if (*p == '\\') {
      if (end - p < 2) return nullptr;
      p += 2;
    } else {
      ++p;
    }
  }
  ++p;
  memcpy(*out, begin, size_t(p - begin));
  *out += p - begin;
  return p;
}

bool literal_at(const char* p, const char* end, const char* word, size_t n) {
  return size_t(end - p) >= n && memcmp(p, word, n) == 0;
}

// The bytes a JSON number is made of, by byte value.
struct NumberBytes {
  bool in[256] = {};
  constexpr NumberBytes() {
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    for (unsigned char c : {'-', '+', '.', 'e', 'E'}) in[c] = true;
  }
};
constexpr NumberBytes kNumberBytes;

// A number as the library wrote it: up to the ',' or ']' after it.
const char* copy_number(const char* p, const char* end, char** out) {
  const char* q = p;
  while (q < end && kNumberBytes.in[static_cast<unsigned char>(*q)]) ++q;
  if (q == p) return nullptr;
  memcpy(*out, p, size_t(q - p));
  *out += q - p;
  return q;
}

template <RowsForm F>
const char* write_cell(const char* p, const char* end, const RowsLayout& layout, char** o) {
  switch (*p) {
    case '"':
      if (F == RowsForm::kCsv) return write_csv_text(p + 1, end, o);
      if (F == RowsForm::kTsv) return write_text<TextMode::kTsv>(p + 1, end, o, nullptr);
      return copy_json_string(p + 1, end, o);
    case 'n':
      if (!literal_at(p, end, "null", 4)) return nullptr;
      if (F == RowsForm::kJsonl) {
        memcpy(*o, "null", 4);
        *o += 4;
      } else {
        memcpy(*o, layout.null_text.data(), layout.null_text.size());
        *o += layout.null_text.size();
      }
      return p + 4;
    case 't':
      if (!literal_at(p, end, "true", 4)) return nullptr;
      if (F == RowsForm::kJsonl) {
        memcpy(*o, "true", 4);
        *o += 4;
      } else {
        *(*o)++ = '1';
      }
      return p + 4;
    case 'f':
      if (!literal_at(p, end, "false", 5)) return nullptr;
      if (F == RowsForm::kJsonl) {
        memcpy(*o, "false", 5);
        *o += 5;
      } else {
        *(*o)++ = '0';
      }
      return p + 5;
    default:
      return copy_number(p, end, o);
  }
}

template <RowsForm F>
const char* write_row_as(const char* p, const char* end, const RowsLayout& layout,
                         RowsBuffer* out) {
  ++p;  // the row's '['
  // What a row's line can take beyond the event bytes it comes from (see write_text).
  char* o = out->reserve(size_t(end - p) + layout.row_slack);
  size_t j = 0;
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      if (p == end || j == layout.columns) return nullptr;
      if (F == RowsForm::kJsonl) {
        memcpy(o, layout.keys[j].data(), layout.keys[j].size());
        o += layout.keys[j].size();
      } else if (j > 0) {
        *o++ = F == RowsForm::kCsv ? ',' : '\t';
      }
      p = write_cell<F>(p, end, layout, &o);
      ++j;
      if (!p || p == end) return nullptr;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p != ',') return nullptr;
      ++p;
    }
  }
  if (F == RowsForm::kCsv) {
    *o++ = '\r';
  } else if (F == RowsForm::kJsonl) {
    if (j == 0) *o++ = '{';
    *o++ = '}';
  }
  *o++ = '\n';
  out->commit(o);
  return p;
}

// A name as a JSON string, as yyjson writes it.
std::string json_string(const std::string& s) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(d, yyjson_mut_strn(d, s.data(), s.size()));
  size_t n = 0;
  char* w = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &n);
  std::string out = w ? std::string(w, n) : "\"\"";
  free(w);
  yyjson_mut_doc_free(d);
  return out;
}

}  // namespace

RowsLayout rows_layout(RowsForm form, const std::string& null_text,
                       const std::vector<std::string>& names) {
  RowsLayout l;
  l.form = form;
  l.null_text = null_text;
  l.columns = names.size();
  size_t widest = form == RowsForm::kJsonl ? 0 : null_text.size();
  if (form == RowsForm::kJsonl) {
    for (size_t i = 0; i < names.size(); ++i) {
      l.keys.push_back((i ? "," : "{") + json_string(names[i]) + ":");
      if (l.keys.back().size() > widest) widest = l.keys.back().size();
    }
  }
  // Per cell: a NULL's text or a key, and a separator; per row: its line end and the eight
  // bytes copied ahead.
  l.row_slack = names.size() * (widest + 1) + 16;
  return l;
}

void RowsBuffer::append(const char* s, size_t n) {
  char* o = reserve(n);
  memcpy(o, s, n);
  size_ += n;
}

char* RowsBuffer::reserve(size_t n) {
  if (capacity_ - size_ < n) {
    size_t cap = capacity_ ? capacity_ : size_t(64) << 10;
    while (cap - size_ < n) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_) memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  return data_.get() + size_;
}

bool is_rows_event(const char* event, size_t length) {
  return length >= sizeof kRowsOpening - 1 &&
         memcmp(event, kRowsOpening, sizeof kRowsOpening - 1) == 0;
}

const char* rows_start(const char* event, size_t length) {
  if (!is_rows_event(event, length)) return nullptr;
  // The member follows the event's batch and result numbers, within its first bytes.
  const size_t window = length < 96 ? length : 96;
  const void* at = memmem(event, window, kRowsMember, sizeof kRowsMember - 1);
  if (!at) return nullptr;
  const char* p = static_cast<const char*>(at) + sizeof kRowsMember - 1;
  return p < event + length ? p : nullptr;
}

const char* write_row(const char* p, const char* end, const RowsLayout& layout, RowsBuffer* out) {
  if (p == end || *p != '[') return nullptr;
  switch (layout.form) {
    case RowsForm::kCsv: return write_row_as<RowsForm::kCsv>(p, end, layout, out);
    case RowsForm::kTsv: return write_row_as<RowsForm::kTsv>(p, end, layout, out);
    case RowsForm::kJsonl: return write_row_as<RowsForm::kJsonl>(p, end, layout, out);
  }
  return nullptr;
}

}  // namespace zelk
