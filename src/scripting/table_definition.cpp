// A user table's whole definition, read in one catalogue batch: the table's id is looked up
// once, then five result sets follow (columns, key constraints and indexes, defaults, checks,
// foreign keys), each in the order the script writes it.
#include "scripting/scripting.h"

#include <cstdlib>
#include <cstring>

namespace {

// The order of the five SELECTs is a contract with zk_script_read_table_def, which reads them by
// position, and their aliases are what the readers look up. An unknown table leaves @id NULL,
// which equals nothing, so every set comes back without rows. The LEFT JOINs keep the columns that
// are neither identity nor computed. A seed may be a 38-digit decimal, which with its sign fits
// varchar(40). Index rows sort key columns first by key_ordinal, then included columns, whose
// key_ordinal is 0, by index_column_id.
constexpr char kTableDefBatch[] =
    "DECLARE @id int = (SELECT tb.object_id FROM sys.tables tb JOIN sys.schemas s ON "
    "s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s');\n"
    "SELECT c.name AS cname, ty.name AS tname, SCHEMA_NAME(ty.schema_id) AS tschema, "
    "CAST(ty.is_user_defined AS int) AS is_udt, c.max_length AS max_len, c.precision AS prec, "
    "c.scale AS scale, c.collation_name AS coll, CAST(DATABASEPROPERTYEX(DB_NAME(), "
    "'Collation') AS nvarchar(128)) AS db_coll, CAST(c.is_nullable AS int) AS is_null, "
    "CAST(c.is_identity AS int) AS is_id, CAST(ic.seed_value AS varchar(40)) AS seed, "
    "CAST(ic.increment_value AS varchar(40)) AS incr, CAST(c.is_rowguidcol AS int) AS is_guid, "
    "CAST(c.is_sparse AS int) AS is_sparse, cc.definition AS computed, CAST(cc.is_persisted AS "
    "int) AS persisted FROM sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id "
    "LEFT JOIN sys.identity_columns ic ON ic.object_id = c.object_id AND ic.column_id = "
    "c.column_id LEFT JOIN sys.computed_columns cc ON cc.object_id = c.object_id AND "
    "cc.column_id = c.column_id WHERE c.object_id = @id ORDER BY c.column_id;\n"
    "SELECT i.index_id AS ix_id, i.name AS ix_name, i.type AS ix_type, CAST(i.is_unique AS int) "
    "AS is_unique, CAST(i.is_primary_key AS int) AS is_pk, CAST(i.is_unique_constraint AS int) "
    "AS is_uq, i.filter_definition AS filter, c.name AS cname, CAST(ic.is_descending_key AS int) "
    "AS is_desc, CAST(ic.is_included_column AS int) AS is_incl FROM sys.indexes i JOIN "
    "sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN "
    "sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
    "i.object_id = @id AND i.type IN (1, 2) AND i.is_hypothetical = 0 ORDER BY i.index_id, "
    "ic.is_included_column, ic.key_ordinal, ic.index_column_id;\n"
    "SELECT d.name AS df_name, c.name AS cname, d.definition AS def FROM sys.default_constraints "
    "d JOIN sys.columns c ON c.object_id = d.parent_object_id AND c.column_id = "
    "d.parent_column_id WHERE d.parent_object_id = @id ORDER BY c.column_id;\n"
    "SELECT k.name AS ck_name, k.definition AS def FROM sys.check_constraints k WHERE "
    "k.parent_object_id = @id ORDER BY k.name;\n"
    "SELECT f.name AS fk_name, SCHEMA_NAME(r.schema_id) AS ref_schema, r.name AS ref_table, "
    "f.delete_referential_action AS on_delete, f.update_referential_action AS on_update, pc.name "
    "AS cname, rc.name AS ref_cname FROM sys.foreign_keys f JOIN sys.foreign_key_columns fc ON "
    "fc.constraint_object_id = f.object_id JOIN sys.objects r ON r.object_id = "
    "f.referenced_object_id JOIN sys.columns pc ON pc.object_id = fc.parent_object_id AND "
    "pc.column_id = fc.parent_column_id JOIN sys.columns rc ON rc.object_id = "
    "fc.referenced_object_id AND rc.column_id = fc.referenced_column_id WHERE f.parent_object_id "
    "= @id ORDER BY f.name, fc.constraint_column_id";

// The columns of one result set, found by name; a missing one fails the read.
class row_reader {
 public:
  // Failure is sticky: once ok_ turns false it stays so, and later reads return an empty string,
  // false or 0 without touching the cell. Callers can therefore read a whole row and test ok()
  // once, but must do so before they rely on the values.
  explicit row_reader(DBPROCESS* dbproc) : dbproc_(dbproc) {}
  int col(const char* name) {
    const int c = zk_col_idx(dbproc_, name);
    // Index 0 stands for a name that was not found. Looking up all columns before one ok() test is
    // enough to catch any that is missing.
    if (c == 0) ok_ = false;
    return c;
  }
  bool ok() const { return ok_; }
  std::string text(int c) {
    std::string s;
    if (ok_ && zk_script_cell_string(dbproc_, c, &s) != 0) ok_ = false;
    return s;
  }
  // A flag does not change ok_ itself; it only yields false after an earlier failure.
  bool flag(int c) { return ok_ && zk_cell_flag(dbproc_, c); }
  int number(int c) {
    char t[32];
    int is_null = 0;
    // NULL counts as a failure here, so that a missing number is not taken for a real 0.
    if (!ok_ || zk_cell(dbproc_, c, t, sizeof t, &is_null) != 0 || is_null) {
      ok_ = false;
      return 0;
    }
    char* end = nullptr;
    const long v = strtol(t, &end, 10);
    // The whole text must be a number: "12" passes, while "12x" and an empty text fail the read.
    if (end == t || *end != '\0') ok_ = false;
    return int(v);
  }

