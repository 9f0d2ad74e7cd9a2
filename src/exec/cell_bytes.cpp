// Cells read straight from db-lib's row data: the value db-lib's conversion to text would give,
// read back as its column's kind, without the conversion where the bytes tell it directly.
// Each direct reading gives exactly the value of the conversion (the differential and fuzz
// tests hold it to that); anything unusual goes through the conversion.
#include "exec/exec.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

enum form : int {
  kConvert = 0,
  kInt1,
  kInt2,
  kInt4,
  kInt8,
  kBit,
  kFloat8,
  kReal4,
  kMoney8,
  kMoney4,
  kNumeric,
  kDateTime,      // db-lib's own texts of datetime and smalldatetime
  kDateTime4,
  kIsoDateTime,   // ISO 8601 texts of datetime, smalldatetime
  kIsoDateTime4,
  kIsoMsDate,     // and of date, time, datetime2 and datetimeoffset
  kChars,         // character data as it stands
  kTrimmedChars,  // char(n) and nchar(n): trailing blanks removed
  kBytes,         // binary, varbinary and image: hexadecimal
};

std::atomic<bool> g_reference{false};

constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr int kTicksPerDay = 300 * 86400;  // a datetime's time counts 1/300 s
constexpr int kFirstDay = -53690;          // 1753-01-01, days from 1900-01-01
constexpr int kLastDay = 2958463;          // 9999-12-31

// Magnitude bytes (after the sign byte) of a numeric of each precision, as db-lib keeps it.
constexpr unsigned char kNumericBytes[39] = {0,  1,  1,  2,  2,  3,  3,  3,  4,  4,
                                             5,  5,  5,  6,  6,  7,  7,  8,  8,  8,
                                             9,  9,  10, 10, 10, 11, 11, 12, 12, 13,
                                             13, 13, 14, 14, 15, 15, 15, 16, 16};

char* two_digits(char* p, unsigned v) {
  *p++ = char('0' + v / 10);
  *p++ = char('0' + v % 10);
  return p;
}

// db-lib's default date-time text, "%b %e %Y %l:%M:%S:%z%p": days from 1900-01-01, time of
// day in milliseconds. Out holds at least 32 bytes; returns the length.
size_t format_datetime(int days, unsigned ms_of_day, char* out) {
  int year = 0, month = 0, day = 0;
  zk_civil_from_days(days, &year, &month, &day);

  const unsigned ms = ms_of_day % 1000, secs = ms_of_day / 1000;
  const unsigned hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  const unsigned h12 = hour % 12 == 0 ? 12 : hour % 12;
  char* p = out;
  memcpy(p, kMonths + 3 * (month - 1), 3);
  p += 3;
  *p++ = ' ';
  *p++ = day < 10 ? ' ' : char('0' + day / 10);
  *p++ = char('0' + day % 10);
  *p++ = ' ';
  p = std::to_chars(p, p + 8, year).ptr;
  *p++ = ' ';
  *p++ = h12 < 10 ? ' ' : '1';
  *p++ = char('0' + h12 % 10);
  *p++ = ':';
  p = two_digits(p, minute);
  *p++ = ':';
  p = two_digits(p, second);
  *p++ = ':';
  *p++ = char('0' + ms / 100);
  p = two_digits(p, ms % 100);
  *p++ = hour < 12 ? 'A' : 'P';
  *p++ = 'M';
  return size_t(p - out);
}

// A datetime's milliseconds of the day: db-lib rounds its 1/300 s ticks to the nearest.
unsigned datetime_ms(unsigned ticks) { return ticks / 300 * 1000 + (ticks % 300 * 1000 + 150) / 300; }

// Whether db-lib's conversion writes date-times in the default form on this session (its own
// configuration may give another): a few values that touch every field, once per result set.
bool dates_in_default_form(DBPROCESS* dbproc, int code) {
  struct probe {
    int days;
    unsigned part;  // ticks, or minutes for smalldatetime
  };
  static constexpr probe kDateTimes[] = {{45003, 13 * 3600 * 300 + 5 * 60 * 300 + 9 * 300 + 299},
                                         {-53650, 1}, {2958463, 25919999}};
  static constexpr probe kSmall[] = {{100, 725}, {65535, 1439}, {9, 0}};
  for (const probe& pr : code == SYBDATETIME4 ? kSmall : kDateTimes) {
    BYTE raw[8];
    DBINT len;
    unsigned ms;
    if (code == SYBDATETIME4) {
      const uint16_t v[2] = {uint16_t(pr.days), uint16_t(pr.part)};
      memcpy(raw, v, 4);
      len = 4;
      ms = pr.part * 60000;
    } else {
      const int32_t v[2] = {pr.days, int32_t(pr.part)};
      memcpy(raw, v, 8);
      len = 8;
      ms = datetime_ms(pr.part);
    }
    char want[64], mine[32];
    const DBINT r = dbconvert(dbproc, code, raw, len, SYBCHAR, reinterpret_cast<BYTE*>(want),
                              sizeof want - 1);
    const size_t n = format_datetime(pr.days, ms, mine);
    if (r <= 0 || size_t(r) != n || memcmp(want, mine, n) != 0) return false;
  }
  return true;
}

