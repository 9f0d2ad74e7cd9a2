// Rendering of one value of the current row as text, and of a whole row as typed JSON values.
#include "zelk_internal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kConvError[] = "<conv_err>";

bool is_byte_type(int code) {
  return code == SYBIMAGE || code == SYBVARBINARY || code == SYBBINARY;
}

bool is_trimmed_char_type(int code) {
  return code == SYBVARCHAR || code == SYBCHAR || code == SYBNVARCHAR;
}

bool is_char_type(int code) {
  return is_trimmed_char_type(code) || code == SYBTEXT || code == SYBNTEXT;
}

// dbconvert to SYBCHAR fills its destination with blanks up to the length it is given, so the
// length must fit the value: the value's own length for character data, a small bound for
// everything else (numbers, dates, identifiers; hexadecimal for a variant's bytes at worst).
DBINT dest_length(int code, DBINT len, size_t size) {
  const size_t full = size - 1;
  size_t want = size_t(len);
  if (!is_char_type(code)) {
    want = want * 2 + 64;
    if (want < 256) want = 256;
  }
  return DBINT(want < full ? want : full);
}

int render_hex(const BYTE* data, DBINT len, char* buf, size_t size, size_t* out_len) {
  if (size <= 2) return -1;
  buf[0] = '0';
  buf[1] = 'x';
  buf[2] = '\0';
  *out_len = 2;
  if (len == 0 || size <= 4) return 0;
  size_t n = size_t(len);
  const size_t room = (size - 1 - 2) / 2;
  if (n > room) n = room;
  char* p = buf + 2;
  for (size_t i = 0; i < n; ++i) {
    *p++ = kHexDigits[data[i] >> 4];
    *p++ = kHexDigits[data[i] & 15];
  }
  *p = '\0';
  *out_len = size_t(p - buf);
  return 0;
}

// ---- typed values

enum class Kind { kInteger, kBit, kReal, kExact, kText };

bool starts(const char* s, const char* word, size_t n) { return strncmp(s, word, n) == 0; }

// Chosen by the column's type name, in this order: a name holding "int", the name "bit", one
// holding "float" or "real", one holding "numeric" or "money". One pass over the name, as
// this runs for every cell.
Kind kind_of(const char* type) {
  if (strcmp(type, "bit") == 0) return Kind::kBit;  // holds no "int", so the order stands
  bool real = false, exact = false;
  for (const char* p = type; *p; ++p) {
    switch (*p) {
      case 'i': if (p[1] == 'n' && p[2] == 't') return Kind::kInteger; break;
      case 'f': real = real || starts(p, "float", 5); break;
      case 'r': real = real || starts(p, "real", 4); break;
      case 'n': exact = exact || starts(p, "numeric", 7); break;
      case 'm': exact = exact || starts(p, "money", 5); break;
      default: break;
    }
  }
  return real ? Kind::kReal : exact ? Kind::kExact : Kind::kText;
}

// A decimal text read as a double: from_chars (exact rounding, fast), strtod for what it
// leaves (a leading '+', say). False when the text is not wholly a finite number.
bool read_double(const char* text, size_t len, double* v) {
  auto r = std::from_chars(text, text + len, *v);
  if (r.ec != std::errc() || r.ptr != text + len) {
    char* end = nullptr;
    *v = strtod(text, &end);
    if (end != text + len) return false;
  }
  return std::isfinite(*v);
}

// Significant digits of a plain decimal text, trailing zeros included ("12.50" counts 4):
// a value of at most 15 of them survives the trip through a double unchanged.
int significant_digits(const char* text, size_t len) {
  int n = 0;
  bool leading = true;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    if (leading && text[i] == '0') continue;
    leading = false;
    ++n;
  }
  return n;
}

// A decimal text as sign, significant digits and the power of ten of the first digit, so
// that "12.50", "12.5" and "1.25e1" compare equal.
struct Decimal {
  bool negative = false;
  char digits[64];
  int ndigits = 0;
  int exponent = 0;
};

