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

int zk_sql_escape(const char* text, char* out, size_t size) {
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

void zk_quote_ident(zk_text* t, const char* name) {
  zk_text_append(t, "[", 1);
  for (const char* p = name ? name : ""; *p; ++p) {
    zk_text_append(t, p, 1);
    if (*p == ']') zk_text_append(t, "]", 1);
  }
  zk_text_append(t, "]", 1);
}

int zk_ident_escape(const char* name, char* out, size_t size) {
  if (!out || size < 5 || !name) return refuse(out, size);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 32) return refuse(out, size);
  }
  zk_text t;
  zk_text_init(&t, out, size);
  zk_quote_ident(&t, name);
  return t.cut ? refuse(out, size) : 0;
}