void set_clock(zk_moment* m, unsigned secs, uint32_t frac) {
  m->hour = int(secs / 3600);
  m->minute = int(secs / 60 % 60);
  m->second = int(secs % 60);
  m->frac = frac;
}

// db-lib's record of the date and time types: the time of day in 100 ns units (8 bytes), days
// from 1900-01-01 (4), the offset in minutes (2) and flags (2). A datetimeoffset's time and
// day are UTC; its local time is shown. False for a record outside the types' ranges.
bool ms_date(int code, const BYTE* data, zk_moment* m, zk_date_shape* shape) {
  constexpr uint64_t kDay = 864000000000ull;
  constexpr int32_t kYearOne = -693595;  // 0001-01-01
  uint64_t time;
  int32_t days;
  int16_t offset;
  memcpy(&time, data, 8);
  memcpy(&days, data + 8, 4);
  memcpy(&offset, data + 12, 2);
  if (!zk_date_shape_of(code, shape) || time >= kDay || offset < -840 || offset > 840) {
    return false;
  }
  if (code == SYBMSTIME) days = 0;
  if (code == SYBMSDATE) time = 0;
  if (code != SYBMSDATETIMEOFFSET) offset = 0;
  int64_t local = int64_t(time) + int64_t(offset) * 600000000;
  if (local < 0) {
    local += int64_t(kDay);
    --days;
  } else if (local >= int64_t(kDay)) {
    local -= int64_t(kDay);
    ++days;
  }
  if (days < kYearOne || days > kLastDay) return false;
  zk_civil_from_days(days, &m->year, &m->month, &m->day);
  set_clock(m, unsigned(local / 10000000), uint32_t(local % 10000000));
  m->offset_min = offset;
  return true;
}

void set_text(zk_value* v, const char* s, size_t n) {
  v->t = zk_value::tag::text;
  v->s = s;
  v->n = n;
}

// A money value's text as db-lib writes it: "%lu.%04u" after an optional minus sign.
size_t money_text(int64_t m, char* out) {
  char* p = out;
  uint64_t mag = uint64_t(m);
  if (m < 0) {
    *p++ = '-';
    mag = 0 - mag;
  }
  p = std::to_chars(p, p + 24, mag / 10000).ptr;
  *p++ = '.';
  const unsigned frac = unsigned(mag % 10000);
  p = two_digits(p, frac / 100);
  p = two_digits(p, frac % 100);
  return size_t(p - out);
}

// A numeric's text as db-lib writes it, from its record (precision, scale, sign byte 1 for
// minus, the magnitude big-endian): [-]int[.frac], the integer part at least "0". 0 when the
// record is not one db-lib converts.
size_t numeric_text(const DBNUMERIC* num, char* out) {
  const int prec = num->precision, scale = num->scale;
  if (prec < 1 || prec > 38 || scale > prec) return 0;
  char digits[48];
  size_t nd = 0;
  const int bytes = kNumericBytes[prec];
  if (bytes <= 8) {
    // Precision up to 19, the common case: the magnitude fits 64 bits.
    uint64_t small = 0;
    for (int i = 1; i <= bytes; ++i) small = (small << 8) | num->array[i];
    if (small > 0) nd = size_t(std::to_chars(digits, digits + sizeof digits, small).ptr - digits);
  }
  unsigned __int128 mag = 0;
  if (bytes > 8) {
    for (int i = 1; i <= bytes; ++i) mag = (mag << 8) | num->array[i];
  }
  char rev[48];
  while (mag > 0) {
    const uint64_t part = uint64_t(mag % 10000000000000000000ull);
    mag /= 10000000000000000000ull;
    uint64_t x = part;
    for (int k = 0; k < 19 && (x > 0 || mag > 0); ++k) {
      rev[nd++] = char('0' + x % 10);
      x /= 10;
    }
  }
  if (bytes > 8) {
    for (size_t k = 0; k < nd; ++k) digits[k] = rev[nd - 1 - k];
  }
  char* p = out;
  if (num->array[0] == 1) *p++ = '-';
  const size_t s = size_t(scale);
  if (nd <= s) {
    *p++ = '0';
    if (s > 0) {
      *p++ = '.';
      for (size_t k = nd; k < s; ++k) *p++ = '0';
      memcpy(p, digits, nd);
      p += nd;
    }
  } else {
    memcpy(p, digits, nd - s);
    p += nd - s;
    if (s > 0) {
      *p++ = '.';
      memcpy(p, digits + nd - s, s);
      p += s;
    }
  }
  return size_t(p - out);
}

