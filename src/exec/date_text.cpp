// Date and time values as ISO 8601 texts with exactly the digits their type holds, the same
// for both readings of a value (db-lib's bytes read directly, or db-lib's own date cracking),
// and the session's choice between these texts and db-lib's own.
#include "exec/exec.h"

#include <cstring>

namespace {

// What the session's user data points at when the host asked for db-lib's own date texts.
constexpr char kClassicDates = 'c';

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The last n digits of v, leading zeros kept; two at a time, as every cell with a date
// writes a dozen of them.
char* digits(char* p, unsigned v, int n) {
  int i = n;
  for (; i >= 2; i -= 2) {
    memcpy(p + i - 2, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (i == 1) p[0] = char('0' + v % 10);
  return p + n;
}

}  // namespace

void zk_set_date_form(DBPROCESS* dbproc, int classic) {
  if (dbproc) dbsetuserdata(dbproc, classic ? (BYTE*)&kClassicDates : nullptr);
}

int zk_classic_dates(DBPROCESS* dbproc) {
  return dbproc && dbgetuserdata(dbproc) == (const BYTE*)&kClassicDates;
}

void zk_civil_from_days(long days, int* year, int* month, int* day) {
  // Days counted from 0000-03-01 (Howard Hinnant's algorithm); 1900-01-01 is day 693901.
  const long z = days + 693901;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = int(long(yoe) + era * 400 + (*month <= 2));
}

bool zk_moment_valid(const zk_moment* m) {
  return m->year >= 1 && m->year <= 9999 && m->month >= 1 && m->month <= 12 && m->day >= 1 &&
         m->day <= 31 && m->hour >= 0 && m->hour < 24 && m->minute >= 0 && m->minute < 60 &&
         m->second >= 0 && m->second < 60 && m->frac < 10000000u && m->offset_min >= -840 &&
         m->offset_min <= 840;
}

size_t zk_offset_text(int offset_min, char* out) {
  char* p = out;
  *p++ = offset_min < 0 ? '-' : '+';
  const unsigned a = unsigned(offset_min < 0 ? -offset_min : offset_min);
  p = digits(p, a / 60, 2);
  *p++ = ':';
  p = digits(p, a % 60, 2);
  return size_t(p - out);
}

size_t zk_iso_text(const zk_moment* m, zk_date_shape shape, int fraction_digits, char* out) {
  char* p = out;
  if (shape != zk_date_shape::time) {
    p = digits(p, unsigned(m->year), 4);
    *p++ = '-';
    p = digits(p, unsigned(m->month), 2);
    *p++ = '-';
    p = digits(p, unsigned(m->day), 2);
    if (shape == zk_date_shape::date) return size_t(p - out);
    *p++ = 'T';
  }
  p = digits(p, unsigned(m->hour), 2);
  *p++ = ':';
  p = digits(p, unsigned(m->minute), 2);
  *p++ = ':';
  p = digits(p, unsigned(m->second), 2);
  if (fraction_digits > 0) {
    const int n = fraction_digits > 7 ? 7 : fraction_digits;
    unsigned f = m->frac;
    for (int k = n; k < 7; ++k) f /= 10;
    *p++ = '.';
    p = digits(p, f, n);
  }
  if (shape == zk_date_shape::offset) p += zk_offset_text(m->offset_min, p);
  return size_t(p - out);
}

bool zk_date_shape_of(int code, zk_date_shape* shape) {
  switch (code) {
    case SYBMSDATE: *shape = zk_date_shape::date; return true;
    case SYBMSTIME: *shape = zk_date_shape::time; return true;
    case SYBMSDATETIME2:
    case SYBDATETIME:
    case SYBDATETIME4: *shape = zk_date_shape::datetime; return true;
    case SYBMSDATETIMEOFFSET: *shape = zk_date_shape::offset; return true;
    default: return false;
  }
}
