/*
 * Turns SQL type names and cell texts into the TDS bytes of a result set. parse_type builds a
 * column description from a type name, encode_column writes that description as column metadata,
 * and encode_value writes one cell in the form the metadata announced. The last two must be given
 * the same description: its nullable flag chooses between bare and length-prefixed values, and its
 * max flag selects the chunked form. encode_value reads the text with the parsers of the first
 * half, while encode_variant calls parse_type and encode_value again for the value inside a
 * variant. Failures come back as false with a message in err.
 */
#include "types.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "charset.h"

namespace zts {

// Sent with every character type, both in column metadata and in a variant's properties, so the
// two places agree on the collation.
const uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

namespace {

// TDS data type codes.
enum : uint8_t {
  // kIntN, kBitN, kFltN, kMoneyN and kDateTimN announce values with a length byte, which can
  // therefore be NULL. Their fixed counterparts such as kInt4 or kFlt8 announce bare values
  // without one.
  kImage = 0x22, kText = 0x23, kGuid = 0x24, kIntN = 0x26, kDateN = 0x28, kTimeN = 0x29,
  kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B, kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34,
  kInt4 = 0x38, kDateTim4 = 0x3A, kFlt4 = 0x3B, kMoney = 0x3C, kDateTime = 0x3D, kFlt8 = 0x3E,
  kNText = 0x63, kBitN = 0x68, kDecimalN = 0x6A, kNumericN = 0x6C, kFltN = 0x6D,
  kMoneyN = 0x6E, kDateTimN = 0x6F, kMoney4 = 0x7A, kInt8 = 0x7F, kBigVarBinary = 0xA5,
  kVariant = 0x62,
  kBigVarChar = 0xA7, kBigBinary = 0xAD, kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF,
  kXml = 0xF1,
};

// Stands in the 8-byte total length of a chunked value. A total of zero is an empty value, so NULL
// needs this separate mark.
constexpr uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
// The largest sql_variant value SQL Server announces in COLMETADATA.
constexpr uint32_t kVariantMaxLength = 8016;
// An even size, so a chunk never ends in the middle of a UTF-16 code unit.
constexpr size_t kPlpChunk = 8000;

// Drops inner whitespace as well as outer, so "Decimal (10, 2)" becomes "decimal(10,2)" and later
// steps need not skip blanks. The uint8_t casts matter: the ctype functions are undefined for
// negative char values.
std::string lower_trim(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(uint8_t(c))) out += char(std::tolower(uint8_t(c)));
  }
  return out;
}

// Fixed size of the integer-like types, used by their INTN/FLTN/... forms.
int fixed_size(TypeKind k) {
  switch (k) {
    case TypeKind::kTinyInt: case TypeKind::kBit: return 1;
    case TypeKind::kSmallInt: return 2;
    case TypeKind::kInt: case TypeKind::kReal: case TypeKind::kSmallMoney:
    case TypeKind::kSmallDateTime: return 4;
    // Meant for bigint, float, money and datetime. Kinds without a fixed size would also get 8, so
    // ask only for the fixed-size ones.
    default: return 8;
  }
}

// One sign byte plus a magnitude of 4, 8, 12 or 16 bytes. The steps follow from what fits: 9
// digits stay below 2^32, 19 below 2^64, 28 below 2^96 and 38 below 2^128.
int decimal_bytes(int precision) {
  if (precision <= 9) return 5;
  if (precision <= 19) return 9;
  if (precision <= 28) return 13;
  return 17;
}

// Bytes needed to count one day in units of the scale. Scale 2 has 8,640,000 units, which fit 24
// bits; scale 4 has 864,000,000, which fit 32 bits; scale 5 and above need a fifth byte.
int time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// The kinds that carry a collation on the wire. Xml is sent as UTF-16 too but has no collation, so
// it is not among them.
bool is_char_kind(TypeKind k) {
  return k == TypeKind::kChar || k == TypeKind::kVarChar || k == TypeKind::kNChar ||
         k == TypeKind::kNVarChar || k == TypeKind::kText || k == TypeKind::kNText;
}

// Lengths of these kinds are declared in 2-byte units, so callers double them to get bytes.
bool is_unicode(TypeKind k) {
  return k == TypeKind::kNChar || k == TypeKind::kNVarChar || k == TypeKind::kNText;
}

// ---- parsing of cell texts --------------------------------------------------------------

bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* v) {
  // strtoll reads an empty text as 0 and leaves end at the terminator, so without this test an
  // empty cell would pass as zero.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end != '\0' || r < lo || r > hi) return false;
  *v = r;
  return true;
}

