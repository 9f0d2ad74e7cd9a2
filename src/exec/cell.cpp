// Rendering of one value of the current row as text, and of a whole row as typed JSON values.
#include "exec/exec.h"

#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// db-lib's code of a sql_variant column (SYBVARIANT; sybdb.h does not name it). db-lib gives
// no sound way to read such a value: dbdata holds the inner value without its base type,
// some base types arrive mangled, and dbconvert takes the bytes for a record of its own (a
// crafted text then makes it read through a wild pointer). Queries CAST such values in SQL.
constexpr int kVariantType = 98;

// db-lib's date cracking of a date or time value, as an ISO 8601 text. db-lib reads a fixed
// record for each type, so a value of another length is none it holds.
int render_iso(DBPROCESS* dbproc, const zk_cell_plan* plan, zk_date_shape shape,
               const BYTE* data, DBINT len, char* buf, size_t size, size_t* out_len) {
  const DBINT want = plan->code == SYBDATETIME ? 8 : plan->code == SYBDATETIME4 ? 4 : 16;
  if (len != want || size < 48) return -1;
  DBDATEREC2 rec;
  memset(&rec, 0, sizeof rec);
  if (dbanydatecrack(dbproc, &rec, plan->code, data) != SUCCEED) return -1;
  zk_moment m;
  m.year = rec.dateyear;
  m.month = rec.datemonth + 1;
  m.day = rec.datedmonth;
  m.hour = rec.datehour;
  m.minute = rec.dateminute;
  m.second = rec.datesecond;
  m.frac = rec.datensecond >= 0 ? uint32_t(rec.datensecond) / 100u : 10000000u;
  m.offset_min = shape == zk_date_shape::offset ? rec.datetzone : 0;
  if (!zk_moment_valid(&m)) return -1;
  *out_len = zk_iso_text(&m, shape, plan->fraction_digits, buf);
  buf[*out_len] = '\0';
  return 0;
}

// A datetimeoffset's offset after db-lib's own text of its local time.
void append_offset(DBPROCESS* dbproc, const BYTE* data, DBINT len, char* buf, size_t size,
                   size_t* n) {
  DBDATEREC2 rec;
  memset(&rec, 0, sizeof rec);
  if (len != 16 || *n + 8 > size ||
      dbanydatecrack(dbproc, &rec, SYBMSDATETIMEOFFSET, data) != SUCCEED) {
    return;
  }
  buf[(*n)++] = ' ';
  *n += zk_offset_text(rec.datetzone, buf + *n);
}

// dbconvert to SYBCHAR fills its destination with blanks up to the length it is given, so the
// length must fit the value: the value's own length for character data, a small bound for
// everything else (numbers, dates, identifiers).
DBINT dest_length(int code, DBINT len, size_t size) {
  const size_t full = size - 1;
  size_t want = size_t(len);
  if (!zk_is_char_type(code)) {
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

}  // namespace

int zk_render_data(DBPROCESS* dbproc, const zk_cell_plan* plan, const BYTE* data, DBINT len,
                   char* buf, size_t size, size_t* out_len) {
  *out_len = 0;
  const int code = plan->code;
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  if (len < 0) return -1;
  if (code == kVariantType) return -1;
  if (zk_is_byte_type(code)) {
    return render_hex(data, len, buf, size, out_len);
  }
  // A zero-length value is the empty text; db-lib would answer a destination full of blanks.
  if (len == 0) return 0;
  zk_date_shape shape;
  const bool is_date = zk_date_shape_of(code, &shape);
  if (is_date && !plan->classic) {
    return render_iso(dbproc, plan, shape, data, len, buf, size, out_len);
  }
  // Character data arrives in the client's character set (UTF-8) already: one longer than the
  // buffer is cut at its last whole character rather than lost to a conversion overflow.
  if (zk_is_char_type(code) && size_t(len) > size - 1) {
    size_t n = zk_utf8_fit(reinterpret_cast<const char*>(data), size_t(len), size - 1);
    memcpy(buf, data, n);
    if (plan->trim) {
      while (n > 0 && buf[n - 1] == ' ') --n;
    }
    buf[n] = '\0';
    *out_len = n;
    return 0;
  }

  DBINT r = dbconvert(dbproc, code, const_cast<BYTE*>(data), len, SYBCHAR,
                      reinterpret_cast<BYTE*>(buf), dest_length(code, len, size));
  if (r == 0) {
    buf[0] = '\0';
    return -1;
  }
  if (r < 0) r = 0;  // overflow: db-lib has reported it through the error handler
  size_t n = size_t(r) < size - 1 ? size_t(r) : size - 1;
  if (plan->trim) {
    while (n > 0 && buf[n - 1] == ' ') --n;
  }
  if (is_date && shape == zk_date_shape::offset) append_offset(dbproc, data, len, buf, size, &n);
  buf[n] = '\0';
  *out_len = n;
  return 0;
}

namespace {

// zk_cell that also gives the text's length.
int render_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null, size_t* out_len) {
  *out_len = 0;
  if (size > 0 && buf) buf[0] = '\0';
  if (is_null) *is_null = 0;
  if (!buf || size == 0) return -1;
  BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) {
    if (is_null) *is_null = 1;
    return 0;
  }
  char type[64];
  zk_col_type_name(dbproc, col, type);
  const zk_cell_plan plan = zk_plan_cell(dbproc, dbcoltype(dbproc, col), type);
  return zk_render_data(dbproc, &plan, data, len, buf, size, out_len);
}

}  // namespace

int zk_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null) {
  size_t len;
  return render_cell(dbproc, col, buf, size, is_null, &len);
}

int zk_append_row(DBPROCESS* dbproc, yyjson_mut_doc* doc, yyjson_mut_val* row, const zk_col* cols,
                  int ncols, char* buf, size_t size) {
  const bool attach = doc && row && yyjson_mut_is_arr(row);
  int rc = 0;
  for (int i = 1; i <= ncols; ++i) {
    const zk_col& c = cols[i - 1];
    zk_cell_plan plan = c.plan.ready ? c.plan : zk_plan_cell(dbproc, c.type_code, c.type);
    if (!attach) plan.kind = zk_kind::text;
    zk_value v;
    zk_cell_value(dbproc, i, &plan, buf, size, &v);
    if (!attach) continue;
    yyjson_mut_val* jv = zk_value_to_doc(doc, &v, buf, size);
    // A value the document had no room for is left out; the caller hears of it.
    if (!jv || !yyjson_mut_arr_append(row, jv)) rc = -1;
  }
  return rc;
}