// The cell's bytes as a T when it holds exactly sizeof(T) of them.
template <class T>
bool read_fixed(const BYTE* data, DBINT len, T* out) {
  if (len != DBINT(sizeof(T))) return false;
  memcpy(out, data, sizeof(T));
  return true;
}

// db-lib's datetime: days from 1900-01-01, then the time in 1/300 s ticks.
struct datetime8 {
  int32_t days;
  int32_t ticks;
};
// smalldatetime: days from 1900-01-01, then minutes of the day.
struct datetime4 {
  uint16_t days;
  uint16_t minutes;
};
// money: the high and the low half of a count of ten-thousandths.
struct money8 {
  int32_t high;
  uint32_t low;
};

bool read_datetime8(const BYTE* data, DBINT len, datetime8* t) {
  return read_fixed(data, len, t) && t->days >= kFirstDay && t->days <= kLastDay &&
         t->ticks >= 0 && t->ticks < kTicksPerDay;
}

bool read_datetime4(const BYTE* data, DBINT len, datetime4* t) {
  return read_fixed(data, len, t) && t->minutes < 1440;
}

void set_integer(zk_value* v, int64_t n) {
  if (n < 0) {
    v->t = zk_value::tag::sint;
    v->i = n;
  } else {
    v->t = zk_value::tag::uint;
    v->u = uint64_t(n);
  }
}

void set_real(zk_value* v, double d) {
  v->t = zk_value::tag::real;
  v->d = d;
}

// db-lib writes a real with 9 significant digits; the value is the double that text names, not
// the float's own.
bool real_as_db_lib_writes_it(float f, double* d) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, double(f), std::chars_format::general, 9);
  const auto back = std::from_chars(text, r.ptr, *d);
  return r.ec == std::errc() && back.ec == std::errc() && back.ptr == r.ptr;
}

bool direct_number(const zk_cell_plan* plan, const BYTE* data, DBINT len, char* buf, size_t size,
                   zk_value* v) {
  switch (plan->form) {
    case kInt1:
      if (len != 1) return false;
      v->t = zk_value::tag::uint;
      v->u = *data;
      return true;
    case kInt2: {
      int16_t x;
      if (!read_fixed(data, len, &x)) return false;
      set_integer(v, x);
      return true;
    }
    case kInt4: {
      int32_t x;
      if (!read_fixed(data, len, &x)) return false;
      set_integer(v, x);
      return true;
    }
    case kInt8: {
      int64_t x;
      if (!read_fixed(data, len, &x)) return false;
      set_integer(v, x);
      return true;
    }
    case kBit:
      if (len != 1) return false;
      v->t = zk_value::tag::boolean;
      v->b = *data != 0;
      return true;
    case kFloat8: {
      // db-lib's "%.17g" names the double exactly, so the text would read back as this one.
      double d;
      if (!read_fixed(data, len, &d) || !std::isfinite(d)) return false;
      set_real(v, d);
      return true;
    }
    case kReal4: {
      float f;
      double d;
      if (!read_fixed(data, len, &f) || !std::isfinite(f) || !real_as_db_lib_writes_it(f, &d)) {
        return false;
      }
      set_real(v, d);
      return true;
    }
    case kMoney8: {
      money8 m;
      if (!read_fixed(data, len, &m) || size < 32) return false;
      const int64_t units = int64_t((uint64_t(uint32_t(m.high)) << 32) | m.low);
      zk_value_of_text(plan->kind, buf, money_text(units, buf), v);
      return true;
    }
    case kMoney4: {
      int32_t units;
      if (!read_fixed(data, len, &units) || size < 32) return false;
      zk_value_of_text(plan->kind, buf, money_text(units, buf), v);
      return true;
    }
    case kNumeric: {
      if (size_t(len) < sizeof(DBNUMERIC) || size < 48) return false;
      DBNUMERIC num;
      memcpy(&num, data, sizeof num);
      // The text is a JSON number as it stands ("-0.0500", "0", "12"): written in place.
      const size_t n = numeric_text(&num, v->num);
      if (n == 0) return false;
      v->t = zk_value::tag::number;
      v->n = n;
      return true;
    }
    default: return false;
  }
}