 private:
  DBPROCESS* dbproc_;
  bool ok_ = true;
};

// Reads the first result set, one column per row. A finished column is appended only after its
// checks pass; a negative result means failure.
int read_columns(DBPROCESS* dbproc, std::vector<zk_script_column>* out) {
  row_reader r(dbproc);
  const int name = r.col("cname"), type = r.col("tname"), type_schema = r.col("tschema"),
            udt = r.col("is_udt"), max_len = r.col("max_len"), prec = r.col("prec"),
            scale = r.col("scale"), coll = r.col("coll"), db_coll = r.col("db_coll"),
            nullable = r.col("is_null"), identity = r.col("is_id"), seed = r.col("seed"),
            incr = r.col("incr"), guid = r.col("is_guid"), sparse = r.col("is_sparse"),
            computed = r.col("computed"), persisted = r.col("persisted");
  if (!r.ok()) return -1;
  int row;
  while ((row = zk_next_row(dbproc)) > 0) {
    zk_script_column c{};
    c.name = r.text(name);
    // The temporary strings live until the end of the full expression, so the c_str() pointers
    // stay valid throughout the call.
    c.type = zk_script_declared_type(r.text(type).c_str(), r.text(type_schema).c_str(), r.flag(udt),
                                     r.number(max_len), r.number(prec), r.number(scale));
    c.collation = r.text(coll);
    // Only a collation that differs from the database's own is kept, so column_line writes no
    // COLLATE for the others, and they take the default of the database where the script is run.
    if (c.collation == r.text(db_coll)) c.collation.clear();
    c.nullable = r.flag(nullable);
    c.identity = r.flag(identity);
    c.seed = r.text(seed);
    c.increment = r.text(incr);
    c.rowguid = r.flag(guid);
    c.sparse = r.flag(sparse);
    c.computed = r.text(computed);
    c.persisted = r.flag(persisted);
    // column_line writes IDENTITY(seed,increment) from these two texts, so an identity column
    // lacking either would give a broken statement.
    if (!r.ok() || (c.identity && (c.seed.empty() || c.increment.empty()))) return -1;
    out->push_back(std::move(c));
  }
  return row;
}

// One row per index column: consecutive rows of one index id make one index.
int read_indexes(DBPROCESS* dbproc, std::vector<zk_script_index>* out) {
  row_reader r(dbproc);
  const int id = r.col("ix_id"), name = r.col("ix_name"), type = r.col("ix_type"),
            unique = r.col("is_unique"), pk = r.col("is_pk"), uq = r.col("is_uq"),
            filter = r.col("filter"), col = r.col("cname"), desc = r.col("is_desc"),
            incl = r.col("is_incl");
  if (!r.ok()) return -1;
  int row, last_id = -1;
  while ((row = zk_next_row(dbproc)) > 0) {
    const int this_id = r.number(id);
    // The batch sorts by index id, so a changed id starts a new index. Rows (1, a), (1, b), (2, c)
    // give two indexes, with columns a, b and c. The empty() test covers the first row, whatever
    // its id.
    if (out->empty() || this_id != last_id) {
      zk_script_index ix{};
      ix.name = r.text(name);
      // The batch lets through types 1 (clustered) and 2 (nonclustered) only, so anything but 1 is
      // nonclustered.
      ix.clustered = r.number(type) == 1;
      ix.unique = r.flag(unique);
      ix.primary_key = r.flag(pk);
      ix.unique_constraint = r.flag(uq);
      ix.filter = r.text(filter);
      out->push_back(std::move(ix));
      last_id = this_id;
    }
    // Runs for every row, including the one that has just started an index; the row order becomes
    // the column order in the script.
    out->back().columns.push_back({r.text(col), r.flag(desc), r.flag(incl)});
    if (!r.ok()) return -1;
  }
  return row;
}

int read_defaults(DBPROCESS* dbproc, std::vector<zk_script_default>* out) {
  row_reader r(dbproc);
  const int name = r.col("df_name"), col = r.col("cname"), def = r.col("def");
  if (!r.ok()) return -1;
  int row;
  while ((row = zk_next_row(dbproc)) > 0) {
    out->push_back({r.text(name), r.text(col), r.text(def)});
    // An empty definition would leave DEFAULT without an expression, so it fails the read. The
    // item just appended is dropped when zk_script_read_table_def resets def.
    if (!r.ok() || out->back().definition.empty()) return -1;
  }
  return row;
}

int read_checks(DBPROCESS* dbproc, std::vector<zk_script_check>* out) {
  row_reader r(dbproc);
  const int name = r.col("ck_name"), def = r.col("def");
  if (!r.ok()) return -1;
  int row;
  while ((row = zk_next_row(dbproc)) > 0) {
    out->push_back({r.text(name), r.text(def)});
    // As with defaults, a check without its text cannot be written, so the whole read fails.
    if (!r.ok() || out->back().definition.empty()) return -1;
  }
  return row;
}

// One row per column pair: consecutive rows of one name make one foreign key.
int read_foreign_keys(DBPROCESS* dbproc, std::vector<zk_script_foreign_key>* out) {
  row_reader r(dbproc);
  const int name = r.col("fk_name"), ref_schema = r.col("ref_schema"),
            ref_table = r.col("ref_table"), on_delete = r.col("on_delete"),
            on_update = r.col("on_update"), col = r.col("cname"), ref_col = r.col("ref_cname");
  if (!r.ok()) return -1;
  int row;
  while ((row = zk_next_row(dbproc)) > 0) {
    std::string fk = r.text(name);
    // Grouping relies on the batch sorting by f.name; unsorted rows would split one key into
    // several.
    if (out->empty() || out->back().name != fk) {
      zk_script_foreign_key f{};
      f.name = std::move(fk);
      f.ref_schema = r.text(ref_schema);
      f.ref_table = r.text(ref_table);
      // The codes later index the four entries of kActions, so the range test below also keeps
      // that lookup in bounds. 1 gives ON DELETE CASCADE, while 0, NO ACTION, is written as no
      // clause.
      f.on_delete = r.number(on_delete);
      f.on_update = r.number(on_update);
      // An action this script cannot write would recreate another constraint.
      if (f.on_delete < 0 || f.on_delete > 3 || f.on_update < 0 || f.on_update > 3) return -1;
      out->push_back(std::move(f));
    }
    // Both lists grow by one per row, so equal positions pair up: columns[1] references
    // ref_columns[1].
    out->back().columns.push_back(r.text(col));
    out->back().ref_columns.push_back(r.text(ref_col));
    if (!r.ok()) return -1;
  }
  return row;
}

// The walk ended (and was closed) before every result set came: the batch failed part-way.
constexpr int kWalkClosed = -2;

// Reads the current result set with `read`, then moves to the next one unless it is the `last`.
// 0; -1 when the set could not be read; kWalkClosed when the next one is missing.
template <typename Read, typename Out>
int read_set(DBPROCESS* dbproc, Read read, Out* out, bool last) {
  if (read(dbproc, out) < 0) return -1;
  // The last set skips the move, since no set is expected after it.
  return last || zk_script_walk_next(dbproc) > 0 ? 0 : kWalkClosed;
}

}  // namespace

