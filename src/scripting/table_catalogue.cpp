// A table's columns and primary key, from the catalogue.
#include "scripting/scripting.h"

namespace {

// The runs of three blanks belong to the statement.
constexpr char kColumnsQuery[] =
    "SELECT c.name AS cname, ty.name + CASE WHEN ty.name IN "
    "('varchar','char','varbinary','binary','nchar','nvarchar')   THEN '(' + CASE WHEN "
    "c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN ('nchar','nvarchar') THEN "
    "c.max_length/2   ELSE c.max_length END AS varchar(10)) END + ')'   WHEN ty.name IN "
    "('decimal','numeric')   THEN '(' + CAST(c.precision AS varchar(10)) + ',' + "
    "CAST(c.scale AS varchar(10)) + ')'   ELSE '' END AS ctype, CAST(c.is_identity AS int) AS "
    "is_id, CAST(c.is_nullable AS int) AS is_null, CAST(c.is_computed AS int) AS is_comp FROM "
    "sys.columns c JOIN sys.types ty ON "
    "ty.user_type_id = c.user_type_id JOIN sys.tables tb ON tb.object_id = c.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' "
    "ORDER BY c.column_id";

// Sorting by key_ordinal gives the columns in the order the key declares them, not the table's
// order: a key declared as (b, a) yields b, then a, even when a is the table's first column.
constexpr char kPrimaryKeyQuery[] =
    "SELECT c.name AS cname FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id JOIN sys.tables tb ON tb.object_id = i.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE i.is_primary_key = 1 AND s.name = N'%s' "
    "AND tb.name = N'%s' ORDER BY ic.key_ordinal";

// Appends one col_def per row and returns the last fetch result: 0 once the rows run out, negative
// when a fetch, a needed column or a cell fails. Rows read before a failure stay in cols, and
// load_columns clears them.
int read_columns(DBPROCESS* dbproc, std::vector<col_def>* cols) {
  const int name_col = sx_col_idx(dbproc, "cname");
  const int type_col = sx_col_idx(dbproc, "ctype");
  if (name_col == 0 || type_col == 0) return -1;
  // Unlike the name and type, the three flags are optional: an index of 0 means that the result
  // set lacks the column, and a default is used instead of failing.
  const int id_col = sx_col_idx(dbproc, "is_id");
  const int null_col = sx_col_idx(dbproc, "is_null");
  const int computed_col = sx_col_idx(dbproc, "is_comp");
  int r, is_null;
  while ((r = sx_next_row(dbproc)) > 0) {
    col_def c{};
    if (sc_cell_text(dbproc, name_col, c.name, sizeof c.name, &is_null) != 0 ||
        sc_cell_text(dbproc, type_col, c.type, sizeof c.type, &is_null) != 0) {
      return -1;
    }
    c.is_identity = id_col && sc_cell_flag(dbproc, id_col);
    // Without its column this flag falls back to true, while the identity and computed flags fall
    // back to false.
    c.is_nullable = !null_col || sc_cell_flag(dbproc, null_col);
    c.is_computed = computed_col && sc_cell_flag(dbproc, computed_col);
    cols->push_back(c);
  }
  return r;
}

// Same contract as read_columns: negative on failure, with the names read so far left for
// pk_columns to clear.
int read_key(DBPROCESS* dbproc, std::vector<std::string>* out) {
  const int name_col = sx_col_idx(dbproc, "cname");
  if (name_col == 0) return -1;
  char name[SC_NAME_CAP];
  int r, is_null;
  while ((r = sx_next_row(dbproc)) > 0) {
    if (sc_cell_text(dbproc, name_col, name, sizeof name, &is_null) != 0) return -1;
    out->push_back(name);
  }
  return r;
}

}  // namespace

// Returns 0 or -1, and cols is empty after every failure. A name that matches no table is no
// failure here: the query gives no rows, so the result is 0 with empty cols, which the caller has
// to test for.
int load_columns(DBPROCESS* dbproc, const char* schema, const char* table,
                 std::vector<col_def>* cols) {
  cols->clear();
  char sql[SC_STATEMENT_CAP];
  if (sc_name_statement(kColumnsQuery, schema, table, sql, sizeof sql) != 0) return -1;
  const int r = sc_walk_open(dbproc, sql);
  if (r <= 0) return -1;  // every row set has columns: none means the statement failed
  // The close runs whether or not the read worked, and is told the outcome; its own result decides
  // what is returned.
  const int rc = sc_walk_close(dbproc, read_columns(dbproc, cols) < 0 ? -1 : 0);
  if (rc != 0) cols->clear();
  return rc;
}

// A result of 0 with an empty list means that no key rows were found; a table without a primary
// key and an unknown table look the same here.
int pk_columns(DBPROCESS* dbproc, const char* schema, const char* table,
               std::vector<std::string>* out) {
  out->clear();
  char sql[SC_STATEMENT_CAP];
  if (sc_name_statement(kPrimaryKeyQuery, schema, table, sql, sizeof sql) != 0) return -1;
  const int r = sc_walk_open(dbproc, sql);
  if (r <= 0) return r;
  const int rc = sc_walk_close(dbproc, read_key(dbproc, out) < 0 ? -1 : 0);
  if (rc != 0) out->clear();
  return rc;
}
