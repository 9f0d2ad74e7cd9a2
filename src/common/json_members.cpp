// Readers of one member of a parsed JSON object; a member of the wrong type counts as absent.
#include "common/common.h"

#include <cmath>
#include <cstdint>

const char* zk_json_str(yyjson_val* obj, const char* key, const char* def) {
  if (!obj || !yyjson_is_obj(obj) || !key) return def;
  yyjson_val* v = yyjson_obj_get(obj, key);  // the first member of that name
  if (!v || !yyjson_is_str(v)) return def;
  return yyjson_get_str(v);
}

int zk_json_int(yyjson_val* obj, const char* key, int def) {
  if (!obj || !yyjson_is_obj(obj) || !key) return def;
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (!v) return def;
  if (yyjson_is_uint(v)) return static_cast<int>(static_cast<uint32_t>(yyjson_get_uint(v)));
  if (yyjson_is_sint(v)) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(yyjson_get_sint(v))));
  }
  if (yyjson_is_real(v)) {
    double d = std::trunc(yyjson_get_real(v));
    // Out of range (or not a number): the conversion would be undefined, so take the default.
    if (!(d >= static_cast<double>(INT32_MIN) && d <= static_cast<double>(INT32_MAX))) return def;
    return static_cast<int>(d);
  }
  return def;
}
