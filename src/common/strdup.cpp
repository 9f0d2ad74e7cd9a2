/*
 * Copies a text with its NUL into a fresh malloc block; null for null input or failed allocation.
 */
#include "common/common.h"

#include <cstdlib>
#include <cstring>

char* zk_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}
