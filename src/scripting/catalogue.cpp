// The walk over one catalogue statement. A statement the server refuses, or a connection lost
// part-way, fails the walk: the scripts must never take a failure for an object without
// columns, key or parameters.
#include "scripting/scripting.h"

#include <cstring>

int zk_script_walk_open(DBPROCESS* dbproc, const char* sql) {
  const int r = zk_open_result(dbproc, sql, zk_fetch::strict);
  return r > 0 ? 1 : r < 0 ? -1 : zk_script_walk_close(dbproc, 0);
}

int zk_script_walk_next(DBPROCESS* dbproc) {
  const int r = zk_next_result_with_columns(dbproc);
  return r > 0 ? 1 : zk_script_walk_close(dbproc, r);
}

bool zk_script_reaches_text_size(const BYTE* s, size_t n) {
  size_t units = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) units += s[i] >= 0xF0 ? 2 : 1;
  }
  return units * 2 >= size_t(ZK_SCRIPT_SESSION_TEXT_SIZE);
}

int zk_script_cell_string(DBPROCESS* dbproc, int col, std::string* out) {
  out->clear();
  const BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) return 0;
  if (len < 0 || !zk_is_char_type(dbcoltype(dbproc, col))) return -1;
  const size_t n = size_t(len);
  if (memchr(data, 0, n) || zk_script_reaches_text_size(data, n)) return -1;
  out->assign(reinterpret_cast<const char*>(data), n);
  return 0;
}

int zk_script_walk_close(DBPROCESS* dbproc, int rc) {
  rc = zk_close_result(dbproc, rc, zk_fetch::strict);
  if (rc < 0 && !zk_err()[0]) zk_seterr("catalogue query failed");
  return rc;
}

