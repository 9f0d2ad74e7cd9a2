// A user table's columns and primary key from the catalogue, for the edit grid and the scripts.
// Either a list is whole or the read fails: a column list cut short would put the grid's edits
// on the wrong columns and a key cut short would let a condition touch other rows.
#include "exec/exec.h"

#include <cstring>

namespace {

// The runs of three blanks belong to the statements.
#define ZK_COLUMNS_SELECT                                                                       \
  "SELECT c.name AS cname, ty.name + CASE WHEN ty.name IN "                                    \
  "('varchar','char','varbinary','binary','nchar','nvarchar')   THEN '(' + CASE WHEN "         \
  "c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN ('nchar','nvarchar') THEN "   \
  "c.max_length/2   ELSE c.max_length END AS varchar(10)) END + ')'   WHEN ty.name IN "        \
  "('decimal','numeric')   THEN '(' + CAST(c.precision AS varchar(10)) + ',' + "                \
  "CAST(c.scale AS varchar(10)) + ')'   "
#define ZK_COLUMNS_FROM                                                                         \
  " FROM sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id JOIN sys.tables "  \
  "tb ON tb.object_id = c.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "   \
  "s.name = N'%s' AND tb.name = N'%s' ORDER BY c.column_id"

constexpr char kBriefColumnsQuery[] =
    ZK_COLUMNS_SELECT
    "ELSE '' END AS ctype, CAST(c.is_identity AS int) AS is_id, CAST(c.is_nullable AS int) AS "
    "is_null, CAST(c.is_computed AS int) AS is_comp" ZK_COLUMNS_FROM;

constexpr char kFullColumnsQuery[] =
    ZK_COLUMNS_SELECT
    "WHEN ty.name IN ('time','datetime2','datetimeoffset') THEN '(' + CAST(c.scale AS "
    "varchar(10)) + ')'   ELSE '' END AS ctype, CAST(c.is_identity AS int) AS is_id, "
    "CAST(c.is_computed AS int) AS is_comp, CAST(c.is_nullable AS int) AS is_null, "
    "CAST(c.is_column_set AS int) AS is_cset" ZK_COLUMNS_FROM;

#undef ZK_COLUMNS_SELECT
#undef ZK_COLUMNS_FROM

constexpr char kKeyQuery[] =
    "SELECT c.name AS cname FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id JOIN sys.tables tb ON tb.object_id = i.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE i.is_primary_key = 1 AND s.name = N'%s' "
    "AND tb.name = N'%s' ORDER BY ic.key_ordinal";

constexpr size_t kQueryCap = 4096;
constexpr char kReadFailed[] = "reading the catalogue failed";

// The catalogue statement for schema.table, or false when a name cannot be one the catalogue
// holds (too long, or a control byte).
bool format_query(const char* fmt, const char* schema, const char* table, char* out,
                  size_t size) {
  char s[ZK_NAME_LITERAL_CAP], t[ZK_NAME_LITERAL_CAP];
  if (zk_sql_escape(schema, s, sizeof s) != 0 || zk_sql_escape(table, t, sizeof t) != 0) {
    return false;
  }
  zk_text q;
  zk_text_init(&q, out, size);
  zk_text_printf(&q, fmt, s, t);
  return !q.cut;
}

// A name or type cell: false when it cannot be read whole, and for NULL unless `null_ok` (then
// the empty text).
bool read_text(DBPROCESS* dbproc, int col, char* out, size_t cap, bool null_ok) {
  int is_null = 0;
  return zk_cell_whole_text(dbproc, col, out, cap, &is_null) == 0 && (null_ok || !is_null);
}

// The end of a catalogue read: rc, or -1 with a reason when anything went wrong in it.
int close_read(DBPROCESS* dbproc, int rc) {
  rc = zk_close_result(dbproc, rc, zk_fetch::strict);
  if (rc < 0 && !zk_err()[0]) zk_seterr("%s", kReadFailed);
  return rc;
}

}  // namespace

