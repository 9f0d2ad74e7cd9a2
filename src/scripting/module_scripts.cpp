// Scripts made from a stored module definition: views, procedures, functions, triggers.
#include "scripting/scripting.h"

#include <cstring>

namespace {

constexpr char kDefinitionQuery[] =
    "SELECT m.definition FROM sys.sql_modules m JOIN sys.objects o ON o.object_id = "
    "m.object_id JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE s.name = N'%s' AND "
    "o.name = N'%s'";

constexpr char kGoAfter[] = "\r\nGO\r\n";

int not_found(const zk_script_target& t) {
  zk_seterr("definition not found for %s.%s", t.schema, t.obj);
  return -1;
}

// The definition of the current row, from the value itself: it can be far longer than a cell
// buffer holds.
int read_definition(DBPROCESS* dbproc, const char* schema, const char* obj, std::string* out) {
  const BYTE* data = dbdata(dbproc, 1);
  const DBINT len = dbdatlen(dbproc, 1);
  const int code = dbcoltype(dbproc, 1);
  const bool text = code == SYBTEXT || code == SYBNTEXT || code == SYBCHAR ||
                    code == SYBVARCHAR || code == SYBNVARCHAR;
  if (!data || len <= 0 || !text || memchr(data, 0, size_t(len))) {
    // NULL: an encrypted module, or one the login may not see.
    zk_seterr("definition not found for %s.%s", schema, obj);
    return -1;
  }
  if (zk_script_reaches_text_size(data, size_t(len))) {
    zk_seterr("definition of %s.%s is longer than the session's text size (%d bytes)", schema,
              obj, int(ZK_SCRIPT_SESSION_TEXT_SIZE));
    return -1;
  }
  out->assign(reinterpret_cast<const char*>(data), size_t(len));
  return 0;
}

}  // namespace

int zk_script_fetch_definition(DBPROCESS* dbproc, const char* schema, const char* obj,
                               std::string* out) {
  out->clear();
  char sql[ZK_SCRIPT_STATEMENT_CAP];
  int rc = zk_script_name_statement(kDefinitionQuery, schema, obj, sql, sizeof sql);
  if (rc == 0) rc = zk_script_walk_open(dbproc, sql);
  if (rc == 0) return 1;  // no result at all: nothing of that name
  if (rc < 0) {
    // A refused query or a lost connection: the module may well exist.
    zk_seterr("definition not found for %s.%s", schema, obj);
    return -1;
  }
  const int row = zk_next_row(dbproc);
  bool told = false;
  if (row > 0) {
    rc = read_definition(dbproc, schema, obj, out);
    told = rc != 0;
  } else {
    rc = row < 0 ? -1 : 1;
  }
  rc = zk_script_walk_close(dbproc, rc);
  if (rc < 0) {
    out->clear();
    if (!told) zk_seterr("definition not found for %s.%s", schema, obj);
  }
  return rc;
}

int zk_script_module_create(const zk_script_target& t, std::string* sql) {
  const int r = zk_script_fetch_definition(t.dbproc, t.schema, t.obj, sql);
  if (r == 1) return not_found(t);
  if (r != 0) return -1;
  *sql += kGoAfter;
  return 0;
}

int zk_script_module_alter(const zk_script_target& t, std::string* sql) {
  if (zk_script_module_create(t, sql) != 0) return -1;
  if (zk_script_create_to_alter(sql) == 0) return 0;
  // ALTER in place of another statement would be no ALTER of this object.
  sql->clear();
  zk_seterr("definition of %s.%s does not begin with CREATE: no ALTER script can be made", t.schema,
            t.obj);
  return -1;
}

int zk_script_module_drop_create(const zk_script_target& t, std::string* sql) {
  std::string definition;
  const int r = zk_script_fetch_definition(t.dbproc, t.schema, t.obj, &definition);
  // A module that exists but cannot be read must not leave a DROP alone: run, it would lose
  // the module.
  if (r < 0) return -1;
  zk_script_drop(t, sql);
  if (r == 0) *sql += definition + kGoAfter;
  return 0;
}