bool direct_date(const zk_cell_plan* plan, const BYTE* data, DBINT len, char* buf, size_t size,
                 zk_value* v) {
  // db-lib's own texts need 32 bytes at most, the ISO ones 48.
  if (size < (plan->form <= kDateTime4 ? 32u : 48u)) return false;
  zk_moment m{};
  switch (plan->form) {
    case kDateTime: {
      datetime8 t;
      if (!read_datetime8(data, len, &t)) return false;
      set_text(v, buf, format_datetime(t.days, datetime_ms(unsigned(t.ticks)), buf));
      return true;
    }
    case kDateTime4: {
      datetime4 t;
      if (!read_datetime4(data, len, &t)) return false;
      set_text(v, buf, format_datetime(t.days, unsigned(t.minutes) * 60000u, buf));
      return true;
    }
    case kIsoDateTime: {
      datetime8 t;
      if (!read_datetime8(data, len, &t)) return false;
      const unsigned ms = datetime_ms(unsigned(t.ticks));
      zk_civil_from_days(t.days, &m.year, &m.month, &m.day);
      set_clock(&m, ms / 1000, (ms % 1000) * 10000u);
      set_text(v, buf, zk_iso_text(&m, zk_date_shape::datetime, plan->fraction_digits, buf));
      return true;
    }
    case kIsoDateTime4: {
      datetime4 t;
      if (!read_datetime4(data, len, &t)) return false;
      zk_civil_from_days(t.days, &m.year, &m.month, &m.day);
      set_clock(&m, unsigned(t.minutes) * 60u, 0);
      set_text(v, buf, zk_iso_text(&m, zk_date_shape::datetime, plan->fraction_digits, buf));
      return true;
    }
    case kIsoMsDate: {
      zk_date_shape shape;
      if (len != 16 || !ms_date(plan->code, data, &m, &shape)) return false;
      set_text(v, buf, zk_iso_text(&m, shape, plan->fraction_digits, buf));
      return true;
    }
    default: return false;
  }
}

bool direct_bytes(const zk_cell_plan* plan, const BYTE* data, DBINT len, size_t size,
                  zk_value* v) {
  if (plan->form == kBytes) {
    if (size <= 2) return false;
    size_t n = size_t(len);
    const size_t fit = size <= 4 ? 0 : (size - 1 - 2) / 2;
    if (n > fit) n = fit;
    v->t = zk_value::tag::hex;
    v->s = reinterpret_cast<const char*>(data);
    v->n = n;
    return true;
  }
  // Character data arrives in the client's character set (UTF-8) already; one longer than the
  // buffer is cut at its last whole character, as the conversion path cuts it.
  const char* s = reinterpret_cast<const char*>(data);
  size_t n = size_t(len);
  if (size == 0) return false;
  if (n > size - 1) n = zk_utf8_fit(s, n, size - 1);
  if (plan->form == kTrimmedChars) {
    while (n > 0 && s[n - 1] == ' ') --n;
  }
  set_text(v, s, n);
  return true;
}

// The direct reading of a value; false leaves it to db-lib's conversion.
bool direct(const zk_cell_plan* plan, const BYTE* data, DBINT len, char* buf, size_t size,
            zk_value* v) {
  if (!data || len < 0) return false;
  if (plan->form >= kChars && plan->form <= kBytes) return direct_bytes(plan, data, len, size, v);
  // The conversion has at least 256 bytes for a number or date in a buffer of more than that;
  // in a smaller one its text may not fit, which leaves the empty text.
  if (size <= 256) return false;
  if (plan->form >= kDateTime && plan->form <= kIsoMsDate) {
    return direct_date(plan, data, len, buf, size, v);
  }
  return direct_number(plan, data, len, buf, size, v);
}

// The digits after the second's point: three for datetime, none for smalldatetime and date,
// the declared scale of time, datetime2 and datetimeoffset ("time(3)"; 7 when none is named).
int declared_fraction_digits(int code, const char* type_name) {
  switch (code) {
    case SYBDATETIME: return 3;
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      const char* open = strchr(type_name, '(');
      if (open && open[1] >= '0' && open[1] <= '7' && open[2] == ')') return open[1] - '0';
      return 7;
    }
    default: return 0;
  }
}