// A decimal text as an unscaled magnitude at `scale` digits after the point (half up).
bool parse_decimal(const std::string& s, int scale, bool* neg, unsigned __int128* mag) {
  // Traced for "12.345" at scale 2: the digits 1234 collect in v, the following 5 sets round_up,
  // and the result is 1235.
  size_t i = 0;
  *neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) *neg = s[i++] == '-';
  unsigned __int128 v = 0;
  // frac is -1 before the point, then counts the digits after it, and stays at scale + 1 once the
  // scale is used up. A second point finds frac at 0 or more and fails the digit test.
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
        // Only the first digit past the scale decides: 1.2349 at scale 2 sees the 4 and stays
        // 1.23, whatever follows.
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
  // Supplies the fraction digits the text left out: "12.3" at scale 4 has frac 1, so 123 is
  // multiplied by ten three times to 123000.
  for (int f = frac < 0 ? 0 : (frac > scale ? scale : frac); f < scale; ++f) v *= 10;
  if (round_up) v += 1;
  *mag = v;
  return true;
}

// Days from 1970-01-01 (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year. The year then starts in March and
  // the leap day falls at its end, where it does not shift any month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 makes
  // the division round down for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Days before the month in a year starting in March, plus the day. For 1 April the month index
  // is 1 and (153 + 2) / 5 gives the 31 days of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Check: 1970-01-01 has y 1969, era 4,
  // yoe 369 and doy 306, so doe is 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// Holds the date and time as written in the text. The shift to UTC is left to the datetimeoffset
// encoder, and a part missing from the text keeps its zero, so a date alone means midnight.
struct DateTimeParts {
  int64_t days = 0;        // from 1970-01-01
  int64_t ticks = 0;       // 100 ns units since midnight
  int offset_min = 0;      // datetimeoffset only
  bool has_offset = false;
};

// Reads at most ndig_max digits from position i and moves i past them, even when there are too
// few. Further digits are left for the caller, whose next separator or end test then rejects them.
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

// Takes a four-digit year and one or two digits for month and day, leaving i just after the day so
// that parse_datetime can go on from there.
bool parse_date(const std::string& s, size_t& i, int64_t* days) {
  int y, m, d;
  if (!read_num(s, i, 4, 4, &y) || i >= s.size() || s[i++] != '-') return false;
  if (!read_num(s, i, 1, 2, &m) || i >= s.size() || s[i++] != '-') return false;
  if (!read_num(s, i, 1, 2, &d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  *days = days_from_civil(y, unsigned(m), unsigned(d));
  return true;
}

// Seconds may be left out, and a fraction is accepted only after seconds. i ends behind the last
// character used, where an offset may follow.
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
        // A tick is the seventh decimal, so later digits are read past but dropped, not rounded.
        if (n < 7) {
          frac = frac * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      // Scales a short fraction to ticks: ".123" gives 123 and then 1230000.
      for (; n < 7; ++n) frac *= 10;
    }
  }
  // For 10:30:00.123 the sum below is 37800 seconds, or 378000000000 ticks, plus 1230000.
  if (h > 23 || mi > 59 || sec > 59) return false;
  *ticks = ((int64_t(h) * 60 + mi) * 60 + sec) * 10000000 + frac;
  return true;
}

// "2024-01-15", "2024-01-15 10:30:00.123", "2024-01-15T10:30", "10:30:00" (want_date false),
// optionally followed by " +02:00".
bool parse_datetime(const std::string& s, bool want_date, bool want_time, DateTimeParts* p) {
  // One position runs through all the parts: each helper leaves it after what it read, and the
  // final comparison with the size rejects leftover text.
  size_t i = 0;
  if (want_date) {
    if (!parse_date(s, i, &p->days)) return false;
    // When no time is wanted, "2024-01-15 10:30" stops here and its time is left unread, so the
    // test at the end refuses it for a plain date.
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
    // The sign covers the minutes too: "-05:30" becomes -330.
    p->offset_min = (neg ? -1 : 1) * (oh * 60 + om);
    p->has_offset = true;
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
    // Z counts as an offset of zero, so types that take no offset reject it just as they reject
    // +00:00.
    p->has_offset = true;
  }
  return i == s.size();
}