bool parse_decimal(std::string_view s, Decimal* d) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d->negative = s[i++] == '-';
  int before_point = 0;
  bool point = false, any = false, leading = true;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '.' && !point) {
      point = true;
      continue;
    }
    if (ch < '0' || ch > '9') break;
    any = true;
    if (leading && ch == '0') {
      if (point) --before_point;  // 0.00123: each zero after the point moves the first digit
      continue;
    }
    leading = false;
    if (d->ndigits >= int(sizeof d->digits)) return false;
    d->digits[d->ndigits++] = ch;
    if (!point) ++before_point;
  }
  if (!any) return false;
  int exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t e = i + 1;
    if (e < s.size() && s[e] == '+') ++e;
    auto r = std::from_chars(s.data() + e, s.data() + s.size(), exp);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  } else if (i != s.size()) {
    return false;
  }
  while (d->ndigits > 0 && d->digits[d->ndigits - 1] == '0') --d->ndigits;
  if (d->ndigits == 0) {
    d->negative = false;
    d->exponent = 0;
  } else {
    d->exponent = before_point + exp;
  }
  return true;
}

bool same_value(const Decimal& a, const Decimal& b) {
  return a.negative == b.negative && a.ndigits == b.ndigits && a.exponent == b.exponent &&
         memcmp(a.digits, b.digits, size_t(a.ndigits)) == 0;
}

// db-lib's digits as a JSON number: optional minus, an integer part without leading zeros
// (at least "0"), the fraction as sent. Null when the text is not of that shape.
yyjson_mut_val* exact_number(yyjson_mut_doc* doc, const char* text, size_t len) {
  char out[96];
  size_t o = 0, i = 0;
  if (len + 2 > sizeof out) return nullptr;
  if (text[i] == '-') out[o++] = text[i++];
  while (i < len && text[i] == '0' && i + 1 < len && text[i + 1] >= '0' && text[i + 1] <= '9') {
    ++i;
  }
  if (i == len || text[i] == '.') out[o++] = '0';
  bool point = false;
  size_t frac = 0;
  for (; i < len; ++i) {
    const char ch = text[i];
    if (ch == '.' && !point) {
      point = true;
    } else if (ch >= '0' && ch <= '9') {
      if (point) ++frac;
    } else {
      return nullptr;
    }
    out[o++] = ch;
  }
  if (point && frac == 0) --o;  // "12." is no JSON number
  return yyjson_mut_rawncpy(doc, out, o);
}

// decimal, numeric and money: a real where the double names the server's value, otherwise a
// number written from db-lib's exact digits.
yyjson_mut_val* decimal_value(yyjson_mut_doc* doc, const char* text, size_t len) {
  double v;
  if (!read_double(text, len, &v)) return nullptr;
  if (significant_digits(text, len) <= 15) return yyjson_mut_real(doc, v);
  Decimal sent, shortest;
  if (!parse_decimal({text, len}, &sent)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec == std::errc() && parse_decimal({buf, size_t(r.ptr - buf)}, &shortest) &&
      same_value(sent, shortest)) {
    return yyjson_mut_real(doc, v);
  }
  return exact_number(doc, text, len);
}

yyjson_mut_val* integer_value(yyjson_mut_doc* doc, const char* text, size_t len) {
  if (text[0] == '-') {
    int64_t v = 0;
    auto r = std::from_chars(text, text + len, v);
    if (r.ec == std::errc() && r.ptr == text + len) return yyjson_mut_sint(doc, v);
  } else {
    uint64_t v = 0;
    auto r = std::from_chars(text, text + len, v);
    if (r.ec == std::errc() && r.ptr == text + len) return yyjson_mut_uint(doc, v);
  }
  return nullptr;
}

yyjson_mut_val* real_value(yyjson_mut_doc* doc, const char* text, size_t len) {
  double v;
  return read_double(text, len, &v) ? yyjson_mut_real(doc, v) : nullptr;
}

yyjson_mut_val* typed_value(yyjson_mut_doc* doc, Kind kind, const char* text, size_t len) {
  yyjson_mut_val* v = nullptr;
  if (len > 0) {
    switch (kind) {
      case Kind::kInteger: v = integer_value(doc, text, len); break;
      case Kind::kBit: return yyjson_mut_bool(doc, text[0] == '1');
      case Kind::kReal: v = real_value(doc, text, len); break;
      case Kind::kExact: v = decimal_value(doc, text, len); break;
      case Kind::kText: break;
    }
  } else if (kind == Kind::kBit) {
    return yyjson_mut_bool(doc, false);
  }
  // Text that is no number of its kind stays text rather than becoming a wrong number.
  return v ? v : yyjson_mut_strncpy(doc, text, len);
}

