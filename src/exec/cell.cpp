// Rendering of one value of the current row as text, and of a whole row as typed JSON values.
#include "zelk_internal.h"

#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kConvError[] = "<conv_err>";
// db-lib's code of a sql_variant column (SYBVARIANT; sybdb.h does not name it). db-lib gives
// no sound way to read such a value: dbdata holds the inner value without its base type,
// some base types arrive mangled, and dbconvert takes the bytes for a record of its own (a
// crafted text then makes it read through a wild pointer). Queries CAST such values in SQL.
constexpr int kVariantType = 98;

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
// everything else (numbers, dates, identifiers).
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
  if (code == kVariantType) return -1;
  if (is_byte_type(code)) {
    return render_hex(data, len, buf, size, out_len);
  }
  // A zero-length value is the empty text; db-lib would answer a destination full of blanks.
  if (len == 0) return 0;
  // Character data arrives in the client's character set (UTF-8) already: one longer than the
  // buffer is cut at its last whole character rather than lost to a conversion overflow.
  if (is_char_type(code) && size_t(len) > size - 1) {
    size_t n = sx_utf8_fit(reinterpret_cast<const char*>(data), size_t(len), size - 1);
    memcpy(buf, data, n);
    if (is_trimmed_char_type(code)) {
      while (n > 0 && buf[n - 1] == ' ') --n;
    }
    buf[n] = '\0';
    *out_len = n;
    return 0;
  }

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
bool binary_value(DBPROCESS* dbproc, yyjson_mut_doc* doc, int col, sx_kind kind,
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
    case SYBBITN: if (len != 1 || kind != sx_kind::bit) return false; n = *data; break;
    default: return false;
  }
  if (kind == sx_kind::bit) {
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
    const sx_kind kind = attach ? sx_kind_of(cols[i - 1].type) : sx_kind::text;
    yyjson_mut_val* v = nullptr;
    if ((kind == sx_kind::integer || kind == sx_kind::bit) &&
        binary_value(dbproc, doc, i, kind, &v)) {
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
      v = sx_typed_value(doc, kind, buf, len);
    }
    // A value the document had no room for is left out; the caller hears of it.
    if (!v || !yyjson_mut_arr_append(row, v)) rc = -1;
  }
  return rc;
}
