// The table's column descriptions and primary key, read from the catalogue for the grid load
// and the apply alike.
#include "editgrid/editgrid.h"

namespace {

int load_table(DBPROCESS* dbproc, const char* schema, const char* table, zk_grid_columns* cols,
               zk_grid_key* key) {
  key->clear();
  const int loaded = zk_read_table_columns(dbproc, schema, table, zk_column_detail::full, cols);
  if (loaded != 0 || cols->empty()) {
    // A catalogue that could not be read says why; an empty one means no such table.
    if (loaded == 0 || !zk_err()[0]) zk_seterr("table not found: %s.%s", schema, table);
    return -1;
  }
  // A key that could not be read is no table without a key.
  return zk_read_primary_key(dbproc, schema, table, key);
}

}  // namespace

DBPROCESS* zk_grid_open_table(const zk_conn* conn, const char* database, const char* schema,
                              const char* table, zk_grid_columns* cols, zk_grid_key* key) {
  zk_reset();
  zk_session_guard session(zk_open(conn, database));
  if (!session.p || load_table(session.p, schema, table, cols, key) != 0) return nullptr;
  DBPROCESS* opened = session.p;
  session.p = nullptr;
  return opened;
}
