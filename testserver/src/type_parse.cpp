// Names of SQL types and the texts of cell values, read into the server's typed values.
#include "type_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "types.h"

namespace zts {

namespace {

// Removes all whitespace, inner as well as outer, so 'Decimal (10, 2)' becomes 'decimal(10,2)'.
// The casts to uint8_t matter because the character functions are undefined for negative char
// values.
std::string lower_trim(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(uint8_t(c))) out += char(std::tolower(uint8_t(c)));
  }
  return out;
}

// Reads between ndig_min and ndig_max digits at i and leaves i behind them. Further digits stay
// unread, so a number that is too long fails at the caller's next separator. On failure i may have
// moved, and out is untouched.
bool read_num(const std::string& s, size_t& i, int ndig_min, int ndig_max, int* out) {
  int v = 0, n = 0;
  while (i < s.size() && std::isdigit(uint8_t(s[i])) && n < ndig_max) {
    v = v * 10 + (s[i++] - '0');
    ++n;
  }
  if (n < ndig_min) return false;
  *out = v;
  return true;
}

// Takes a four-digit year and one or two digits for month and day, as in 2024-1-5, and leaves i
// after the day for parse_datetime to go on from.
bool parse_date(const std::string& s, size_t& i, int64_t* days) {
  int y, m, d;
  if (!read_num(s, i, 4, 4, &y) || i >= s.size() || s[i++] != '-') return false;
  if (!read_num(s, i, 1, 2, &m) || i >= s.size() || s[i++] != '-') return false;
  if (!read_num(s, i, 1, 2, &d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  *days = days_from_civil(y, unsigned(m), unsigned(d));
  return true;
}

// Seconds and fraction are optional: 12:30 is accepted. 12:34:56.7 gives 45296 seconds and a
// fraction of 7000000, so 452967000000 ticks of 100 ns.
bool parse_time(const std::string& s, size_t& i, int64_t* ticks) {
  int h, mi, sec = 0;
  if (!read_num(s, i, 1, 2, &h) || i >= s.size() || s[i++] != ':') return false;
  if (!read_num(s, i, 1, 2, &mi)) return false;
  int64_t frac = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!read_num(s, i, 1, 2, &sec)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int n = 0;
      while (i < s.size() && std::isdigit(uint8_t(s[i]))) {
        // Digits past the seventh are read but dropped without rounding, since a tick is the
        // finest unit kept.
        if (n < 7) {
          frac = frac * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      // Scales a short fraction up to seven digits: .5 becomes 5000000.
      for (; n < 7; ++n) frac *= 10;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  *ticks = ((int64_t(h) * 60 + mi) * 60 + sec) * 10000000 + frac;
  return true;
}

// A type name's parts: "decimal(10,2)" is "decimal" with 10 and 2; "varchar(max)" is
// "varchar" marked max. Absent arguments are -1.
struct TypeName {
  std::string base, args;
  int a1 = -1, a2 = -1;
  bool is_max = false;
};

bool split_type_name(const std::string& name, TypeName* n, std::string* err) {
  const std::string s = lower_trim(name);
  n->base = s;
  const size_t lp = s.find('(');
  if (lp != std::string::npos) {
    if (s.back() != ')') {
      *err = "bad type: " + name;
      return false;
    }
    n->base = s.substr(0, lp);
    // Leaves out both parentheses: for decimal(10,2), 13 characters with the opening one at 7,
    // this takes four characters, '10,2'.
    n->args = s.substr(lp + 1, s.size() - lp - 2);
  }
  n->is_max = n->args == "max";
  if (!n->args.empty() && !n->is_max) {
    char* end = nullptr;
    n->a1 = int(std::strtol(n->args.c_str(), &end, 10));
    if (*end == ',') n->a2 = int(std::strtol(end + 1, &end, 10));
    // A negative first argument is refused, as -1 would otherwise read as an absent one.
    if (*end != '\0' || n->a1 < 0) {
      *err = "bad type arguments: " + name;
      return false;
    }
  }
  return true;
}

// Returns a pointer into the static table, valid after the call, or null for an unknown name.
// sysname, timestamp and rowversion map to ordinary kinds here; apply_arguments gives them their
// lengths from the name.
const TypeKind* kind_named(const std::string& base) {
  struct Named {
    const char* name;
    TypeKind kind;
  };
  static const Named kNames[] = {
      {"tinyint", TypeKind::kTinyInt}, {"smallint", TypeKind::kSmallInt},
      {"int", TypeKind::kInt}, {"bigint", TypeKind::kBigInt}, {"bit", TypeKind::kBit},
      {"real", TypeKind::kReal}, {"float", TypeKind::kFloat},
      {"smallmoney", TypeKind::kSmallMoney}, {"money", TypeKind::kMoney},
      {"smalldatetime", TypeKind::kSmallDateTime}, {"datetime", TypeKind::kDateTime},
      {"decimal", TypeKind::kDecimal}, {"numeric", TypeKind::kNumeric},
      {"char", TypeKind::kChar}, {"varchar", TypeKind::kVarChar},
      {"nchar", TypeKind::kNChar}, {"nvarchar", TypeKind::kNVarChar},
      {"sysname", TypeKind::kNVarChar}, {"binary", TypeKind::kBinary},
      {"varbinary", TypeKind::kVarBinary}, {"timestamp", TypeKind::kBinary},
      {"rowversion", TypeKind::kBinary}, {"text", TypeKind::kText},
      {"ntext", TypeKind::kNText}, {"image", TypeKind::kImage},
      {"uniqueidentifier", TypeKind::kGuid}, {"date", TypeKind::kDate},
      {"time", TypeKind::kTime}, {"datetime2", TypeKind::kDateTime2},
      {"datetimeoffset", TypeKind::kDateTimeOffset}, {"xml", TypeKind::kXml},
      {"sql_variant", TypeKind::kVariant},
  };
  for (const auto& n : kNames) {
    if (base == n.name) return &n.kind;
  }
  return nullptr;
}

// Fills in what the arguments declare; false when the type does not take them.
bool apply_arguments(const TypeName& n, ColType* t) {
  switch (t->kind) {
    case TypeKind::kDecimal: case TypeKind::kNumeric:
      // A bare decimal means decimal(18,0).
      t->precision = n.a1 < 0 ? 18 : n.a1;
      t->scale = n.a2 < 0 ? 0 : n.a2;
      return !n.is_max && t->precision >= 1 && t->precision <= 38 && t->scale <= t->precision;
    case TypeKind::kFloat:
      // float(1) to float(24) become real, so the column is described and encoded with four bytes;
      // a bare float keeps eight.
      if (n.a1 > 0 && n.a1 <= 24) t->kind = TypeKind::kReal;
      return !n.is_max && n.a1 <= 53 && n.a2 < 0;
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      const bool fixed = t->kind == TypeKind::kChar || t->kind == TypeKind::kNChar ||
                         t->kind == TypeKind::kBinary;
      // Both limits come to 8000 bytes, because the Unicode kinds use two bytes for each unit of
      // length.
      const int limit = is_unicode(t->kind) ? 4000 : 8000;
      t->max = n.is_max;
      // For (max) a1 is absent, so length becomes 1 and passes the range check below; the encoders
      // look at max before length.
      t->length = n.base == "sysname"                                 ? 128
                  : (n.base == "timestamp" || n.base == "rowversion") ? 8
                  : n.a1 < 0                                          ? 1
                                                                      : n.a1;
      return n.a2 < 0 && t->length >= 1 && t->length <= limit && !(fixed && n.is_max) &&
             (n.base != "sysname" || n.args.empty());
    }
    case TypeKind::kTime: case TypeKind::kDateTime2: case TypeKind::kDateTimeOffset:
      t->scale = n.a1 < 0 ? 7 : n.a1;
      return !n.is_max && n.a2 < 0 && t->scale <= 7;
    default:
      return n.args.empty();
  }
}

}  // namespace

// Splits the name, finds its kind, then applies the arguments. The result is built in a local, so
// out changes only on success.
bool parse_type(const std::string& name, ColType* out, std::string* err) {
  TypeName n;
  if (!split_type_name(name, &n, err)) return false;
  const TypeKind* kind = kind_named(n.base);
  if (!kind) {
    *err = "unknown type: " + name;
    return false;
  }
  ColType t;
  t.kind = *kind;
  if (!apply_arguments(n, &t)) {
    *err = "bad type arguments: " + name;
    return false;
  }
  *out = t;
  return true;
}

bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* v) {
  // Without this test empty text would pass as 0, because strtoll consumes nothing and already
  // stands at the terminator.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an older error
  // would be taken for a failure.
  errno = 0;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end != '\0' || r < lo || r > hi) return false;
  *v = r;
  return true;
}

