// The table's column descriptions and primary key, read from the catalogue for the grid load
// and the apply alike.
#include <cstring>

#include "editgrid/editgrid.h"

namespace {

constexpr char kColumnsQuery[] =
    "SELECT c.name AS cname, ty.name + CASE WHEN ty.name IN "
    "('varchar','char','varbinary','binary','nchar','nvarchar')   THEN '(' + CASE WHEN "
    "c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN ('nchar','nvarchar') THEN "
    "c.max_length/2   ELSE c.max_length END AS varchar(10)) END + ')'   WHEN ty.name IN "
    "('decimal','numeric')   THEN '(' + CAST(c.precision AS varchar(10)) + ',' + "
    "CAST(c.scale AS varchar(10)) + ')'   WHEN ty.name IN ('time','datetime2','datetimeoffset') "
    "THEN '(' + CAST(c.scale AS varchar(10)) + ')'   ELSE '' END AS ctype, "
    "CAST(c.is_identity AS int) AS "
    "is_id, CAST(c.is_computed AS int) AS is_comp, CAST(c.is_nullable AS int) AS is_null, "
    "CAST(c.is_column_set AS int) AS is_cset FROM "
    "sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id JOIN sys.tables tb ON "
    "tb.object_id = c.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name "
    "= N'%s' AND tb.name = N'%s' ORDER BY c.column_id";

constexpr char kKeyQuery[] =
    "SELECT c.name AS cname FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id JOIN sys.tables tb ON tb.object_id = i.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE i.is_primary_key = 1 AND s.name = N'%s' "
    "AND tb.name = N'%s' ORDER BY ic.key_ordinal";

// A legal name escaped: every byte may be a quote written twice.
constexpr size_t kEscapedNameCap = 2 * EG_NAME_MAX + 1;
constexpr size_t kQueryCap = 4096;

// The catalogue query for schema.table, or false when a name cannot be one the catalogue
// holds (too long, or a control byte).
bool format_query(const char* fmt, const char* schema, const char* table, char* out,
                  size_t size) {
  char s[kEscapedNameCap], t[kEscapedNameCap];
  if (sx_sql_escape(schema, s, sizeof s) != 0 || sx_sql_escape(table, t, sizeof t) != 0) {
    return false;
  }
  sx_text q;
  sx_text_init(&q, out, size);
  sx_text_printf(&q, fmt, s, t);
  return !q.cut;
}

// A name cell: false for NULL, a conversion failure or a name no legal one could be.
bool read_name(DBPROCESS* dbproc, int col, char* out, size_t size) {
  int is_null = 0;
  if (sx_cell(dbproc, col, out, size, &is_null) != 0 || is_null) return false;
  return strlen(out) <= EG_NAME_MAX;
}

bool read_flag(DBPROCESS* dbproc, int col) {
  if (col <= 0) return false;
  char v[16];
  int is_null = 0;
  return sx_cell(dbproc, col, v, sizeof v, &is_null) == 0 && !is_null && v[0] == '1';
}

// Sends the query and moves to its first result with columns: 1, 0 (none: the caller's
// answer is "nothing found"), -1 (the send failed or the connection died).
int open_result(DBPROCESS* dbproc, const char* sql) {
  if (sx_send(dbproc, sql) != 0) return -1;
  for (;;) {
    const int r = sx_next_result(dbproc);
    if (r <= 0) return r;
    if (dbnumcols(dbproc) > 0) return 1;
  }
}

// The next row: 1, 0 at the end, -1 when the fetch failed. Unlike the shared walk, a failed
// fetch is not an end: a column or key list cut short would put edits on the wrong rows.
int next_row(DBPROCESS* dbproc) {
  const STATUS st = dbnextrow(dbproc);
  if (st == NO_MORE_ROWS) return 0;
  if (st != FAIL) return 1;
  if (!DBDEAD(dbproc)) dbcanquery(dbproc);
  if (!sx_err()[0]) sx_seterr("reading the catalogue failed");
  return -1;
}

// The end of a catalogue read: the rest is read off the wire so the session takes the next
// statement.
int finish(DBPROCESS* dbproc, int rc) {
  if (!DBDEAD(dbproc) && sx_skip_results(dbproc) < 0) rc = -1;
  if (DBDEAD(dbproc)) rc = -1;
  dbfreebuf(dbproc);
  return rc;
}

}  // namespace

int eg_load_columns(DBPROCESS* dbproc, const char* schema, const char* table, eg_columns* cols) {
  cols->clear();
  char sql[kQueryCap];
  if (!format_query(kColumnsQuery, schema, table, sql, sizeof sql)) return 0;
  const int found = open_result(dbproc, sql);
  if (found <= 0) return finish(dbproc, found);
  const int c_name = sx_col_idx(dbproc, "cname"), c_type = sx_col_idx(dbproc, "ctype");
  const int c_id = sx_col_idx(dbproc, "is_id"), c_comp = sx_col_idx(dbproc, "is_comp");
  const int c_null = sx_col_idx(dbproc, "is_null");
  const int c_cset = sx_col_idx(dbproc, "is_cset");
  if (c_name <= 0 || c_type <= 0) {
    sx_seterr("column query answered without its columns");
    return finish(dbproc, -1);
  }
  int r;
  while ((r = next_row(dbproc)) > 0) {
    eg_column c{};
    int is_null = 0;
    if (!read_name(dbproc, c_name, c.name, sizeof c.name) ||
        sx_cell(dbproc, c_type, c.type, sizeof c.type, &is_null) != 0) {
      // A column the grid cannot name would shift every later cell onto the wrong column.
      sx_seterr("unreadable column description in the catalogue");
      cols->clear();
      return finish(dbproc, -1);
    }
    // A column set is an XML view of the sparse columns, which are listed themselves: it is no
    // value of its own to show or edit.
    if (read_flag(dbproc, c_cset)) continue;
    c.is_identity = read_flag(dbproc, c_id);
    c.is_computed = read_flag(dbproc, c_comp);
    c.nullable = read_flag(dbproc, c_null);
    cols->push_back(c);
  }
  if (r < 0) cols->clear();
  return finish(dbproc, r < 0 ? -1 : 0);
}

int eg_load_key(DBPROCESS* dbproc, const char* schema, const char* table, eg_key* key) {
  key->clear();
  char sql[kQueryCap];
  if (!format_query(kKeyQuery, schema, table, sql, sizeof sql)) return 0;
  const int found = open_result(dbproc, sql);
  if (found <= 0) return finish(dbproc, found);
  const int c_name = sx_col_idx(dbproc, "cname");
  if (c_name <= 0) {
    sx_seterr("key query answered without its columns");
    return finish(dbproc, -1);
  }
  int r;
  char name[EG_NAME_CAP];
  while ((r = next_row(dbproc)) > 0) {
    if (!read_name(dbproc, c_name, name, sizeof name)) {
      // Part of a key is no key: a condition without it could touch other rows.
      sx_seterr("unreadable key column in the catalogue");
      key->clear();
      return finish(dbproc, -1);
    }
    key->emplace_back(name);
  }
  if (r < 0) key->clear();
  return finish(dbproc, r < 0 ? -1 : 0);
}

int eg_load_table_columns(DBPROCESS* dbproc, const char* schema, const char* table,
                          eg_columns* cols) {
  const int loaded = eg_load_columns(dbproc, schema, table, cols);
  if (loaded == 0 && !cols->empty()) return 0;
  // A catalogue that could not be read says why; an empty one means no such table.
  if (loaded == 0 || !sx_err()[0]) sx_seterr("table not found: %s.%s", schema, table);
  return -1;
}