bool parse_hex(const std::string& s, std::string* out) {
  // An empty text or "0x" alone succeeds and adds no bytes. A bad digit can be met after earlier
  // pairs were appended, so out is meaningful only on success.
  size_t i = (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
  if ((s.size() - i) % 2) return false;
  // Value of one hex digit, or -1 for any other character.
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
  // The text 00112233-4455-6677 followed by the rest becomes 33 22 11 00 55 44 77 66, and the last
  // eight bytes keep their order.
  for (int k = 0; k < 16; ++k) g[k] = r[order[k]];
  return true;
}

// Writes the total length, then chunks that each carry their own length. 20000 bytes go out as
// 8000, 8000 and 4000; an empty value has no chunk, just the zero total and the terminator.
void put_plp(Bytes& b, const std::string& data) {
  b.u64(data.size());
  for (size_t off = 0; off < data.size(); off += kPlpChunk) {
    size_t n = data.size() - off < kPlpChunk ? data.size() - off : kPlpChunk;
    b.u32(uint32_t(n));
    b.put(data.data() + off, n);
  }
  // The zero length ends the chunk list. Without it a reader would take the start of the next
  // value for another chunk length.
  b.u32(0);
}

// Cuts ticks to units of the scale without rounding, so callers must have rounded already.
// 378001230000 ticks at scale 3 become 37800123, written low byte first in 4 bytes.
void put_time(Bytes& b, int64_t ticks, int scale) {
  uint64_t v = uint64_t(ticks);
  for (int k = scale; k < 7; ++k) v /= 10;
  int n = time_bytes(scale);
  for (int k = 0; k < n; ++k) b.u8(uint8_t(v >> (8 * k)));
}

// The wire counts days from 0001-01-01 in three bytes, low byte first, so 1970-01-01 is sent as
// 719162.
void put_date(Bytes& b, int64_t days1970) {
  uint32_t d = uint32_t(days1970 - days_from_civil(1, 1, 1));
  b.u8(uint8_t(d));
  b.u8(uint8_t(d >> 8));
  b.u8(uint8_t(d >> 16));
}

}  // namespace

// Splits the name into base and arguments, looks up the base, then checks the arguments by kind.
// *out is written only at the very end, so a failed call leaves it as it was.
bool parse_type(const std::string& name, ColType* out, std::string* err) {
  std::string s = lower_trim(name);
  std::string base = s, args;
  size_t lp = s.find('(');
  if (lp != std::string::npos) {
    if (s.back() != ')') {
      *err = "bad type: " + name;
      return false;
    }
    // "decimal(10,2)" splits into "decimal" and "10,2". Empty parentheses leave args empty and
    // count as no arguments.
    base = s.substr(0, lp);
    args = s.substr(lp + 1, s.size() - lp - 2);
  }
  // -1 means the argument was not given. It must differ from 0, since time(0) has scale 0 while
  // plain time gets scale 7.
  int a1 = -1, a2 = -1;
  bool is_max = args == "max";
  if (!args.empty() && !is_max) {
    char* end = nullptr;
    a1 = int(std::strtol(args.c_str(), &end, 10));
    if (*end == ',') a2 = int(std::strtol(end + 1, &end, 10));
    if (*end != '\0' || a1 < 0) {
      *err = "bad type arguments: " + name;
      return false;
    }
  }
  struct Named {
    const char* name;
    TypeKind kind;
  };
  // sysname, timestamp and rowversion share a kind with other types here. Their lengths are chosen
  // further down from the base name, so base is still needed after the lookup.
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
  const Named* found = nullptr;
  for (const auto& n : kNames) {
    if (base == n.name) found = &n;
  }
  if (!found) {
    *err = "unknown type: " + name;
    return false;
  }
  ColType t;
  t.kind = found->kind;
  bool ok = true;
  switch (t.kind) {
    case TypeKind::kDecimal: case TypeKind::kNumeric:
      t.precision = a1 < 0 ? 18 : a1;
      t.scale = a2 < 0 ? 0 : a2;
      ok = !is_max && t.precision >= 1 && t.precision <= 38 && t.scale <= t.precision;
      break;
    case TypeKind::kFloat:
      // float(1) to float(24) is the 4-byte real. Changing the kind here makes metadata and values
      // both use 4 bytes.
      if (a1 > 0 && a1 <= 24) t.kind = TypeKind::kReal;
      ok = !is_max && a1 <= 53 && a2 < 0;
      break;
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      bool fixed = t.kind == TypeKind::kChar || t.kind == TypeKind::kNChar ||
                   t.kind == TypeKind::kBinary;
      // Both limits come to 8000 bytes, as the Unicode kinds take two bytes per unit.
      int limit = is_unicode(t.kind) ? 4000 : 8000;
      t.max = is_max;
      // With (max) a1 is still -1, so the length becomes 1. That passes the range test below, and
      // the encoders go by t.max instead.
      t.length = base == "sysname" ? 128 : (base == "timestamp" || base == "rowversion") ? 8
                                                                    : a1 < 0 ? 1 : a1;
      // Only the varying kinds may be (max): char(max), nchar(max) and binary(max) are refused.
      ok = a2 < 0 && t.length >= 1 && t.length <= limit && !(fixed && is_max) &&
           (base != "sysname" || args.empty());
      break;
    }
    case TypeKind::kTime: case TypeKind::kDateTime2: case TypeKind::kDateTimeOffset:
      t.scale = a1 < 0 ? 7 : a1;
      ok = !is_max && a2 < 0 && t.scale <= 7;
      break;
    default:
      // The remaining types take no arguments, so "int(4)" is an error and so is any use of (max).
      ok = args.empty();
  }
  if (!ok) {
    *err = "bad type arguments: " + name;
    return false;
  }
  *out = t;
  return true;
}