bool parse_decimal(const std::string& s, int scale, bool* neg, unsigned __int128* mag) {
  size_t i = 0;
  *neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) *neg = s[i++] == '-';
  unsigned __int128 v = 0;
  // frac is -1 until the point is seen, then counts the fraction digits kept; scale + 1 means that
  // the rounding digit has been passed.
  int frac = -1, digits = 0;
  bool round_up = false, any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && frac < 0) {
      frac = 0;
      continue;
    }
    if (!std::isdigit(uint8_t(c))) return false;
    if (frac >= 0) {
      if (frac == scale) {
        // Only the first digit beyond the scale counts, so 2.3449 at scale 2 stays 234.
        if (!round_up && digits >= 0) round_up = c >= '5';
        frac = scale + 1;  // digits beyond the scale only decide the rounding
        continue;
      }
      if (frac > scale) continue;
      ++frac;
    }
    v = v * 10 + unsigned(c - '0');
    any = true;
    // Leading zeros are no digits of the value: 0.(38 digits) fits numeric(38,38).
    if (v != 0 && ++digits > 38) return false;
  }
  if (!any) return false;
  // Supplies the zeros that the text leaves out, which has to precede the rounding step so that it
  // adds one unit of the scale.
  for (int f = frac < 0 ? 0 : (frac > scale ? scale : frac); f < scale; ++f) v *= 10;
  if (round_up) v += 1;
  *mag = v;
  return true;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, negative before it. Years are counted
