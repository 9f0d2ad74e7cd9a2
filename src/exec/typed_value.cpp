// Typed JSON values: a cell's text becomes a number, a boolean or a string, chosen by its
// column's type name; decimal and money texts are written with every digit the server sent,
// the column's scale included, never through a double.
#include "exec/exec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

// db-lib's digits as a JSON number: optional minus, an integer part without leading zeros
// (at least "0"), the fraction as sent. False when the text is not of that shape.
bool exact_number(const char* text, size_t len, zk_value* v) {
  char* out = v->num;
  size_t o = 0, i = 0;
  if (len + 2 > sizeof v->num) return false;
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
      return false;
    }
    out[o++] = ch;
  }
  if (point && frac == 0) --o;  // "12." is no JSON number
  v->t = zk_value::tag::number;
  v->n = o;
  return true;
}

void set_real(zk_value* v, double d) {
  v->t = zk_value::tag::real;
  v->d = d;
}

bool integer_value(const char* text, size_t len, zk_value* v) {
  if (text[0] == '-') {
    auto r = std::from_chars(text, text + len, v->i);
    if (r.ec == std::errc() && r.ptr == text + len) {
      v->t = zk_value::tag::sint;
      return true;
    }
  } else {
    auto r = std::from_chars(text, text + len, v->u);
    if (r.ec == std::errc() && r.ptr == text + len) {
      v->t = zk_value::tag::uint;
      return true;
    }
  }
  return false;
}

bool real_value(const char* text, size_t len, zk_value* v) {
  double d;
  if (!read_double(text, len, &d)) return false;
  set_real(v, d);
  return true;
}

constexpr char kConvError[] = "<conv_err>";

}  // namespace

// Chosen by the column's type name, in this order: a name holding "int", the name "bit", one
// holding "float" or "real", one holding "numeric", "decimal" or "money". One pass over the
// name, as this runs for every cell.
zk_kind zk_kind_of(const char* type) {
  if (strcmp(type, "bit") == 0) return zk_kind::bit;  // holds no "int", so the order stands
  bool real = false, exact = false;
  for (const char* p = type; *p; ++p) {
    switch (*p) {
      case 'i': if (p[1] == 'n' && p[2] == 't') return zk_kind::integer; break;
      case 'f': real = real || starts(p, "float", 5); break;
      case 'r': real = real || starts(p, "real", 4); break;
      case 'n': exact = exact || starts(p, "numeric", 7); break;
      case 'd': exact = exact || starts(p, "decimal", 7); break;
      case 'm': exact = exact || starts(p, "money", 5); break;
      default: break;
    }
  }
  return real ? zk_kind::real : exact ? zk_kind::exact : zk_kind::text;
}

void zk_value_of_text(zk_kind kind, const char* text, size_t len, zk_value* v) {
  bool done = false;
  if (len > 0) {
    switch (kind) {
      case zk_kind::integer: done = integer_value(text, len, v); break;
      case zk_kind::bit:
        v->t = zk_value::tag::boolean;
        v->b = text[0] == '1';
        return;
      case zk_kind::real: done = real_value(text, len, v); break;
      case zk_kind::exact: done = exact_number(text, len, v); break;
      case zk_kind::text: break;
    }
  } else if (kind == zk_kind::bit) {
    v->t = zk_value::tag::boolean;
    v->b = false;
    return;
  }
  if (done) return;
  // Text that is no number of its kind stays text rather than becoming a wrong number.
  v->t = zk_value::tag::text;
  v->s = text;
  v->n = len;
}

yyjson_mut_val* zk_value_to_doc(yyjson_mut_doc* doc, const zk_value* v, char* buf, size_t size) {
  switch (v->t) {
    case zk_value::tag::null: return yyjson_mut_null(doc);
    case zk_value::tag::conv_err: return yyjson_mut_strn(doc, kConvError, sizeof kConvError - 1);
    case zk_value::tag::boolean: return yyjson_mut_bool(doc, v->b);
    case zk_value::tag::uint: return yyjson_mut_uint(doc, v->u);
    case zk_value::tag::sint: return yyjson_mut_sint(doc, v->i);
    case zk_value::tag::real: return yyjson_mut_real(doc, v->d);
    case zk_value::tag::number: return yyjson_mut_rawncpy(doc, v->num, v->n);
    case zk_value::tag::text: return yyjson_mut_strncpy(doc, v->s, v->n);
    case zk_value::tag::hex: {
      static constexpr char kHexDigits[] = "0123456789ABCDEF";
      if (size < 3 + 2 * v->n) return nullptr;
      const auto* data = reinterpret_cast<const unsigned char*>(v->s);
      char* p = buf;
      *p++ = '0';
      *p++ = 'x';
      for (size_t i = 0; i < v->n; ++i) {
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 15];
      }
      return yyjson_mut_strncpy(doc, buf, size_t(p - buf));
    }
  }
  return nullptr;
}

yyjson_mut_val* zk_typed_value(yyjson_mut_doc* doc, zk_kind kind, const char* text, size_t len) {
  zk_value v;
  zk_value_of_text(kind, text, len, &v);
  return zk_value_to_doc(doc, &v, nullptr, 0);
}
