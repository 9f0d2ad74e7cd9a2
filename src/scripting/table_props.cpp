// A user table's row and page counts.
#include "scripting/scripting.h"

namespace {

constexpr char kUserTableQuery[] =
    "SELECT o.name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE "
    "s.name = N'%s' AND o.name = N'%s' AND o.type = 'U'";

constexpr char kUsedPagesQuery[] =
    "SELECT CAST(SUM(au.total_pages) AS varchar(32)) AS used_pages FROM sys.allocation_units au "
    "JOIN sys.partitions pt ON pt.partition_id = au.container_id JOIN sys.tables tb ON "
    "tb.object_id = pt.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "s.name = N'%s' AND tb.name = N'%s'";

// Only the heap or the clustered index (index ids 0 and 1) hold the rows.
constexpr char kRowsQuery[] =
    "SELECT CAST(SUM(pt.rows) AS varchar(32)) AS rows FROM sys.partitions pt JOIN sys.tables tb "
    "ON tb.object_id = pt.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "pt.index_id IN (0,1) AND s.name = N'%s' AND tb.name = N'%s'";

// The first cell of the first row (empty for NULL or no row): 0, or -1 when the walk failed.
int first_cell(DBPROCESS* dbproc, const char* format, const zk_script_target& t, char* out,
               size_t cap) {
  out[0] = '\0';
  char sql[ZK_SCRIPT_STATEMENT_CAP];
  if (zk_script_name_statement(format, t.schema, t.obj, sql, sizeof sql) != 0) return -1;
  int rc = zk_script_walk_open(dbproc, sql);
  if (rc <= 0) return rc;
  const int row = zk_next_row(dbproc);
  int is_null = 0;
  if (row > 0 && zk_cell_whole_text(dbproc, 1, out, cap, &is_null) != 0) rc = -1;
  return zk_script_walk_close(dbproc, row < 0 ? -1 : rc > 0 ? 0 : rc);
}

}  // namespace

int zk_script_table_properties(const zk_script_target& t, zk_script_table_props* props) {
  props->rows[0] = props->used_pages[0] = '\0';
  char found[ZK_SCRIPT_NAME_CAP];
  // A failed query is no missing table, and a failed count no empty one.
  if (first_cell(t.dbproc, kUserTableQuery, t, found, sizeof found) != 0 ||
      (found[0] &&
       (first_cell(t.dbproc, kUsedPagesQuery, t, props->used_pages, sizeof props->used_pages) != 0 ||
        first_cell(t.dbproc, kRowsQuery, t, props->rows, sizeof props->rows) != 0))) {
    zk_seterr("table properties of %s.%s could not be read", t.schema, t.obj);
    return -1;
  }
  if (!found[0]) {
    zk_seterr("table not found: %s.%s", t.schema, t.obj);
    return -1;
  }
  return 0;
}