// from March, which puts the leap day at the end, and grouped in eras of 400 years, each 146097
// days long. 1970-01-01 counts as year 1969: era 4 gives 584388, the day within the era is 135080,
// and less 719468 that is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are lowered by 399 first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Reads a date, a time or both, then an optional offset or Z, and demands that nothing is left
// over. When both are wanted the time may be missing, and ticks then keeps the value the caller's
// struct came with.
bool parse_datetime(const std::string& s, bool want_date, bool want_time, DateTimeParts* p) {
  size_t i = 0;
  if (want_date) {
    if (!parse_date(s, i, &p->days)) return false;
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T') && want_time) {
      ++i;
      if (!parse_time(s, i, &p->ticks)) return false;
    }
  } else if (!parse_time(s, i, &p->ticks)) {
    return false;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i++] == '-';
    int oh, om = 0;
    if (!read_num(s, i, 1, 2, &oh)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_num(s, i, 2, 2, &om)) return false;
    }
    // The sign covers hours and minutes together: -05:30 is -330.
    p->offset_min = (neg ? -1 : 1) * (oh * 60 + om);
    p->has_offset = true;
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
    // Z counts as an explicit offset, so types without one refuse it too.
    p->has_offset = true;
  }
  return i == s.size();
}

// The 0x prefix is optional, and '0x' alone yields no bytes. Bytes are appended to out, so it
// should start empty; after a failure it may hold those already read.
bool parse_hex(const std::string& s, std::string* out) {
  size_t i = (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
  if ((s.size() - i) % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(uint8_t(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (; i < s.size(); i += 2) {
    int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return false;
    *out += char(a * 16 + b);
  }
  return true;
}

// Drops dashes and braces wherever they stand, then requires 32 characters.
bool parse_guid(const std::string& s, uint8_t g[16]) {
  std::string hex;
  for (char c : s) {
    if (c != '-' && c != '{' && c != '}') hex += c;
  }
  std::string raw;
  if (hex.size() != 32 || !parse_hex(hex, &raw)) return false;
  const auto* r = reinterpret_cast<const uint8_t*>(raw.data());
  // The first three groups are little-endian on the wire.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text beginning 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66; the last eight bytes
  // keep their order.
  for (int k = 0; k < 16; ++k) g[k] = r[order[k]];
  return true;
}

}  // namespace zts