// Returns 0 with def filled, or -1 with def empty and the error set. An unknown table also gives
// 0, with no columns; append_definition recognises it by that.
int zk_script_read_table_def(DBPROCESS* dbproc, const char* schema, const char* table,
                             zk_script_table_def* def) {
  *def = zk_script_table_def{};
  // Sized from the batch itself plus one literal's capacity for each of the two names, so it grows
  // with the query text.
  char sql[sizeof kTableDefBatch + 2 * ZK_SCRIPT_LITERAL_CAP];
  int rc = zk_script_name_statement(kTableDefBatch, schema, table, sql, sizeof sql);
  if (rc == 0) rc = zk_script_walk_open(dbproc, sql) > 0 ? 0 : kWalkClosed;
  // Each step runs only if those before it succeeded, and the order must match the SELECTs in the
  // batch. Only the last call passes true.
  if (rc == 0) rc = read_set(dbproc, read_columns, &def->columns, false);
  if (rc == 0) rc = read_set(dbproc, read_indexes, &def->indexes, false);
  if (rc == 0) rc = read_set(dbproc, read_defaults, &def->defaults, false);
  if (rc == 0) rc = read_set(dbproc, read_checks, &def->checks, false);
  if (rc == 0) rc = read_set(dbproc, read_foreign_keys, &def->foreign_keys, true);
  // After kWalkClosed the walk is already closed and must not be closed again. Otherwise the close
  // receives the outcome so far, and its result replaces rc, so a failure reported there also
  // discards the definition.
  if (rc != kWalkClosed) rc = zk_script_walk_close(dbproc, rc);
  if (rc != 0) {
    *def = zk_script_table_def{};
    zk_seterr("definition of table %s.%s could not be read", schema, table);
    return -1;
  }
  return 0;
}
