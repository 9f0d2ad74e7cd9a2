// Typed JSON values: a cell's text becomes a number, a boolean or a string, chosen by its
// column's type name; decimal texts keep every digit the server sent.
#include "zelk_internal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool starts(const char* s, const char* word, size_t n) { return strncmp(s, word, n) == 0; }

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
  // The digits the writer will give the double: its shortest form. The plain form of a large
  // integral double (2^64 as 18446744073709551616) shows digits the written number lacks.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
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

}  // namespace

// Chosen by the column's type name, in this order: a name holding "int", the name "bit", one
// holding "float" or "real", one holding "numeric" or "money". One pass over the name, as
// this runs for every cell.
sx_kind sx_kind_of(const char* type) {
  if (strcmp(type, "bit") == 0) return sx_kind::bit;  // holds no "int", so the order stands
  bool real = false, exact = false;
  for (const char* p = type; *p; ++p) {
    switch (*p) {
      case 'i': if (p[1] == 'n' && p[2] == 't') return sx_kind::integer; break;
      case 'f': real = real || starts(p, "float", 5); break;
      case 'r': real = real || starts(p, "real", 4); break;
      case 'n': exact = exact || starts(p, "numeric", 7); break;
      case 'm': exact = exact || starts(p, "money", 5); break;
      default: break;
    }
  }
  return real ? sx_kind::real : exact ? sx_kind::exact : sx_kind::text;
}

yyjson_mut_val* sx_typed_value(yyjson_mut_doc* doc, sx_kind kind, const char* text, size_t len) {
  yyjson_mut_val* v = nullptr;
  if (len > 0) {
    switch (kind) {
      case sx_kind::integer: v = integer_value(doc, text, len); break;
      case sx_kind::bit: return yyjson_mut_bool(doc, text[0] == '1');
      case sx_kind::real: v = real_value(doc, text, len); break;
      case sx_kind::exact: v = decimal_value(doc, text, len); break;
      case sx_kind::text: break;
    }
  } else if (kind == sx_kind::bit) {
    return yyjson_mut_bool(doc, false);
  }
  // Text that is no number of its kind stays text rather than becoming a wrong number.
  return v ? v : yyjson_mut_strncpy(doc, text, len);
}