// Writes, in this order, the user type, the flags, the type with its sizes, and the column name.
// tds72 widens the user type to four bytes and changes how the table name of text, ntext and image
// is written.
void encode_column(Bytes& b, const ColType& t, const std::string& name, bool tds72) {
  if (tds72) {
    b.u32(0);
  } else {
    b.u16(0);
  }
  // fNullable, and "updateable unknown" as the server marks columns of a SELECT.
  b.u16(uint16_t((t.nullable ? 0x01 : 0x00) | 0x08));
  bool n = t.nullable;
  // The choice made here has to match encode_value. A nullable int is announced as kIntN with size
  // 4 and its values start with a length byte; a NOT NULL int is announced as kInt4 and its values
  // do not.
  auto fixed_or_n = [&](uint8_t fixed, uint8_t var) {
    if (n) {
      b.u8(var);
      b.u8(uint8_t(fixed_size(t.kind)));
    } else {
      b.u8(fixed);
    }
  };
  switch (t.kind) {
    case TypeKind::kTinyInt: fixed_or_n(kInt1, kIntN); break;
    case TypeKind::kSmallInt: fixed_or_n(kInt2, kIntN); break;
    case TypeKind::kInt: fixed_or_n(kInt4, kIntN); break;
    case TypeKind::kBigInt: fixed_or_n(kInt8, kIntN); break;
    case TypeKind::kBit: fixed_or_n(kBit, kBitN); break;
    case TypeKind::kReal: fixed_or_n(kFlt4, kFltN); break;
    case TypeKind::kFloat: fixed_or_n(kFlt8, kFltN); break;
    case TypeKind::kSmallMoney: fixed_or_n(kMoney4, kMoneyN); break;
    case TypeKind::kMoney: fixed_or_n(kMoney, kMoneyN); break;
    case TypeKind::kSmallDateTime: fixed_or_n(kDateTim4, kDateTimN); break;
    case TypeKind::kDateTime: fixed_or_n(kDateTime, kDateTimN); break;
    case TypeKind::kDecimal: case TypeKind::kNumeric:
      // Decimals have no bare form, so nullable does not matter here: each value carries a length
      // byte, and the size written next is the largest it can announce.
      b.u8(t.kind == TypeKind::kDecimal ? kDecimalN : kNumericN);
      b.u8(uint8_t(decimal_bytes(t.precision)));
      b.u8(uint8_t(t.precision));
      b.u8(uint8_t(t.scale));
      break;
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      static const uint8_t kCodes[] = {kBigChar, kBigVarChar, kNChar, kNVarChar, kBigBinary,
                                       kBigVarBinary};
      // Relies on TypeKind listing char, varchar, nchar, nvarchar, binary and varbinary one after
      // another in the order of kCodes. encode_variant has a table with the same dependency.
      int idx = int(t.kind) - int(TypeKind::kChar);
      b.u8(kCodes[idx]);
      int bytes = is_unicode(t.kind) ? t.length * 2 : t.length;
      // 0xFFFF announces the chunked form that encode_value uses for (max). An ordinary length is
      // in bytes, so nvarchar(4000) gives 8000.
      b.u16(t.max ? 0xFFFF : uint16_t(bytes));
      if (is_char_kind(t.kind)) b.put(kCollation, 5);
      break;
    }
    case TypeKind::kText: case TypeKind::kNText: case TypeKind::kImage:
      b.u8(t.kind == TypeKind::kText ? kText : t.kind == TypeKind::kNText ? kNText : kImage);
      // The ntext limit is one lower to stay a whole number of 2-byte units.
      b.u32(t.kind == TypeKind::kNText ? 0x7FFFFFFE : 0x7FFFFFFF);
      if (t.kind != TypeKind::kImage) b.put(kCollation, 5);
      if (tds72) b.u8(0);  // table name: no parts (a computed value)
      else b.u16(0);
      break;
    case TypeKind::kGuid: b.u8(kGuid); b.u8(16); break;
    case TypeKind::kDate: b.u8(kDateN); break;
    case TypeKind::kTime: b.u8(kTimeN); b.u8(uint8_t(t.scale)); break;
    case TypeKind::kDateTime2: b.u8(kDateTime2N); b.u8(uint8_t(t.scale)); break;
    case TypeKind::kDateTimeOffset: b.u8(kDateTimeOffsetN); b.u8(uint8_t(t.scale)); break;
    // The zero byte says that no XML schema is attached, so no schema names follow.
    case TypeKind::kXml: b.u8(kXml); b.u8(0); break;
    case TypeKind::kVariant: b.u8(kVariant); b.u32(kVariantMaxLength); break;
  }
  std::string wname = utf8_to_utf16le(name);
  // The name's length prefix is a single byte that counts UTF-16 units, not bytes. Longer names
  // are cut to 128 units, which is 256 bytes.
  size_t units = wname.size() / 2;
  if (units > 128) {
    units = 128;
    wname.resize(256);
  }
  b.u8(uint8_t(units));
  b.put(wname);
}