int zk_cell_whole_text(DBPROCESS* dbproc, int col, char* out, size_t cap, int* is_null) {
  out[0] = '\0';
  *is_null = 0;
  const BYTE* data = dbdata(dbproc, col);
  const DBINT len = dbdatlen(dbproc, col);
  if (!data && len == 0) {
    *is_null = 1;
    return 0;
  }
  if (len < 0) return -1;
  if (!zk_is_char_type(dbcoltype(dbproc, col))) {
    // Numbers and flags: short texts, rendered as every cell is.
    return zk_cell(dbproc, col, out, cap, is_null);
  }
  const size_t n = size_t(len);
  if (n >= cap || memchr(data, 0, n)) return -1;
  memcpy(out, data, n);
  out[n] = '\0';
  return 0;
}

bool zk_cell_flag(DBPROCESS* dbproc, int col) {
  if (col <= 0) return false;
  char v[16];
  int is_null = 0;
  return zk_cell(dbproc, col, v, sizeof v, &is_null) == 0 && !is_null && v[0] == '1';
}

int zk_read_table_columns(DBPROCESS* dbproc, const char* schema, const char* table,
                          zk_column_detail detail, zk_table_columns* out) {
  out->clear();
  const bool full = detail == zk_column_detail::full;
  char sql[kQueryCap];
  if (!format_query(full ? kFullColumnsQuery : kBriefColumnsQuery, schema, table, sql,
                    sizeof sql)) {
    return 0;
  }
  const int found = zk_open_result(dbproc, sql, zk_fetch::strict);
  if (found <= 0) return close_read(dbproc, found);
  const int c_name = zk_col_idx(dbproc, "cname"), c_type = zk_col_idx(dbproc, "ctype");
  const int c_id = zk_col_idx(dbproc, "is_id"), c_comp = zk_col_idx(dbproc, "is_comp");
  const int c_null = zk_col_idx(dbproc, "is_null");
  const int c_cset = full ? zk_col_idx(dbproc, "is_cset") : 0;
  if (c_name <= 0 || c_type <= 0) {
    zk_seterr("column query answered without its columns");
    return close_read(dbproc, -1);
  }
  int r;
  while ((r = zk_next_row(dbproc)) > 0) {
    zk_table_column c{};
    if (!read_text(dbproc, c_name, c.name, sizeof c.name, false) ||
        !read_text(dbproc, c_type, c.type, sizeof c.type, true)) {
      // A column without its name would shift every later cell onto the wrong column.
      zk_seterr("unreadable column description in the catalogue");
      r = -1;
      break;
    }
    if (zk_cell_flag(dbproc, c_cset)) continue;
    c.is_identity = zk_cell_flag(dbproc, c_id);
    c.is_computed = zk_cell_flag(dbproc, c_comp);
    c.nullable = zk_cell_flag(dbproc, c_null);
    out->push_back(c);
  }
  const int rc = close_read(dbproc, r < 0 ? -1 : 0);
  if (rc != 0) out->clear();
  return rc;
}

int zk_read_primary_key(DBPROCESS* dbproc, const char* schema, const char* table,
                        std::vector<std::string>* out) {
  out->clear();
  char sql[kQueryCap];
  if (!format_query(kKeyQuery, schema, table, sql, sizeof sql)) return 0;
  const int found = zk_open_result(dbproc, sql, zk_fetch::strict);
  if (found <= 0) return close_read(dbproc, found);
  const int c_name = zk_col_idx(dbproc, "cname");
  if (c_name <= 0) {
    zk_seterr("key query answered without its columns");
    return close_read(dbproc, -1);
  }
  int r;
  char name[ZK_NAME_MAX_BYTES + 1];
  while ((r = zk_next_row(dbproc)) > 0) {
    if (!read_text(dbproc, c_name, name, sizeof name, false)) {
      // Part of a key is no key.
      zk_seterr("unreadable key column in the catalogue");
      r = -1;
      break;
    }
    out->emplace_back(name);
  }
  const int rc = close_read(dbproc, r < 0 ? -1 : 0);
  if (rc != 0) out->clear();
  return rc;
}
