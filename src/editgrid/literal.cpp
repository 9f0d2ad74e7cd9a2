// T-SQL literals from the JSON values of an edit: written whole, with the host's own digits
// for integers beyond 64 bits, or refused.
#include <cstdio>
#include <cstring>

#include "editgrid/editgrid.h"

namespace {

constexpr char kNull[] = "NULL";

int put(char* out, size_t size, const char* text, size_t len) {
  if (len + 1 > size) return -1;
  memcpy(out, text, len);
  out[len] = '\0';
  return 0;
}

// A number the reader kept as text because no 64-bit integer or double holds it exactly:
// yyjson has checked its grammar, so only its characters are checked again here.
bool is_number_text(const char* s, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return true;
}

int put_string(yyjson_val* v, char* out, size_t size) {
  const char* s = yyjson_get_str(v);
  // A U+0000 inside would end the text early: the value would be cut.
  if (!s || strlen(s) != yyjson_get_len(v) || size < 4) return -1;
  out[0] = 'N';
  out[1] = '\'';
  if (zk_sql_escape(s, out + 2, size - 3) != 0) {
    out[0] = '\0';  // not "N'" before nothing
    return -1;
  }
  const size_t n = strlen(out);
  out[n] = '\'';
  out[n + 1] = '\0';
  return 0;
}

}  // namespace

int zk_grid_literal_from_json(yyjson_val* v, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  char num[64];
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NONE:
    case YYJSON_TYPE_NULL:
      return put(out, size, kNull, sizeof kNull - 1);
    case YYJSON_TYPE_BOOL:
      return put(out, size, yyjson_get_bool(v) ? "1" : "0", 1);
    case YYJSON_TYPE_NUM: {
      int n;
      if (yyjson_is_uint(v)) {
        n = snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(yyjson_get_uint(v)));
      } else if (yyjson_is_sint(v)) {
        n = snprintf(num, sizeof num, "%lld", static_cast<long long>(yyjson_get_sint(v)));
      } else {
        n = snprintf(num, sizeof num, "%.17g", yyjson_get_real(v));
      }
      if (n <= 0 || size_t(n) >= sizeof num) return -1;
      return put(out, size, num, size_t(n));
    }
    case YYJSON_TYPE_RAW: {
      const char* raw = yyjson_get_raw(v);
      const size_t len = yyjson_get_len(v);
      if (!raw || !is_number_text(raw, len)) return -1;
      return put(out, size, raw, len);
    }
    case YYJSON_TYPE_STR:
      return put_string(v, out, size);
    default:
      return -1;
  }
}