namespace {

// One sql_variant value: its total length, the base type's code, the number of property bytes,
// the properties and the base value without its own length prefix. The base type must be one
// a variant may hold (no (max), text, ntext, image, xml or variant).
bool encode_variant(Bytes& b, const std::string& s, std::string* err) {
  // Only the first colon separates type from value, so "time:10:30:00" is a time with the value
  // 10:30:00.
  const size_t colon = s.find(':');
  ColType base;
  std::string why;
  if (colon == std::string::npos || !parse_type(s.substr(0, colon), &base, &why) || base.max) {
    *err = "value '" + s + "' is not a valid sql_variant (type:value)";
    return false;
  }
  const Cell inner = s.substr(colon + 1);
  Bytes props, value;
  uint8_t code = 0;
  size_t prefix = 0;  // bytes of the value's own length prefix, dropped inside a variant
  // Fixed-size kinds turn this off again in the switch, so encode_value writes their bare bytes
  // and prefix stays 0. The other kinds write a length whatever the flag says, and prefix tells
  // how much of it to drop.
  base.nullable = true;
  switch (base.kind) {
    case TypeKind::kTinyInt: code = kInt1; base.nullable = false; break;
    case TypeKind::kSmallInt: code = kInt2; base.nullable = false; break;
    case TypeKind::kInt: code = kInt4; base.nullable = false; break;
    case TypeKind::kBigInt: code = kInt8; base.nullable = false; break;
    case TypeKind::kBit: code = kBit; base.nullable = false; break;
    case TypeKind::kReal: code = kFlt4; base.nullable = false; break;
    case TypeKind::kFloat: code = kFlt8; base.nullable = false; break;
    case TypeKind::kSmallMoney: code = kMoney4; base.nullable = false; break;
    case TypeKind::kMoney: code = kMoney; base.nullable = false; break;
    case TypeKind::kSmallDateTime: code = kDateTim4; base.nullable = false; break;
    case TypeKind::kDateTime: code = kDateTime; base.nullable = false; break;
    case TypeKind::kDecimal: case TypeKind::kNumeric:
      code = base.kind == TypeKind::kDecimal ? kDecimalN : kNumericN;
      props.u8(uint8_t(base.precision));
      props.u8(uint8_t(base.scale));
      prefix = 1;
      break;
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      static const uint8_t kCodes[] = {kBigChar, kBigVarChar, kNChar, kNVarChar, kBigBinary,
                                       kBigVarBinary};
      code = kCodes[int(base.kind) - int(TypeKind::kChar)];
      if (is_char_kind(base.kind)) props.put(kCollation, 5);
      // The declared maximum in bytes, not the size of this value, which follows from the total
      // length.
      props.u16(uint16_t(is_unicode(base.kind) ? base.length * 2 : base.length));
      prefix = 2;
      break;
    }
    case TypeKind::kGuid: code = kGuid; prefix = 1; break;
    case TypeKind::kDate: code = kDateN; prefix = 1; break;
    case TypeKind::kTime: case TypeKind::kDateTime2: case TypeKind::kDateTimeOffset:
      code = base.kind == TypeKind::kTime ? kTimeN
             : base.kind == TypeKind::kDateTime2 ? kDateTime2N : kDateTimeOffsetN;
      props.u8(uint8_t(base.scale));
      prefix = 1;
      break;
    // Refusing a variant inside a variant also keeps the recursion through encode_value one level
    // deep.
    default:
      *err = "value '" + s + "': a sql_variant cannot hold " + s.substr(0, colon);
      return false;
  }
  // The value goes into a separate buffer because the total length comes first and is not known
  // yet. It also means that b receives nothing when the text is bad.
  if (!encode_value(value, base, inner, err)) return false;
  const size_t n = value.size() - prefix;
  // The 2 counts the type code and the property count. An int gives 2 + 0 + 4 = 6; a decimal(5,2)
  // gives 2 + 2 + 5 = 9, its sign and magnitude without the length byte.
  b.u32(uint32_t(2 + props.size() + n));
  b.u8(code);
  b.u8(uint8_t(props.size()));
  b.put(props);
  b.put(value.data() + prefix, n);
  return true;
}

}  // namespace

