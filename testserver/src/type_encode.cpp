// Typed values into their TDS form: COLMETADATA entries and the values of ROW tokens.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "charset.h"
#include "type_parse.h"
#include "types.h"

namespace zts {

// Sent after the length of every character column and among the properties of a character
// sql_variant, so both describe text the same way.
const uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

namespace {

// TDS data type codes.
enum : uint8_t {
  // Pairs such as kInt4 and kIntN describe the same value without and with a length byte; the
  // column's nullability picks one.
  kImage = 0x22, kText = 0x23, kGuid = 0x24, kIntN = 0x26, kDateN = 0x28, kTimeN = 0x29,
  kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B, kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34,
  kInt4 = 0x38, kDateTim4 = 0x3A, kFlt4 = 0x3B, kMoney = 0x3C, kDateTime = 0x3D, kFlt8 = 0x3E,
  kNText = 0x63, kBitN = 0x68, kDecimalN = 0x6A, kNumericN = 0x6C, kFltN = 0x6D,
  kMoneyN = 0x6E, kDateTimN = 0x6F, kMoney4 = 0x7A, kInt8 = 0x7F, kBigVarBinary = 0xA5,
  kVariant = 0x62,
  kBigVarChar = 0xA7, kBigBinary = 0xAD, kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF,
  kXml = 0xF1,
};

// Stands in place of the total length, so that NULL differs from an empty value, whose total
// length is 0.
constexpr uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
// The largest sql_variant value SQL Server announces in COLMETADATA.
constexpr uint32_t kVariantMaxLength = 8016;
constexpr size_t kPlpChunk = 8000;

// Fixed size of the integer-like types, used by their INTN/FLTN/... forms.
int fixed_size(TypeKind k) {
  // The default covers bigint, float, money and datetime. Variable-length kinds would also get 8,
  // so call this just for the fixed-size ones.
  switch (k) {
    case TypeKind::kTinyInt: case TypeKind::kBit: return 1;
    case TypeKind::kSmallInt: return 2;
    case TypeKind::kInt: case TypeKind::kReal: case TypeKind::kSmallMoney:
    case TypeKind::kSmallDateTime: return 4;
    default: return 8;
  }
}

// One sign byte plus the smallest of 4, 8, 12 or 16 bytes that holds the magnitude: nine digits
// stay below 2^32, 19 below 2^64, 28 below 2^96 and 38 below 2^128.
int decimal_bytes(int precision) {
  if (precision <= 9) return 5;
  if (precision <= 19) return 9;
  if (precision <= 28) return 13;
  return 17;
}

// Enough bytes for a day's worth of units: 8,640,000 at scale 2 fits three bytes, 864,000,000 at
// scale 4 fits four, and 864,000,000,000 at scale 7 needs five.
int time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Writes the total length, the chunks and a zero-length chunk as the end mark. 20000 bytes go out
// as chunks of 8000, 8000 and 4000; empty data has no chunk, just the end mark.
void put_plp(Bytes& b, const std::string& data) {
  b.u64(data.size());
  for (size_t off = 0; off < data.size(); off += kPlpChunk) {
    size_t n = data.size() - off < kPlpChunk ? data.size() - off : kPlpChunk;
    b.u32(uint32_t(n));
    b.put(data.data() + off, n);
  }
  b.u32(0);
}

// Ticks are 100 ns units, divided down to units of the scale and written low byte first.
// 12:34:56.7 is 452967000000 ticks; at scale 3 that becomes 45296700 in four bytes. The division
// drops digits, so any rounding must be done beforehand.
void put_time(Bytes& b, int64_t ticks, int scale) {
  uint64_t v = uint64_t(ticks);
  for (int k = scale; k < 7; ++k) v /= 10;
  int n = time_bytes(scale);
  for (int k = 0; k < n; ++k) b.u8(uint8_t(v >> (8 * k)));
}

// Moves the day count from 1970-01-01 to 0001-01-01 and writes three bytes, low first: day 0,
// 1970-01-01, becomes 719162.
void put_date(Bytes& b, int64_t days1970) {
  uint32_t d = uint32_t(days1970 - days_from_civil(1, 1, 1));
  b.u8(uint8_t(d));
  b.u8(uint8_t(d >> 8));
  b.u8(uint8_t(d >> 16));
}

// The TDS codes of the short character and binary types, in TypeKind's order from kChar.
constexpr uint8_t kShortCodes[] = {kBigChar, kBigVarChar, kNChar, kNVarChar, kBigBinary,
                                   kBigVarBinary};

// Valid just for the six kinds from kChar to kVarBinary. Reordering TypeKind or putting a kind
// between them would shift the codes.
uint8_t short_code(TypeKind k) { return kShortCodes[int(k) - int(TypeKind::kChar)]; }

}  // namespace

// Writes one column's user type, flags, type description and name. The form chosen here commits
// encode_value: a nullable int is announced as kIntN with size 4 and its values carry a length
// byte, while a NOT NULL int is kInt4 and its values are bare.
void encode_column(Bytes& b, const ColType& t, const std::string& name, bool tds72) {
  if (tds72) {
    b.u32(0);
  } else {
    b.u16(0);
  }
  // fNullable, and "updateable unknown" as the server marks columns of a SELECT.
  b.u16(uint16_t((t.nullable ? 0x01 : 0x00) | 0x08));
  bool n = t.nullable;
  // Must agree with ValueOut::lead and null_fixed, which use the same nullable flag to decide
  // whether a length byte precedes the value.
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
      b.u8(t.kind == TypeKind::kDecimal ? kDecimalN : kNumericN);
      b.u8(uint8_t(decimal_bytes(t.precision)));
      b.u8(uint8_t(t.precision));
      b.u8(uint8_t(t.scale));
      break;
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary: {
      b.u8(short_code(t.kind));
      // Declared lengths of nchar and nvarchar count code units, while the wire counts bytes:
      // nvarchar(50) is announced as 100.
      int bytes = is_unicode(t.kind) ? t.length * 2 : t.length;
      // 0xFFFF announces a (max) column, whose values encode_short then sends as PLP instead of
      // with a two-byte length.
      b.u16(t.max ? 0xFFFF : uint16_t(bytes));
      if (is_char_kind(t.kind)) b.put(kCollation, 5);
      break;
    }
    case TypeKind::kText: case TypeKind::kNText: case TypeKind::kImage:
      b.u8(t.kind == TypeKind::kText ? kText : t.kind == TypeKind::kNText ? kNText : kImage);
      // ntext gets the largest even limit, since its data consists of two-byte units.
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
    case TypeKind::kXml: b.u8(kXml); b.u8(0); break;
    case TypeKind::kVariant: b.u8(kVariant); b.u32(kVariantMaxLength); break;
  }
  std::string wname = utf8_to_utf16le(name);
  size_t units = wname.size() / 2;
  // Names are cut to 128 UTF-16 code units, which are 256 bytes; the count sent must match the
  // bytes that follow.
  if (units > 128) {
    units = 128;
    wname.resize(256);
  }
  b.u8(uint8_t(units));
  b.put(wname);
}

