// The walk over one catalogue statement. A statement the server refuses, or a connection lost
// part-way, fails the walk: the scripts must never take a failure for an object without
// columns, key or parameters.
#include "scripting/scripting.h"

#include <cstring>

namespace {

bool is_char_type(int code) {
  return code == SYBCHAR || code == SYBVARCHAR || code == SYBNVARCHAR || code == SYBTEXT ||
         code == SYBNTEXT;
}

}  // namespace

int sc_walk_open(DBPROCESS* dbproc, const char* sql) {
  // The flag tells of a server error in this walk alone; what came before was judged then.
  sx_cap()->failed = 0;
  if (sx_send(dbproc, sql) != 0) return -1;
  return sc_walk_next(dbproc);
}

int sc_walk_next(DBPROCESS* dbproc) {
  for (;;) {
    const int r = sx_next_result(dbproc);
    if (r < 0) return sc_walk_close(dbproc, -1);
    if (r == 0) return sc_walk_close(dbproc, 0);
    if (dbnumcols(dbproc) > 0) return 1;
  }
}

bool sc_reaches_text_size(const BYTE* s, size_t n) {
  size_t units = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) units += s[i] >= 0xF0 ? 2 : 1;
  }
  return units * 2 >= size_t(SC_SESSION_TEXT_SIZE);
}

int sc_cell_string(DBPROCESS* dbproc, int col, std::string* out) {
  out->clear();
  const BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) return 0;
  if (len < 0 || !is_char_type(dbcoltype(dbproc, col))) return -1;
  const size_t n = size_t(len);
  if (memchr(data, 0, n) || sc_reaches_text_size(data, n)) return -1;
  out->assign(reinterpret_cast<const char*>(data), n);
  return 0;
}

int sc_walk_close(DBPROCESS* dbproc, int rc) {
  if (!DBDEAD(dbproc) && sx_skip_results(dbproc) < 0) rc = -1;
  dbfreebuf(dbproc);
  if (DBDEAD(dbproc) || sx_cap()->failed) {
    if (!sx_err()[0]) sx_seterr("catalogue query failed");
    return -1;
  }
  return rc;
}

int sc_cell_text(DBPROCESS* dbproc, int col, char* out, size_t cap, int* is_null) {
  out[0] = '\0';
  *is_null = 0;
  const BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) {
    *is_null = 1;
    return 0;
  }
  if (len < 0) return -1;
  if (!is_char_type(dbcoltype(dbproc, col))) {
    // Numbers and flags: short texts, rendered as every cell is.
    return sx_cell(dbproc, col, out, cap, is_null);
  }
  // Character data arrives in the client's character set: the bytes are the text, whole.
  const size_t n = size_t(len);
  if (n >= cap || memchr(data, 0, n)) return -1;
  memcpy(out, data, n);
  out[n] = '\0';
  return 0;
}

bool sc_cell_flag(DBPROCESS* dbproc, int col) {
  if (col <= 0) return false;
  char text[32];
  int is_null = 0;
  return sx_cell(dbproc, col, text, sizeof text, &is_null) == 0 && text[0] == '1';
}