// The bytes db-lib holds for every non-NULL value of a direct form whose width the type fixes
// (its own record for numerics and the newer date types), 0 when values vary in length. The
// direct readings take a value only at exactly this length, so a cell read with it gives what
// the cell's own length would give.
int fixed_len_of(int form) {
  switch (form) {
    case kInt1:
    case kBit: return 1;
    case kInt2: return 2;
    case kInt4:
    case kReal4:
    case kMoney4:
    case kDateTime4:
    case kIsoDateTime4: return 4;
    case kInt8:
    case kFloat8:
    case kMoney8:
    case kDateTime:
    case kIsoDateTime: return 8;
    case kNumeric: return int(sizeof(DBNUMERIC));
    case kIsoMsDate: return 16;
    default: return 0;
  }
}

}  // namespace

void zk_set_reference_cells(bool on) { g_reference.store(on, std::memory_order_relaxed); }
bool zk_reference_cells() { return g_reference.load(std::memory_order_relaxed); }

zk_cell_plan zk_plan_cell(DBPROCESS* dbproc, int code, const char* type_name, int classic) {
  zk_cell_plan p{};
  p.ready = 1;
  p.kind = zk_kind_of(type_name);
  p.code = code;
  p.form = kConvert;
  p.trim = strncmp(type_name, "char", 4) == 0 || strncmp(type_name, "nchar", 5) == 0;
  p.fraction_digits = declared_fraction_digits(code, type_name);
  p.classic = classic >= 0 ? classic : zk_classic_dates(dbproc);
  if (zk_reference_cells()) return p;
  const zk_kind k = p.kind;
  switch (code) {
    case SYBINT1: if (k == zk_kind::integer) p.form = kInt1; break;
    case SYBINT2: if (k == zk_kind::integer) p.form = kInt2; break;
    case SYBINT4: if (k == zk_kind::integer) p.form = kInt4; break;
    case SYBINT8: if (k == zk_kind::integer) p.form = kInt8; break;
    case SYBBIT:
    case SYBBITN: if (k == zk_kind::bit) p.form = kBit; break;
    case SYBFLT8: if (k == zk_kind::real) p.form = kFloat8; break;
    case SYBREAL: if (k == zk_kind::real) p.form = kReal4; break;
    case SYBMONEY: if (k == zk_kind::exact) p.form = kMoney8; break;
    case SYBMONEY4: if (k == zk_kind::exact) p.form = kMoney4; break;
    case SYBDECIMAL:
    case SYBNUMERIC: if (k == zk_kind::exact) p.form = kNumeric; break;
    case SYBDATETIME:
      if (k != zk_kind::text) break;
      if (!p.classic) p.form = kIsoDateTime;
      else if (dates_in_default_form(dbproc, SYBDATETIME)) p.form = kDateTime;
      break;
    case SYBDATETIME4:
      if (k != zk_kind::text) break;
      if (!p.classic) p.form = kIsoDateTime4;
      else if (dates_in_default_form(dbproc, SYBDATETIME4)) p.form = kDateTime4;
      break;
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: if (k == zk_kind::text && !p.classic) p.form = kIsoMsDate; break;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBNVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
      if (k == zk_kind::text) p.form = p.trim ? kTrimmedChars : kChars;
      break;
    case SYBIMAGE:
    case SYBVARBINARY:
    case SYBBINARY: if (k == zk_kind::text) p.form = kBytes; break;
    default: break;
  }
  p.fixed_len = fixed_len_of(p.form);
  return p;
}

int zk_cell_from_data(DBPROCESS* dbproc, const zk_cell_plan* plan, const BYTE* data, DBINT len,
                      char* buf, size_t size, zk_value* v) {
  if (direct(plan, data, len, buf, size, v)) return 0;
  size_t n = 0;
  if (zk_render_data(dbproc, plan, data, len, buf, size, &n) != 0) {
    v->t = zk_value::tag::conv_err;
    return -1;
  }
  zk_value_of_text(plan->kind, buf, n, v);
  return 0;
}

int zk_cell_value(DBPROCESS* dbproc, int col, const zk_cell_plan* plan, char* buf, size_t size,
                  zk_value* v) {
  const BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) {
    v->t = zk_value::tag::null;
    return 0;
  }
  return zk_cell_from_data(dbproc, plan, data, len, buf, size, v);
}