// sx_cell that also gives the text's length.
int render_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null, size_t* out_len) {
  *out_len = 0;
  if (size > 0) buf[0] = '\0';
  if (is_null) *is_null = 0;
  if (!buf || size == 0) return -1;
  BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) {
    if (is_null) *is_null = 1;
    return 0;
  }
  if (len < 0) return -1;
  const int code = dbcoltype(dbproc, col);
  if (is_byte_type(code)) {
    return render_hex(data, len, buf, size, out_len);
  }
  // A zero-length value is the empty text; db-lib would answer a destination full of blanks.
  if (len == 0) return 0;

  DBINT r = dbconvert(dbproc, code, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf),
                      dest_length(code, len, size));
  if (r == 0) {
    buf[0] = '\0';
    return -1;
  }
  if (r < 0) r = 0;  // overflow: db-lib has reported it through the error handler
  size_t n = size_t(r) < size - 1 ? size_t(r) : size - 1;
  if (is_trimmed_char_type(code)) {
    while (n > 0 && buf[n - 1] == ' ') --n;
  }
  buf[n] = '\0';
  *out_len = n;
  return 0;
}

// Integers and bits straight from their bytes: the same number their text names, without
// a conversion to text and back for every cell. False leaves the value to the text path.
bool binary_value(DBPROCESS* dbproc, yyjson_mut_doc* doc, int col, Kind kind,
                  yyjson_mut_val** v) {
  const BYTE* data = dbdata(dbproc, col);
  if (!data) return false;  // NULL, or nothing db-lib can give
  const DBINT len = dbdatlen(dbproc, col);
  int64_t n;
  switch (dbcoltype(dbproc, col)) {
    case SYBINT1: if (len != 1) return false; n = *data; break;
    case SYBINT2: { int16_t x; if (len != 2) return false; memcpy(&x, data, 2); n = x; break; }
    case SYBINT4: { int32_t x; if (len != 4) return false; memcpy(&x, data, 4); n = x; break; }
    case SYBINT8: { if (len != 8) return false; memcpy(&n, data, 8); break; }
    case SYBBIT:
    case SYBBITN: if (len != 1 || kind != Kind::kBit) return false; n = *data; break;
    default: return false;
  }
  if (kind == Kind::kBit) {
    *v = yyjson_mut_bool(doc, n != 0);
  } else {
    *v = n < 0 ? yyjson_mut_sint(doc, n) : yyjson_mut_uint(doc, uint64_t(n));
  }
  return true;
}

}  // namespace

int sx_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null) {
  size_t len;
  return render_cell(dbproc, col, buf, size, is_null, &len);
}

int sx_append_row(DBPROCESS* dbproc, yyjson_mut_doc* doc, yyjson_mut_val* row, const sx_col* cols,
                  int ncols, char* buf, size_t size) {
  const bool attach = doc && row && yyjson_mut_is_arr(row);
  int rc = 0;
  for (int i = 1; i <= ncols; ++i) {
    const Kind kind = attach ? kind_of(cols[i - 1].type) : Kind::kText;
    yyjson_mut_val* v = nullptr;
    if ((kind == Kind::kInteger || kind == Kind::kBit) && binary_value(dbproc, doc, i, kind, &v)) {
      if (!v || !yyjson_mut_arr_append(row, v)) rc = -1;
      continue;
    }
    int is_null = 0;
    size_t len = 0;
    const int cell = render_cell(dbproc, i, buf, size, &is_null, &len);
    if (!attach) continue;
    if (cell != 0) {
      v = yyjson_mut_strn(doc, kConvError, sizeof kConvError - 1);
    } else if (is_null) {
      v = yyjson_mut_null(doc);
    } else {
      v = typed_value(doc, kind, buf, len);
    }
    // A value the document had no room for is left out; the caller hears of it.
    if (!v || !yyjson_mut_arr_append(row, v)) rc = -1;
  }
  return rc;
}