// Writes one cell, with t the same description the column was announced with. textsize shortens
// only (max), text, ntext, image and xml data; the other kinds ignore it.
bool encode_value(Bytes& b, const ColType& t, const Cell& cell, std::string* err,
                  size_t textsize) {
  // The cut keeps whole UTF-16 code units.
  auto cut = [&](std::string& data, bool unicode) {
    // Clearing the lowest bit makes the limit even: 4095 bytes become 4094 for UTF-16 data.
    size_t limit = unicode ? textsize & ~size_t(1) : textsize;
    if (data.size() > limit) data.resize(limit);
  };
  const bool null = !cell.has_value();
  // A NULL cell looks like an empty text from here on, so each kind must test null before it
  // parses s.
  const std::string s = null ? std::string() : *cell;
  auto bad = [&](const char* what) {
    *err = std::string("value '") + s + "' is not a valid " + what;
    return false;
  };
  // Fixed-size types: a length byte only in the nullable (INTN ...) form.
  auto lead = [&](int size) {
    if (t.nullable) b.u8(null ? 0 : uint8_t(size));
  };
  auto null_fixed = [&](int size) {
    // A NOT NULL column cannot carry NULL; zero bytes keep the stream well formed.
    if (t.nullable) {
      b.u8(0);
    } else {
      for (int k = 0; k < size; ++k) b.u8(0);
    }
    return true;
  };
  switch (t.kind) {
    case TypeKind::kTinyInt: case TypeKind::kSmallInt: case TypeKind::kInt:
    case TypeKind::kBigInt: case TypeKind::kBit: {
      int size = fixed_size(t.kind);
      if (null) return null_fixed(size);
      int64_t v;
      if (t.kind == TypeKind::kBit) {
        if (s == "1" || s == "true" || s == "TRUE" || s == "True") v = 1;
        else if (s == "0" || s == "false" || s == "FALSE" || s == "False") v = 0;
        else return bad("bit");
      } else {
        static const int64_t kLo[] = {0, -32768, -2147483648LL, INT64_MIN};
        static const int64_t kHi[] = {255, 32767, 2147483647LL, INT64_MAX};
        // Relies on TypeKind listing tinyint, smallint, int and bigint one after another, in the
        // order of the two limit tables.
        int k = int(t.kind) - int(TypeKind::kTinyInt);
        if (!parse_int(s, kLo[k], kHi[k], &v)) return bad("integer of this size");
      }
      lead(size);
      b.put(&v, size_t(size));  // little-endian low bytes
      return true;
    }
    case TypeKind::kReal: case TypeKind::kFloat: {
      int size = fixed_size(t.kind);
      if (null) return null_fixed(size);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod, like strtoll, leaves end at the terminator for an empty text, so that case needs
      // its own test.
      if (s.empty() || *end != '\0') return bad("float");
      lead(size);
      if (size == 4) {
        float f = float(d);
        b.put(&f, 4);
      } else {
        b.put(&d, 8);
      }
      return true;
    }
    case TypeKind::kSmallMoney: case TypeKind::kMoney: {
      int size = fixed_size(t.kind);
      if (null) return null_fixed(size);
      bool neg;
      unsigned __int128 mag;
      // The least money, -922337203685477.5808, has one more unit than the greatest.
      if (!parse_decimal(s, 4, &neg, &mag) ||
          mag > (unsigned __int128)INT64_MAX + (neg ? 1 : 0))
        return bad("money");
      // Negation is done on the unsigned value because the least money has magnitude 2^63, which a
      // signed 64-bit number cannot hold before the sign is applied.
      int64_t v = neg ? int64_t(0 - uint64_t(mag)) : int64_t(mag);
      // Amounts are in ten-thousandths, so the 32-bit range is -214748.3648 to 214748.3647.
      if (size == 4 && (v < INT32_MIN || v > INT32_MAX)) return bad("smallmoney");
      lead(size);
      if (size == 4) {
        int32_t v4 = int32_t(v);
        b.put(&v4, 4);
      } else {
        // The high half goes first, each half through its own 32-bit write. Writing v as one
        // 64-bit number would swap the halves.
        b.u32(uint32_t(uint64_t(v) >> 32));
        b.u32(uint32_t(uint64_t(v)));
      }
      return true;
    }
    case TypeKind::kSmallDateTime: case TypeKind::kDateTime: {
      int size = fixed_size(t.kind);
      if (null) return null_fixed(size);
      DateTimeParts p;
      if (!parse_datetime(s, true, true, &p) || p.has_offset) return bad("datetime");
      // Both types count days from 1900-01-01. For datetime the number may be negative and is sent
      // as a signed 32-bit value.
      int64_t days = p.days - days_from_civil(1900, 1, 1);
      lead(size);
      if (size == 4) {
        // Minutes, rounded: 29.998 seconds and more go to the next minute.
        int64_t minutes = (p.ticks + 300020000) / 600000000;
        // 23:59:30 rounds up to minute 1440, which is midnight of the next day. The carry comes
        // before the range test because it can push the day past the limit.
        if (minutes >= 1440) {
          minutes -= 1440;
          ++days;
        }
        if (days < 0 || days > 65535) return bad("smalldatetime");
        b.u16(uint16_t(days));
        b.u16(uint16_t(minutes));
      } else {
        int64_t t300 = (p.ticks * 3 + 50000) / 100000;  // 1/300 s, rounded
        // 23:59:59.999 is nearest to 25920000 units of 1/300 second, a full day, so it becomes
        // 00:00:00 on the next day.
        if (t300 >= 300LL * 86400) {
          t300 -= 300LL * 86400;
          ++days;
        }
        b.u32(uint32_t(int32_t(days)));
        b.u32(uint32_t(t300));
      }
      return true;
    }
    case TypeKind::kDecimal: case TypeKind::kNumeric: {
      if (null) {
        b.u8(0);
        return true;
      }
      bool neg;
      unsigned __int128 mag;
      if (!parse_decimal(s, t.scale, &neg, &mag)) return bad("decimal");
      unsigned __int128 limit = 1;
      for (int k = 0; k < t.precision; ++k) limit *= 10;
      // Tested after rounding: 999.995 as decimal(5,2) becomes 100000, which is no longer below
      // 10^5 and is refused.
      if (mag >= limit) return bad("decimal of this precision");
      int n = decimal_bytes(t.precision);
      b.u8(uint8_t(n));
      // The sign byte is 1 for zero and above, 0 for negative. A text such as "-0.00" is sent as
      // plain zero.
      b.u8(neg && mag != 0 ? 0 : 1);
      for (int k = 0; k < n - 1; ++k) b.u8(uint8_t(mag >> (8 * k)));
      return true;
    }
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      bool uni = is_unicode(t.kind);
      std::string data;
      if (!null) {
        if (t.kind == TypeKind::kBinary || t.kind == TypeKind::kVarBinary) {
          if (!parse_hex(s, &data)) return bad("binary (0x...)");
        } else {
          data = uni ? utf8_to_utf16le(s) : utf8_to_cp1252(s);
        }
      }
      if (t.max) {
        // In the chunked form NULL is the total length alone, with no chunks and no terminator.
        if (null) b.u64(kPlpNull);
        else {
          cut(data, uni);
          put_plp(b, data);
        }
        return true;
      }
      if (null) {
        // As a 2-byte length this value means NULL, while 0 is an empty string.
        b.u16(0xFFFF);
        return true;
      }
      size_t cap = size_t(uni ? t.length * 2 : t.length);
      // The cap is even for the Unicode kinds, so cutting there does not split a code unit.
      if (data.size() > cap) data.resize(cap);  // the server cuts to the declared length
      // Fixed-length kinds are sent at full length: "ab" as char(5) gets three blanks, while
      // binary is filled with zero bytes and nchar with 2-byte blanks.
      if (t.kind == TypeKind::kChar) data.resize(cap, ' ');
      if (t.kind == TypeKind::kBinary) data.resize(cap, '\0');
      while (t.kind == TypeKind::kNChar && data.size() < cap) data += std::string(" \0", 2);
      b.u16(uint16_t(data.size()));
      b.put(data);
      return true;
    }
    case TypeKind::kText: case TypeKind::kNText: case TypeKind::kImage: {
      if (null) {
        // A zero text pointer length marks NULL, and then no pointer, timestamp or data follows.
        b.u8(0);
        return true;
      }
      std::string data;
      if (t.kind == TypeKind::kImage) {
        if (!parse_hex(s, &data)) return bad("image (0x...)");
      } else {
        data = t.kind == TypeKind::kNText ? utf8_to_utf16le(s) : utf8_to_cp1252(s);
      }
      // The same pointer bytes go with each value. A pointer has to be there because its non-zero
      // length tells a reader that the value, even an empty one, is not NULL.
      static const uint8_t kTextPtr[16] = {0x7a, 0x65, 0x6c, 0x6b, 1, 2, 3, 4,
                                           5, 6, 7, 8, 9, 10, 11, 12};
      b.u8(16);
      b.put(kTextPtr, 16);
      static const uint8_t kTimestamp[8] = {0, 0, 0, 0, 0, 0, 0, 1};
      b.put(kTimestamp, 8);
      // The cut must come before the length is written, or the length would promise more bytes
      // than follow.
      cut(data, t.kind == TypeKind::kNText);
      b.u32(uint32_t(data.size()));
      b.put(data);
      return true;
    }
    case TypeKind::kGuid: {
      if (null) {
        b.u8(0);
        return true;
      }
      uint8_t g[16];
      if (!parse_guid(s, g)) return bad("uniqueidentifier");
      b.u8(16);
      b.put(g, 16);
      return true;
    }
    case TypeKind::kDate: case TypeKind::kTime: case TypeKind::kDateTime2:
    case TypeKind::kDateTimeOffset: {
      if (null) {
        b.u8(0);
        return true;
      }
      DateTimeParts p;
      // A time needs no date in its text and a date takes no time. The two remaining kinds require
      // a date and accept one without a time as midnight.
      bool want_date = t.kind != TypeKind::kTime;
      bool want_time = t.kind != TypeKind::kDate;
      if (!parse_datetime(s, want_date, want_time, &p)) return bad("date/time");
      if (p.has_offset && t.kind != TypeKind::kDateTimeOffset) return bad("date/time");
      if (want_time) {
        // More digits than the scale round half up, as SQL Server rounds them; 23:59:59.9999999
        // at scale 0 is the next day's midnight (a time alone wraps to 00:00:00).
        int64_t unit = 1;
        for (int k = t.scale; k < 7; ++k) unit *= 10;
        // At scale 3 the unit is 10000 ticks: 10:30:00.1235 gets 5000 added and is cut to
        // 10:30:00.124. put_time then divides without losing anything.
        p.ticks = (p.ticks + unit / 2) / unit * unit;
        if (p.ticks >= 86400LL * 10000000) {
          p.ticks -= 86400LL * 10000000;
          ++p.days;
        }
      }
      if (t.kind == TypeKind::kDate) {
        b.u8(3);
        put_date(b, p.days);
      } else if (t.kind == TypeKind::kTime) {
        b.u8(uint8_t(time_bytes(t.scale)));
        // A day carried over by the rounding is not sent for this kind, which has no date.
        put_time(b, p.ticks, t.scale);
      } else if (t.kind == TypeKind::kDateTime2) {
        b.u8(uint8_t(time_bytes(t.scale) + 3));
        put_time(b, p.ticks, t.scale);
        put_date(b, p.days);
      } else {
        // Stored as UTC plus the offset in minutes.
        int64_t utc = p.ticks - int64_t(p.offset_min) * 60 * 10000000;
        int64_t days = p.days;
        const int64_t kDay = 86400LL * 10000000;
        // The shift can cross midnight either way: 2024-01-15 01:00 +02:00 gives minus one hour,
        // so it is stored as 23:00 on 2024-01-14.
        while (utc < 0) {
          utc += kDay;
          --days;
        }
        while (utc >= kDay) {
          utc -= kDay;
          ++days;
        }
        // Three bytes for the date and two for the offset follow the time.
        b.u8(uint8_t(time_bytes(t.scale) + 5));
        put_time(b, utc, t.scale);
        put_date(b, days);
        // The offset is sent along so a reader can get back the local time. A negative one goes
        // out in two's complement.
        b.u16(uint16_t(int16_t(p.offset_min)));
      }
      return true;
    }
    case TypeKind::kVariant:
      if (null) {
        // A total length of zero is how a variant says NULL, so encode_variant is called only with
        // a real text.
        b.u32(0);
        return true;
      }
      return encode_variant(b, s, err);
    case TypeKind::kXml:
      if (null) b.u64(kPlpNull);
      else {
        std::string data = utf8_to_utf16le(s);
        cut(data, true);
        put_plp(b, data);
      }
      return true;
  }
  // Each case above returns, so control gets here only with a kind that has no case of its own.
  return bad("value");
}

}  // namespace zts