namespace {

// One value on its way to a ROW token: the column's type, the cell's text and the helpers
// every type's encoder shares.
struct ValueOut {
  Bytes& b;
  const ColType& t;
  const bool null;
  const std::string& s;  // the cell's text; empty for NULL
  std::string* err;
  size_t textsize;

  // Returns false so that an encoder can report and fail in one statement.
  bool bad(const char* what) const {
    *err = std::string("value '") + s + "' is not a valid " + what;
    return false;
  }
  // Fixed-size types: a length byte only in the nullable (INTN ...) form.
  void lead(int size) const {
    // Call this only after the value has passed its checks where possible, and with the size that
    // encode_column announced, because the reader takes the length from this byte.
    if (t.nullable) b.u8(null ? 0 : uint8_t(size));
  }
  bool null_fixed(int size) const {
    // A NOT NULL column cannot carry NULL; zero bytes keep the stream well formed.
    if (t.nullable) {
      // In the nullable form a zero length is the whole value.
      b.u8(0);
    } else {
      for (int k = 0; k < size; ++k) b.u8(0);
    }
    return true;
  }
  // Types with a length byte: NULL is a length of 0.
  bool null_length() const {
    b.u8(0);
    return true;
  }
  // Large values are cut to SET TEXTSIZE; the cut keeps whole UTF-16 code units.
  void cut(std::string& data, bool unicode) const {
    // Clearing the lowest bit makes the limit even: a TEXTSIZE of 5 keeps 4 bytes, two whole code
    // units.
    size_t limit = unicode ? textsize & ~size_t(1) : textsize;
    if (data.size() > limit) data.resize(limit);
  }
};

// Handles bit by its accepted words and the other integers by a range check, then writes the low
// bytes of one 64-bit number.
bool encode_integer(const ValueOut& v) {
  const int size = fixed_size(v.t.kind);
  if (v.null) return v.null_fixed(size);
  const std::string& s = v.s;
  int64_t n;
  if (v.t.kind == TypeKind::kBit) {
    if (s == "1" || s == "true" || s == "TRUE" || s == "True") n = 1;
    else if (s == "0" || s == "false" || s == "FALSE" || s == "False") n = 0;
    else return v.bad("bit");
  } else {
    static const int64_t kLo[] = {0, -32768, -2147483648LL, INT64_MIN};
    static const int64_t kHi[] = {255, 32767, 2147483647LL, INT64_MAX};
    // Picks the range by position, which relies on tinyint, smallint, int and bigint standing in
    // that order in TypeKind.
    const int k = int(v.t.kind) - int(TypeKind::kTinyInt);
    if (!parse_int(s, kLo[k], kHi[k], &n)) return v.bad("integer of this size");
  }
  v.lead(size);
  v.b.put(&n, size_t(size));  // little-endian low bytes
  return true;
}

bool encode_float(const ValueOut& v) {
  const int size = fixed_size(v.t.kind);
  if (v.null) return v.null_fixed(size);
  char* end = nullptr;
  double d = std::strtod(v.s.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything left over is an error. Empty
  // text needs its own test because there the end is reached without a number.
  if (v.s.empty() || *end != '\0') return v.bad("float");
  v.lead(size);
  if (size == 4) {
    float f = float(d);
    v.b.put(&f, 4);
  } else {
    v.b.put(&d, 8);
  }
  return true;
}

// Money is a whole number of ten-thousandths: 1.5 becomes 15000. The same parse serves smallmoney,
// which then has to fit 32 bits.
bool encode_money(const ValueOut& v) {
  const int size = fixed_size(v.t.kind);
  if (v.null) return v.null_fixed(size);
  bool neg;
  unsigned __int128 mag;
  // The least money, -922337203685477.5808, has one more unit than the greatest.
  if (!parse_decimal(v.s, 4, &neg, &mag) || mag > (unsigned __int128)INT64_MAX + (neg ? 1 : 0))
    return v.bad("money");
  // Negates in unsigned arithmetic, because the least value's magnitude, 2^63, does not fit
  // int64_t.
  int64_t n = neg ? int64_t(0 - uint64_t(mag)) : int64_t(mag);
  if (size == 4 && (n < INT32_MIN || n > INT32_MAX)) return v.bad("smallmoney");
  v.lead(size);
  if (size == 4) {
    int32_t n4 = int32_t(n);
    v.b.put(&n4, 4);
  } else {
    // The eight-byte form sends the high half before the low half, so it cannot be written as one
    // little-endian integer.
    v.b.u32(uint32_t(uint64_t(n) >> 32));
    v.b.u32(uint32_t(uint64_t(n)));
  }
  return true;
}

// datetime and smalldatetime: days from 1900-01-01 and the time in their own units.
bool encode_days_since_1900(const ValueOut& v) {
  const int size = fixed_size(v.t.kind);
  if (v.null) return v.null_fixed(size);
  DateTimeParts p;
  // These types have no place for a time zone, so text with an offset is refused instead of being
  // shifted.
  if (!parse_datetime(v.s, true, true, &p) || p.has_offset) return v.bad("datetime");
  int64_t days = p.days - days_from_civil(1900, 1, 1);
  v.lead(size);
  if (size == 4) {
    // Minutes, rounded: 29.998 seconds and more go to the next minute.
    int64_t minutes = (p.ticks + 300020000) / 600000000;
    // Rounding can reach the end of the day: 23:59:30 gives minute 1440, which is sent as minute 0
    // of the next day.
    if (minutes >= 1440) {
      minutes -= 1440;
      ++days;
    }
    // Checked after the carry, since rounding up can push the last day out of the unsigned 16-bit
    // range.
    if (days < 0 || days > 65535) return v.bad("smalldatetime");
    v.b.u16(uint16_t(days));
    v.b.u16(uint16_t(minutes));
  } else {
    // A tick is 1/10,000,000 s, so 3 ticks in 100,000 make 1/300 s. A fraction of .007 s is 70000
    // ticks: (210000 + 50000) / 100000 gives 2 units. 23:59:59.999 rounds to 25920000 units, a
    // full day, and carries over.
    int64_t t300 = (p.ticks * 3 + 50000) / 100000;  // 1/300 s, rounded
    if (t300 >= 300LL * 86400) {
      t300 -= 300LL * 86400;
      ++days;
    }
    // Signed, because dates before 1900 have negative day numbers.
    v.b.u32(uint32_t(int32_t(days)));
    v.b.u32(uint32_t(t300));
  }
  return true;
}

// Writes a length byte, a sign byte and the magnitude low byte first, always at the full width for
// the precision. -1.5 in decimal(5,2) has magnitude 150 and goes out as 05 00 96 00 00 00.
bool encode_decimal(const ValueOut& v) {
  if (v.null) return v.null_length();
  bool neg;
  unsigned __int128 mag;
  if (!parse_decimal(v.s, v.t.scale, &neg, &mag)) return v.bad("decimal");
  // The precision bounds the scaled magnitude: decimal(5,2) accepts up to 99999, which is 999.99.
  // Testing after parse_decimal also catches a value that rounding pushed over the limit.
  unsigned __int128 limit = 1;
  for (int k = 0; k < v.t.precision; ++k) limit *= 10;
  if (mag >= limit) return v.bad("decimal of this precision");
  const int n = decimal_bytes(v.t.precision);
  v.b.u8(uint8_t(n));
  // 1 marks a positive value and 0 a negative one; a negative zero is sent as positive.
  v.b.u8(neg && mag != 0 ? 0 : 1);
  for (int k = 0; k < n - 1; ++k) v.b.u8(uint8_t(mag >> (8 * k)));
  return true;
}

// char, varchar, nchar, nvarchar, binary, varbinary: a two-byte length, or PLP for (max).
bool encode_short(const ValueOut& v) {
  const TypeKind kind = v.t.kind;
  const bool uni = is_unicode(kind);
  std::string data;
  if (!v.null) {
    // Cell text for binary columns is hexadecimal, while other text is converted to the column's
    // character set before any length is applied, so the limits below count encoded bytes.
    if (kind == TypeKind::kBinary || kind == TypeKind::kVarBinary) {
      if (!parse_hex(v.s, &data)) return v.bad("binary (0x...)");
    } else {
      data = uni ? utf8_to_utf16le(v.s) : utf8_to_cp1252(v.s);
    }
  }
  if (v.t.max) {
    if (v.null) {
      v.b.u64(kPlpNull);
    } else {
      // TEXTSIZE applies to (max) values only; the shorter ones are bounded by their declared
      // length instead.
      v.cut(data, uni);
      put_plp(v.b, data);
    }
    return true;
  }
  if (v.null) {
    // 0xFFFF is NULL here, as a length of 0 is an empty value.
    v.b.u16(0xFFFF);
    return true;
  }
  const size_t cap = size_t(uni ? v.t.length * 2 : v.t.length);
  if (data.size() > cap) data.resize(cap);  // the server cuts to the declared length
  // The fixed-length kinds are padded to the declared size after the cut: 'ab' in char(4) gets two
  // spaces, and 0x01 in binary(4) three zero bytes.
  if (kind == TypeKind::kChar) data.resize(cap, ' ');
  if (kind == TypeKind::kBinary) data.resize(cap, '\0');
  while (kind == TypeKind::kNChar && data.size() < cap) data += std::string(" \0", 2);
  v.b.u16(uint16_t(data.size()));
  v.b.put(data);
  return true;
}

// text, ntext, image: a text pointer and timestamp, then a four-byte length.
bool encode_text_pointer(const ValueOut& v) {
  // NULL is a text pointer of length 0, with no timestamp or data length after it.
  if (v.null) return v.null_length();
  std::string data;
  if (v.t.kind == TypeKind::kImage) {
    if (!parse_hex(v.s, &data)) return v.bad("image (0x...)");
  } else {
    data = v.t.kind == TypeKind::kNText ? utf8_to_utf16le(v.s) : utf8_to_cp1252(v.s);
  }
  static const uint8_t kTextPtr[16] = {0x7a, 0x65, 0x6c, 0x6b, 1, 2, 3, 4,
                                       5, 6, 7, 8, 9, 10, 11, 12};
  // The pointer and timestamp are constants: they fill the places the format requires and do not
  // identify the value.
  v.b.u8(16);
  v.b.put(kTextPtr, 16);
  static const uint8_t kTimestamp[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  v.b.put(kTimestamp, 8);
  // The cut comes before the length is written, so the announced size is that of the shortened
  // data.
  v.cut(data, v.t.kind == TypeKind::kNText);
  v.b.u32(uint32_t(data.size()));
  v.b.put(data);
  return true;
}

// The length byte is 16 whenever there is a value; parse_guid already delivers the bytes in wire
// order.
bool encode_guid(const ValueOut& v) {
  if (v.null) return v.null_length();
  uint8_t g[16];
  if (!parse_guid(v.s, g)) return v.bad("uniqueidentifier");
  v.b.u8(16);
  v.b.put(g, 16);
  return true;
}

// date, time, datetime2, datetimeoffset.
bool encode_temporal(const ValueOut& v) {
  // Leaves first, so no text is parsed for NULL.
  if (v.null) return v.null_length();
  const TypeKind kind = v.t.kind;
  DateTimeParts p;
  const bool want_date = kind != TypeKind::kTime;
  const bool want_time = kind != TypeKind::kDate;
  if (!parse_datetime(v.s, want_date, want_time, &p)) return v.bad("date/time");
  // Only datetimeoffset can carry an offset; for the other kinds one in the text is an error.
  if (p.has_offset && kind != TypeKind::kDateTimeOffset) return v.bad("date/time");
  if (want_time) {
    // More digits than the scale round half up, as SQL Server rounds them; 23:59:59.9999999
    // at scale 0 is the next day's midnight (a time alone wraps to 00:00:00).
    int64_t unit = 1;
    for (int k = v.t.scale; k < 7; ++k) unit *= 10;
    // At scale 3 a unit is 10000 ticks, so a fraction of .12345 s, 1234500 ticks, becomes 1230000.
    // The result is a multiple of the unit, which makes the division in put_time exact.
    p.ticks = (p.ticks + unit / 2) / unit * unit;
    if (p.ticks >= 86400LL * 10000000) {
      p.ticks -= 86400LL * 10000000;
      ++p.days;
    }
  }
  Bytes& b = v.b;
  const int scale = v.t.scale;
  if (kind == TypeKind::kDate) {
    b.u8(3);
    put_date(b, p.days);
  } else if (kind == TypeKind::kTime) {
    b.u8(uint8_t(time_bytes(scale)));
    put_time(b, p.ticks, scale);
  } else if (kind == TypeKind::kDateTime2) {
    // The length covers the time and the three date bytes; datetimeoffset adds two more for the
    // offset.
    b.u8(uint8_t(time_bytes(scale) + 3));
    put_time(b, p.ticks, scale);
    put_date(b, p.days);
  } else {
    // Stored as UTC plus the offset in minutes.
    int64_t utc = p.ticks - int64_t(p.offset_min) * 60 * 10000000;
    int64_t days = p.days;
    const int64_t kDay = 86400LL * 10000000;
    // Taking off the offset can cross midnight either way: 01:00 at +05:30 is 19:30 of the day
    // before. The date sent is the UTC one, so it moves along with the time.
    while (utc < 0) {
      utc += kDay;
      --days;
    }
    while (utc >= kDay) {
      utc -= kDay;
      ++days;
    }
    b.u8(uint8_t(time_bytes(scale) + 5));
    put_time(b, utc, scale);
    put_date(b, days);
    b.u16(uint16_t(int16_t(p.offset_min)));
  }
  return true;
}

// One sql_variant value: its total length, the base type's code, the number of property bytes,
// the properties and the base value without its own length prefix. The base type must be one
// a variant may hold (no (max), text, ntext, image, xml or variant).
bool encode_variant(Bytes& b, const std::string& s, std::string* err) {
  // Splits at the first colon only, so time:12:30 keeps the colon inside its value.
  const size_t colon = s.find(':');
  ColType base;
  std::string why;
  if (colon == std::string::npos || !parse_type(s.substr(0, colon), &base, &why) || base.max) {
    *err = "value '" + s + "' is not a valid sql_variant (type:value)";
    return false;
  }
  // Whatever follows the colon is a value, even if empty; a NULL variant is handled by
  // encode_value and does not get here.
  const Cell inner = s.substr(colon + 1);
  Bytes props, value;
  uint8_t code = 0;
  size_t prefix = 0;  // bytes of the value's own length prefix, dropped inside a variant
  base.nullable = true;
  switch (base.kind) {
    // Marking the fixed-size bases NOT NULL makes their encoders omit the length byte, so prefix
    // stays 0. The other kinds write a length regardless of nullability and have to drop it
    // through prefix.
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
      code = short_code(base.kind);
      if (is_char_kind(base.kind)) props.put(kCollation, 5);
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
    default:
      *err = "value '" + s + "': a sql_variant cannot hold " + s.substr(0, colon);
      return false;
  }
  // Encodes through the ordinary path into a scratch buffer. The recursion goes one level deep,
  // because the switch above has refused a variant as base type.
  if (!encode_value(value, base, inner, err)) return false;
  const size_t n = value.size() - prefix;
  // The 2 counts the code byte and the property count. int:5 gives 2 + 0 + 4 = 6; varchar(10):abc
  // gives 2 + 7 + 3 = 12, with five collation bytes and two length bytes as properties.
  b.u32(uint32_t(2 + props.size() + n));
  b.u8(code);
  b.u8(uint8_t(props.size()));
  b.put(props);
  b.put(value.data() + prefix, n);
  return true;
}

// Sent as UTF-16LE in PLP form, like nvarchar(max); the text is not checked for being well-formed
// XML.
bool encode_xml(const ValueOut& v) {
  if (v.null) {
    v.b.u64(kPlpNull);
  } else {
    std::string data = utf8_to_utf16le(v.s);
    v.cut(data, true);
    put_plp(v.b, data);
  }
  return true;
}

}  // namespace

// Picks the encoder by kind and returns false with err set when the text does not fit the type. t
// has to be the type given to encode_column for this column.
bool encode_value(Bytes& b, const ColType& t, const Cell& cell, std::string* err,
                  size_t textsize) {
  const bool null = !cell.has_value();
  // A static string gives ValueOut's reference something lasting to bind to when the cell is NULL.
  static const std::string kNoText;
  const ValueOut v{b, t, null, null ? kNoText : *cell, err, textsize};
  switch (t.kind) {
    case TypeKind::kTinyInt: case TypeKind::kSmallInt: case TypeKind::kInt:
    case TypeKind::kBigInt: case TypeKind::kBit:
      return encode_integer(v);
    case TypeKind::kReal: case TypeKind::kFloat:
      return encode_float(v);
    case TypeKind::kSmallMoney: case TypeKind::kMoney:
      return encode_money(v);
    case TypeKind::kSmallDateTime: case TypeKind::kDateTime:
      return encode_days_since_1900(v);
    case TypeKind::kDecimal: case TypeKind::kNumeric:
      return encode_decimal(v);
    case TypeKind::kChar: case TypeKind::kVarChar: case TypeKind::kNChar:
    case TypeKind::kNVarChar: case TypeKind::kBinary: case TypeKind::kVarBinary:
      return encode_short(v);
    case TypeKind::kText: case TypeKind::kNText: case TypeKind::kImage:
      return encode_text_pointer(v);
    case TypeKind::kGuid:
      return encode_guid(v);
    case TypeKind::kDate: case TypeKind::kTime: case TypeKind::kDateTime2:
    case TypeKind::kDateTimeOffset:
      return encode_temporal(v);
    case TypeKind::kVariant:
      if (null) {
        // A NULL variant is a total length of 0, with no type code after it.
        b.u32(0);
        return true;
      }
      return encode_variant(b, v.s, err);
    case TypeKind::kXml:
      return encode_xml(v);
  }
  return v.bad("value");
}

}  // namespace zts
