// Names inside the statements the grid builds: bracketed, with "]" written twice, so that no
// name can end its brackets early and change what the statement does.
#include "editgrid/editgrid.h"

bool zk_grid_has_control_byte(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 0x20) return true;
  }
  return false;
}

int zk_grid_quote_name(zk_text* t, const char* name) {
  if (!name || zk_grid_has_control_byte(name)) return -1;
  zk_quote_ident(t, name);
  return 0;
}

int zk_grid_qualified_name(const char* db, const char* schema, const char* table,
                           std::string* out) {
  struct {
    const char* what;
    const char* name;
  } parts[] = {{"database", db}, {"schema", schema}, {"table", table}};
  // Three names of the longest legal length, each with every byte doubled, dots and brackets.
  char buf[3 * (2 * ZK_NAME_MAX_BYTES + 2) + 3];
  zk_text t;
  zk_text_init(&t, buf, sizeof buf);
  for (const auto& p : parts) {
    if (!p.name) continue;
    if (t.len > 0) zk_text_append(&t, ".", 1);
    if (zk_grid_quote_name(&t, p.name) != 0) {
      zk_seterr("%s name holds a control character", p.what);
      return -1;
    }
  }
  if (t.cut) {
    zk_seterr("object name too long");
    return -1;
  }
  out->assign(t.buf, t.len);
  return 0;
}
