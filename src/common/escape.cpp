// The two ways a user-supplied text enters a statement the library builds: the inside of a
// string literal, or a bracketed identifier. Failures are silent; callers word their own.
#include "common/common.h"

#include <cstring>

namespace {

// A refused text leaves the empty text, never the part copied before the refusal.
int refuse(char* out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  return -1;
}

}  // namespace

int sx_sql_escape(const char* text, char* out, size_t size) {
  if (!out || size < 3 || !text) return refuse(out, size);
  size_t w = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return refuse(out, size);
    size_t need = c == '\'' ? 2 : 1;
    if (w + need + 1 > size) return refuse(out, size);
    out[w++] = static_cast<char>(c);
    if (c == '\'') out[w++] = '\'';
  }
  out[w] = '\0';
  return 0;
}

int sx_ident_escape(const char* name, char* out, size_t size) {
  if (!out || size < 5 || !name) return refuse(out, size);
  size_t n = strlen(name);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 32 || c == ']') return refuse(out, size);  // "]" is refused, never doubled
  }
  if (n + 3 > size) return refuse(out, size);
  out[0] = '[';
  memcpy(out + 1, name, n);
  out[n + 1] = ']';
  out[n + 2] = '\0';
  return 0;
}
