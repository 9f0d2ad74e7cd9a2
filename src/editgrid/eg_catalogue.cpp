// The table's column descriptions and primary key, read from the catalogue for the grid load
// and the apply alike.
#include "editgrid/editgrid.h"

namespace {

int load_table(DBPROCESS* dbproc, const char* schema, const char* table, eg_columns* cols,
               eg_key* key) {
  key->clear();
  const int loaded = sx_read_table_columns(dbproc, schema, table, sx_column_detail::full, cols);
  if (loaded != 0 || cols->empty()) {
    // A catalogue that could not be read says why; an empty one means no such table.
    if (loaded == 0 || !sx_err()[0]) sx_seterr("table not found: %s.%s", schema, table);
    return -1;
  }
  // A key that could not be read is no table without a key.
  return sx_read_primary_key(dbproc, schema, table, key);
}

}  // namespace

DBPROCESS* eg_open_table(const sx_conn* conn, const char* database, const char* schema,
                         const char* table, eg_columns* cols, eg_key* key) {
  sx_reset();
  sx_session_guard session(sx_open(conn, database));
  if (!session.p || load_table(session.p, schema, table, cols, key) != 0) return nullptr;
  DBPROCESS* opened = session.p;
  session.p = nullptr;
  return opened;
}
