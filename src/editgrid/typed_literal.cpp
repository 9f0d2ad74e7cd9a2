// Literals written for a column's declared type: a value exactly as the grid load answered
// it selects and stores exactly that value. Numbers keep the host's digits (never a double),
// dates and times become ISO 8601 texts SQL Server reads alike in every login language, binary
// texts become binary literals; a value the type cannot hold is refused before anything runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "editgrid/editgrid.h"

namespace {

// Converts one JSON value into the SQL literal text for a column's declared type.
// zk_grid_literal_for_column classifies the type name into a family with its limits, then sends
// the value to that family's number, date, binary, guid or length check. The parsers split a text
// into fields, the limits are tested on those fields, and only then is a literal written.
// Character and guid texts are merely checked here and go on, like values of types in no known
// family, to zk_grid_literal_from_json. A value that does not fit gives -2, a literal too long for
// the buffer -1.
enum class family { other, integer, exact, money, approx, bit, date, time, datetime,
                    smalldatetime, datetime2, datetimeoffset, binary, guid, chars, nchars };

struct column_type {
  family f = family::other;
  int precision = 0, scale = 0;  // decimal(p,s); the fraction digits of the time types
  long length = -1;              // (n) of character and binary types; -1 for (max) or none
  const char* lo = nullptr;      // integer and money bounds, as plain decimal texts
  const char* hi = nullptr;
};

// The name must end the type or be followed by "(", so "datetime2(3)" does not match "datetime"
// and the order of the tests in classify does not depend on shared prefixes.
bool base_is(const char* type, const char* name) {
  const size_t n = strlen(name);
  return strncmp(type, name, n) == 0 && (type[n] == '\0' || type[n] == '(');
}

// The numbers inside the type's parentheses: "(12,2)", "(50)", "(max)" (-1).
void type_args(const char* type, long* a, long* b) {
  *a = *b = -1;
  const char* open = strchr(type, '(');
  // Both numbers stay -1 for "(max)" and for a type without parentheses; callers read a negative
  // number as not given.
  if (!open || strncmp(open + 1, "max", 3) == 0) return;
  char* end = nullptr;
  *a = strtol(open + 1, &end, 10);
  if (end && *end == ',') *b = strtol(end + 1, nullptr, 10);
}

column_type classify(const char* type) {
  column_type t;
  long a, b;
  type_args(type, &a, &b);
  struct named_int {
    const char* name;
    const char* lo;
    const char* hi;
  };
  static const named_int kIntegers[] = {
      {"tinyint", "0", "255"},
      {"smallint", "-32768", "32767"},
      {"int", "-2147483648", "2147483647"},
      {"bigint", "-9223372036854775808", "9223372036854775807"},
  };
  for (const auto& n : kIntegers) {
    if (base_is(type, n.name)) {
      t.f = family::integer;
      t.lo = n.lo;
      t.hi = n.hi;
      return t;
    }
  }
  if (base_is(type, "decimal") || base_is(type, "numeric")) {
    t.f = family::exact;
    // SQL Server's defaults fill in what the type leaves out: "decimal" is (18,0) and "decimal(9)"
    // is (9,0).
    t.precision = a < 0 ? 18 : int(a);
    t.scale = b < 0 ? 0 : int(b);
  } else if (base_is(type, "money")) {
    // The bounds are texts because a double cannot hold all 19 digits; within compares them digit
    // by digit.
    t = {family::money, 19, 4, -1, "-922337203685477.5808", "922337203685477.5807"};
  } else if (base_is(type, "smallmoney")) {
    t = {family::money, 10, 4, -1, "-214748.3648", "214748.3647"};
  } else if (base_is(type, "float") || base_is(type, "real")) {
    t.f = family::approx;
    // Precision 24 stands for single and 53 for double: "real" and "float(10)" give 24, plain
    // "float" and "float(53)" give 53.
    t.precision = base_is(type, "real") || (a > 0 && a <= 24) ? 24 : 53;
  } else if (base_is(type, "bit")) {
    t.f = family::bit;
  } else if (base_is(type, "date")) {
    t.f = family::date;
  } else if (base_is(type, "time") || base_is(type, "datetime2") ||
             base_is(type, "datetimeoffset")) {
    t.f = base_is(type, "time") ? family::time
          : base_is(type, "datetime2") ? family::datetime2 : family::datetimeoffset;
    // Without a number these types keep seven fraction digits, so "time" gives 7 and
    // "datetime2(3)" gives 3.
    t.scale = a < 0 || a > 7 ? 7 : int(a);
  } else if (base_is(type, "datetime")) {
    t.f = family::datetime;
    t.scale = 3;
  } else if (base_is(type, "smalldatetime")) {
    t.f = family::smalldatetime;  // whole minutes: db-lib's ":000" is no fraction
    t.scale = 0;
  } else if (base_is(type, "binary") || base_is(type, "varbinary") || base_is(type, "image") ||
             base_is(type, "timestamp") || base_is(type, "rowversion")) {
    t.f = family::binary;
    t.length = a;
  } else if (base_is(type, "uniqueidentifier")) {
    t.f = family::guid;
  } else if (base_is(type, "char") || base_is(type, "varchar")) {
    t.f = family::chars;
    t.length = a;
  } else if (base_is(type, "nchar") || base_is(type, "nvarchar") || base_is(type, "sysname")) {
    t.f = family::nchars;
    t.length = base_is(type, "sysname") ? 128 : a;
  }
  return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- exact numbers

// A decimal number text (JSON's grammar, a leading '+' allowed in texts) as its sign, its
// integer digits without leading zeros and its fraction digits without trailing zeros.
struct plain_number {
  bool negative = false;
  std::string integer, fraction;
  std::string written_fraction;  // the fraction with the zeros the host wrote after it
};

bool read_number(const char* s, size_t n, plain_number* out) {
  size_t i = 0;
  if (i < n && (s[i] == '-' || s[i] == '+')) out->negative = s[i++] == '-';
  std::string digits;
  long point = -1;
  for (; i < n && (is_digit(s[i]) || (s[i] == '.' && point < 0)); ++i) {
    if (s[i] == '.') point = long(digits.size());
    else digits += s[i];
  }
  // At least one digit is required, so "." and "-" fail here. The cap on digits, with the one on
  // the exponent below, bounds how many zeros the padding can add.
  if (digits.empty() || digits.size() > 4096) return false;
  if (point < 0) point = long(digits.size());
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long e = 0;
    size_t start = i;
    for (; i < n && is_digit(s[i]); ++i) {
      // Accumulation stops once e reaches 100000, so a very long exponent cannot overflow; it is
      // still far above 4096 and is refused below. All its digits are consumed all the same.
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    if (i == start || e > 4096) return false;
    // point counts the digits before the decimal point, so the exponent just shifts it. "1.50e1"
    // has digits 150 and point 1, which becomes 2: integer 15, fraction 0.
    point += neg ? -e : e;
  }
  if (i != n) return false;
  // The point moved by the exponent: pad with zeros where it left the digits.
  if (point < 0) {
    // "12e-3" has digits 12 and point 2 - 3 = -1: one zero in front gives 012, all of it fraction,
    // so 0.012.
    digits.insert(0, size_t(-point), '0');
    point = 0;
  } else if (size_t(point) > digits.size()) {
    digits.append(size_t(point) - digits.size(), '0');
  }
  out->integer = digits.substr(0, size_t(point));
  out->fraction = digits.substr(size_t(point));
  out->written_fraction = out->fraction;
  // When the integer part is all zeros, find_first_not_of gives npos and the whole text is erased.
  // Zero is therefore an empty integer, which the bit check and plain_text rely on.
  out->integer.erase(0, out->integer.find_first_not_of('0'));
  const size_t last = out->fraction.find_last_not_of('0');
  out->fraction.erase(last == std::string::npos ? 0 : last + 1);
  // Negative zero becomes plain zero, so "-0" passes for types whose lower bound is 0 and for bit.
  if (out->integer.empty() && out->fraction.empty()) out->negative = false;
  return true;
}

// Compares the magnitudes of two plain decimal texts ("123.45"): -1, 0 or 1.
int compare_magnitude(const plain_number& a, const plain_number& b) {
  // Without leading zeros, more digits means a larger number; at equal length, text order is
  // number order.
  if (a.integer.size() != b.integer.size()) return a.integer.size() < b.integer.size() ? -1 : 1;
  if (int c = a.integer.compare(b.integer)) return c < 0 ? -1 : 1;
  // Fractions align at the point, so text order works at unequal lengths too: "5" is above "45",
  // as .5 is above .45.
  if (int c = a.fraction.compare(b.fraction)) return c < 0 ? -1 : 1;
  return 0;
}

bool within(const plain_number& v, const char* lo, const char* hi) {
  plain_number bound;
  // A negative value is measured against the lower bound and any other against the upper, by
  // magnitude alone. For tinyint the lower bound is 0, not negative, so the next test refuses
  // every negative value.
  const char* b = v.negative ? lo : hi;
  read_number(b, strlen(b), &bound);
  if (v.negative && !bound.negative) return false;
  return compare_magnitude(v, bound) <= 0;
}

// The number as plain digits: the host's fraction (its zeros too, within `max_fraction`).
std::string plain_text(const plain_number& v, size_t max_fraction) {
  std::string s = v.negative ? "-" : "";
  s += v.integer.empty() ? "0" : v.integer;
  std::string f = v.written_fraction;
  // Only surplus zeros are cut, as the significant digits set the minimum. "12.3400" at scale 3
  // has significant fraction 34 and written fraction 3400, and comes out as 12.340; "5.00" at
  // scale 0 comes out as 5.
  if (f.size() > max_fraction) f.resize(std::max(max_fraction, v.fraction.size()));
  if (!f.empty()) s += "." + f;
  return s;
}

// ---- dates and times

struct moment {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // the digits after the second's point, as written
  bool has_date = false, has_time = false, has_offset = false;
  int offset_min = 0;
};

// Stops after max_digits without complaint: a digit too many stays unread and trips the caller's
// next check. Fewer than min_digits gives -1, with *i already moved past what was read.
int read_int(const char* s, size_t n, size_t* i, size_t min_digits, size_t max_digits) {
  int v = 0;
  size_t k = 0;
  while (*i < n && k < max_digits && is_digit(s[*i])) {
    v = v * 10 + (s[(*i)++] - '0');
    ++k;
  }
  return k >= min_digits ? v : -1;
}

bool expect(const char* s, size_t n, size_t* i, char c) {
  if (*i >= n || s[*i] != c) return false;
  ++*i;
  return true;
}

// hh:mm[:ss[.f{1,7}]], as the load writes a time and as ISO 8601 allows.
bool read_clock(const char* s, size_t n, size_t* i, moment* m, size_t hour_digits) {
  m->hour = read_int(s, n, i, hour_digits, 2);
  if (m->hour < 0 || !expect(s, n, i, ':')) return false;
  m->minute = read_int(s, n, i, 2, 2);
  if (m->minute < 0) return false;
  if (*i < n && s[*i] == ':') {
    ++*i;
    m->second = read_int(s, n, i, 2, 2);
    if (m->second < 0) return false;
    if (*i < n && s[*i] == '.') {
      ++*i;
      while (*i < n && is_digit(s[*i])) m->fraction += s[(*i)++];
      // A point needs one to seven digits after it; seven is the finest fraction SQL Server's time
      // types keep.
      if (m->fraction.empty() || m->fraction.size() > 7) return false;
    }
  }
  m->has_time = true;
  return true;
}

bool read_offset(const char* s, size_t n, size_t* i, moment* m) {
  if (*i < n && s[*i] == 'Z') {
    ++*i;
    m->has_offset = true;
    return true;
  }
  // No offset at all is success too, with has_offset left false; the caller's end check then
  // catches leftover characters.
  if (*i >= n || (s[*i] != '+' && s[*i] != '-')) return true;
  const bool negative = s[(*i)++] == '-';
  const int h = read_int(s, n, i, 2, 2);
  if (h < 0 || !expect(s, n, i, ':')) return false;
  const int mi = read_int(s, n, i, 2, 2);
  if (mi < 0) return false;
  // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
  m->offset_min = (negative ? -1 : 1) * (h * 60 + mi);
  m->has_offset = true;
  return true;
}

// ISO 8601 as the load answers it: "2024-01-05", "13:45:01.123",
// "2023-01-09T08:15:00.003" (a blank for the T too), "...+05:30".
bool read_iso(const char* s, size_t n, moment* m) {
  size_t i = 0;
  // A colon in third place can only be a time, since a date starts with four year digits. The
  // length test keeps s[2] inside the text.
  if (n >= 5 && s[2] == ':') {
    if (!read_clock(s, n, &i, m, 2)) return false;
    return i == n;
  }
  m->year = read_int(s, n, &i, 4, 4);
  if (m->year < 0 || !expect(s, n, &i, '-')) return false;
  m->month = read_int(s, n, &i, 2, 2);
  if (m->month < 0 || !expect(s, n, &i, '-')) return false;
  m->day = read_int(s, n, &i, 2, 2);
  if (m->day < 0) return false;
  m->has_date = true;
  if (i < n && (s[i] == 'T' || s[i] == ' ')) {
    ++i;
    if (!read_clock(s, n, &i, m, 2)) return false;
    // Accepts a blank between the time and its offset, as in "2024-01-05 13:45:01 +05:30".
    if (i < n && s[i] == ' ') ++i;
    if (!read_offset(s, n, &i, m)) return false;
  }
  return i == n;
}

// db-lib's own texts, as the load answers them with "dates":"classic":
// "Jan  9 2023  8:15:00:003AM", a datetimeoffset's followed by " +05:30".
bool read_classic(const char* s, size_t n, moment* m) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (n < 3) return false;
  int month = 0;
  for (int k = 0; k < 12 && !month; ++k) {
    if (strncmp(s, kMonths + 3 * k, 3) == 0) month = k + 1;
  }
  if (!month) return false;
  size_t i = 3;
  auto blanks = [&] {
    const size_t start = i;
    while (i < n && s[i] == ' ') ++i;
    return i > start;
  };
  if (!blanks()) return false;
  m->month = month;
  m->day = read_int(s, n, &i, 1, 2);
  if (m->day < 0 || !blanks()) return false;
  m->year = read_int(s, n, &i, 1, 4);
  if (m->year < 0 || !blanks()) return false;
  m->hour = read_int(s, n, &i, 1, 2);
  // The clock has twelve hours, so 0 and 13 are refused; a failed read gives -1 and falls under
  // the same test.
  if (m->hour < 1 || m->hour > 12 || !expect(s, n, &i, ':')) return false;
  m->minute = read_int(s, n, &i, 2, 2);
  if (m->minute < 0 || !expect(s, n, &i, ':')) return false;
  m->second = read_int(s, n, &i, 2, 2);
  if (m->second < 0 || !expect(s, n, &i, ':')) return false;
  while (i < n && is_digit(s[i])) m->fraction += s[i++];
  // The length is tested before s[i] and s[i + 1] are looked at, so a text ending early is refused
  // without reading past it.
  if (m->fraction.size() > 7 || i + 2 > n || s[i + 1] != 'M' || (s[i] != 'A' && s[i] != 'P')) {
    return false;
  }
  // 12 becomes 0 before PM adds its 12 hours: 12:15AM is 00:15, 12:15PM is 12:15 and 8:15PM is
  // 20:15.
  if (m->hour == 12) m->hour = 0;
  if (s[i] == 'P') m->hour += 12;
  i += 2;
  m->has_date = m->has_time = true;
  if (i < n && s[i] == ' ') {
    ++i;
    // After the blank an offset must follow; read_offset alone would also accept its absence.
    if (!read_offset(s, n, &i, m) || !m->has_offset) return false;
  }
  return i == n;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_fields(const moment& m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m.has_date) {
    if (m.year < 1 || m.year > 9999 || m.month < 1 || m.month > 12 || m.day < 1) return false;
    // The leap test adds 1 in February, giving 29 days in 2024 and 28 in 2023. The month was
    // checked above, so the index stays inside the table.
    if (m.day > kDays[m.month - 1] + (m.month == 2 && leap(m.year))) return false;
  }
  // Offsets reach 14 hours either way, 840 minutes, the range of datetimeoffset. Fields never read
  // are zero and pass.
  return m.hour < 24 && m.minute < 60 && m.second < 60 && m.offset_min >= -840 &&
         m.offset_min <= 840;
}

// The fraction digits beyond what the type keeps must be zeros: the server would round them.
bool fraction_fits(std::string* fraction, int digits) {
  // For three digits, "1230000" shrinks to "123" while "1234" is refused. Zeros within the limit
  // stay.
  while (int(fraction->size()) > digits) {
    if (fraction->back() != '0') return false;
    fraction->pop_back();
  }
  return true;
}

bool before(const moment& m, int y, int mo, int d) {
  return m.year != y ? m.year < y : m.month != mo ? m.month < mo : m.day < d;
}

// The literal text of a date or time for the column's type; false when it cannot hold it.
bool date_literal(const column_type& t, const char* s, size_t n, std::string* out) {
  moment m;
  if (!read_iso(s, n, &m)) {
    // The failed ISO attempt may have filled some fields or part of the fraction, so the second
    // parser starts from a fresh moment.
    m = moment();
    if (!read_classic(s, n, &m)) return false;
    // db-lib's texts give a date a midnight and a time the day 1900-01-01.
    if (t.f == family::date && (m.hour || m.minute || m.second || !m.fraction.empty())) {
      return false;
    }
    if (t.f == family::time) {
      if (m.year != 1900 || m.month != 1 || m.day != 1) return false;
      m.has_date = false;
    }
    if (t.f == family::date) m.has_time = false;
  }
  if (!valid_fields(m) || !fraction_fits(&m.fraction, t.scale)) return false;
  const bool wants_date = t.f != family::time, wants_time = t.f != family::date;
  // A date alone passes for the types holding both, and its time is written as midnight:
  // "2024-01-05" for datetime2 becomes 2024-01-05T00:00:00. A time column needs a time and no
  // date.
  if (m.has_date != wants_date || (!wants_date && !m.has_time)) return false;
  if (m.has_time && !wants_time) return false;
  if (m.has_offset && t.f != family::datetimeoffset) return false;
  if (t.f == family::datetime && before(m, 1753, 1, 1)) return false;
  // The accepted days run from 1900-01-01 through 2079-06-06, the range of smalldatetime.
  if (t.f == family::smalldatetime && (before(m, 1900, 1, 1) || !before(m, 2079, 6, 7))) {
    return false;
  }
  char buf[64];
  int len = 0;
  if (wants_date) {
    len += snprintf(buf + len, sizeof buf - size_t(len), "%04d-%02d-%02d", m.year, m.month,
                    m.day);
  }
  if (wants_time) {
    len += snprintf(buf + len, sizeof buf - size_t(len), "%s%02d:%02d:%02d", wants_date ? "T" : "",
                    m.hour, m.minute, m.second);
    if (!m.fraction.empty()) {
      len += snprintf(buf + len, sizeof buf - size_t(len), ".%s", m.fraction.c_str());
    }
  }
  if (m.has_offset) {
    // The sign is written apart from the digits, because / and % on a negative number would both
    // give negative parts: -330 becomes 330, then 5 and 30, so -05:30. A "Z" comes out as +00:00.
    const int a = m.offset_min < 0 ? -m.offset_min : m.offset_min;
    snprintf(buf + len, sizeof buf - size_t(len), "%c%02d:%02d", m.offset_min < 0 ? '-' : '+',
             a / 60, a % 60);
  }
  *out = std::string("N'") + buf + "'";
  return true;
}

// ---- the other texts

bool hex_literal(const column_type& t, const char* s, size_t n, std::string* out) {
  // An even length means whole bytes, as "0x" itself takes two characters; "0x" alone is an empty
  // binary value.
  if (n < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || n % 2 != 0) return false;
  for (size_t i = 2; i < n; ++i) {
    const char c = s[i];
    if (!is_digit(c) && !((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Two hex digits make one byte: "0x0A0B" has length 6 and needs (6 - 2) / 2 = 2 bytes. A
  // negative length sets no limit.
  if (t.length >= 0 && long((n - 2) / 2) > t.length) return false;
  out->assign(s, n);
  return true;
}

bool guid_text(const char* s, size_t n) {
  size_t i = 0;
  const bool braces = n > 0 && s[0] == '{';
  if (braces) {
    if (n != 38 || s[37] != '}') return false;
    ++i;
    // Dropping the closing brace here and the opening one through i leaves 37 - 1 = 36 characters,
    // the same count as without braces.
    --n;
  }
  if (n - i != 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_digit(c) && !((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Characters (UTF-8 lead bytes) or UTF-16 units (four-byte sequences count two) of a text.
size_t text_units(const char* s, size_t n, bool utf16) {
  size_t units = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes add nothing. A four-byte sequence adds 2 in UTF-16 units, being a
    // surrogate pair there, and 1 in characters.
    if ((c & 0xC0) != 0x80) units += utf16 && c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A number (as written, or a text holding one) for a numeric column.
bool number_literal(const column_type& t, const char* s, size_t n, std::string* out) {
  plain_number v;
  if (!read_number(s, n, &v)) return false;
  switch (t.f) {
    case family::integer:
      // The value decides, not the spelling: "1e3" and "5.00" are whole numbers and are written as
      // 1000 and 5.
      if (!v.fraction.empty() || !within(v, t.lo, t.hi)) return false;
      break;
    case family::exact:
      // decimal(5,2) leaves 5 - 2 = 3 integer digits, so 999.99 passes and 1000 does not. Trailing
      // zeros of the fraction do not count.
      if (int(v.fraction.size()) > t.scale || int(v.integer.size()) > t.precision - t.scale) {
        return false;
      }
      break;
    case family::money:
      if (int(v.fraction.size()) > t.scale || !within(v, t.lo, t.hi)) return false;
      break;
    case family::bit:
      // An empty integer is zero, so 0, 1 and 1.0 pass while 2, 0.5 and -1 are refused.
      if (!v.fraction.empty() || v.negative || (v.integer != "1" && !v.integer.empty())) {
        return false;
      }
      break;
    case family::approx: {
      // The host's digits as a float literal: the server reads them as the nearest double.
      const double d = strtod(std::string(s, n).c_str(), nullptr);
      // d - d is 0 only for a finite number, so a text such as 1e400, which overflows to infinity,
      // is refused. Single precision has its own, smaller limit.
      if (!(d - d == 0) || (t.precision == 24 && (d > 3.40282347e38 || d < -3.40282347e38))) {
        return false;
      }
      out->assign(s, n);
      // Without an exponent SQL Server would read the digits as a decimal literal, not a float:
      // "+1.5" becomes "+1.5E0" and then loses its plus sign.
      if (out->find_first_of("eE") == std::string::npos) *out += "E0";
      if ((*out)[0] == '+') out->erase(0, 1);
      return true;
    }
    default: return false;
  }
  *out = plain_text(v, t.f == family::integer || t.f == family::bit ? 0 : size_t(t.scale));
  return true;
}

// Types no number converts into: a number for them is refused rather than sent.
bool takes_no_number(family f) {
  return f == family::date || f == family::time || f == family::datetime ||
         f == family::smalldatetime || f == family::datetime2 || f == family::datetimeoffset ||
         f == family::binary || f == family::guid;
}

bool is_numeric(family f) {
  return f == family::integer || f == family::exact || f == family::money ||
         f == family::approx || f == family::bit;
}

}  // namespace

// Returns 0 with the literal in out, or -2 when the value does not fit the type. A null type skips
// the type checks. out is emptied before any check, so a refusal here leaves no earlier literal in
// it.
int zk_grid_literal_for_column(yyjson_val* v, const char* type, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  const column_type t = classify(type ? type : "");
  const yyjson_type jt = yyjson_get_type(v);
  std::string lit;
  bool typed = false;
  if (jt == YYJSON_TYPE_RAW || jt == YYJSON_TYPE_NUM) {
    if (takes_no_number(t.f)) return -2;
    if (is_numeric(t.f) && !yyjson_is_real(v)) {
      // Integers a reader made numbers of are written as digits first.
      char digits[32];
      // A raw value keeps the digits the host sent. For a parsed number, both s and n are replaced
      // below by digits printed from its integer.
      const char* s = yyjson_get_raw(v);
      size_t n = yyjson_get_len(v);
      if (jt == YYJSON_TYPE_NUM) {
        n = size_t(yyjson_is_uint(v)
                       ? snprintf(digits, sizeof digits, "%llu",
                                  static_cast<unsigned long long>(yyjson_get_uint(v)))
                       : snprintf(digits, sizeof digits, "%lld",
                                  static_cast<long long>(yyjson_get_sint(v))));
        s = digits;
      }
      if (!s || !number_literal(t, s, n, &lit)) return -2;
      typed = true;
    }
  } else if (jt == YYJSON_TYPE_STR) {
    const char* s = yyjson_get_str(v);
    const size_t n = yyjson_get_len(v);
    switch (t.f) {
      case family::integer:
      case family::exact:
      case family::money:
      case family::approx:
        if (!number_literal(t, s, n, &lit)) return -2;
        typed = true;
        break;
      case family::bit:
        if (n == 4 && strncmp(s, "true", 4) == 0) lit = "1";
        else if (n == 5 && strncmp(s, "false", 5) == 0) lit = "0";
        else if (!number_literal(t, s, n, &lit)) return -2;
        typed = true;
        break;
      case family::date:
      case family::time:
      case family::datetime:
      case family::smalldatetime:
      case family::datetime2:
      case family::datetimeoffset:
        if (!date_literal(t, s, n, &lit)) return -2;
        typed = true;
        break;
      case family::binary:
        if (!hex_literal(t, s, n, &lit)) return -2;
        typed = true;
        break;
      case family::guid:
        if (!guid_text(s, n)) return -2;
        break;
      case family::chars:
      case family::nchars:
        if (t.length >= 0 && text_units(s, n, t.f == family::nchars) > size_t(t.length)) return -2;
        break;
      case family::other: break;
    }
  }
  // Values not turned into text above end here: null, booleans, parsed real numbers, checked guid
  // and character texts, and types of no known family. That function's result is passed on as it
  // is.
  if (!typed) return zk_grid_literal_from_json(v, out, size);
  // The extra byte is the terminator, which the copy below includes, so the literal is stored
  // whole or not at all.
  if (lit.size() + 1 > size) return -1;
  memcpy(out, lit.data(), lit.size() + 1);
  return 0;
}
