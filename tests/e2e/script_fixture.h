// Shared parts of the script command's end-to-end tests: the catalogue statements the server
// must receive, builders of their answers, and the fixture that calls the command.
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "e2e_fixture.h"

namespace script_e2e {

using namespace e2e;

// The catalogue statements as the server must receive them (names as N'...' literals).
const char kColumnsQuery[] =
    "SELECT c.name AS cname, ty.name + CASE WHEN ty.name IN ('varchar','char','varbinary',"
    "'binary','nchar','nvarchar')   THEN '(' + CASE WHEN c.max_length = -1 THEN 'max'   ELSE "
    "CAST(CASE WHEN ty.name IN ('nchar','nvarchar') THEN c.max_length/2   ELSE c.max_length END "
    "AS varchar(10)) END + ')'   WHEN ty.name IN ('decimal','numeric')   THEN '(' + "
    "CAST(c.precision AS varchar(10)) + ',' + CAST(c.scale AS varchar(10)) + ')'   ELSE '' END "
    "AS ctype, CAST(c.is_identity AS int) AS is_id, CAST(c.is_nullable AS int) AS is_null, "
    "CAST(c.is_computed AS int) AS is_comp FROM sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id JOIN sys.tables tb ON "
    "tb.object_id = c.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = "
    "N'%s' AND tb.name = N'%s' ORDER BY c.column_id";
// Gives one row for each primary key column, and ORDER BY key_ordinal puts them in key order,
// which can differ from the table's column order. A table without a primary key gives no rows.
const char kKeyQuery[] =
    "SELECT c.name AS cname FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id JOIN sys.tables tb ON tb.object_id = i.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE i.is_primary_key = 1 AND s.name = N'%s' "
    "AND tb.name = N'%s' ORDER BY ic.key_ordinal";
// Only objects with a row in sys.sql_modules, such as views and procedures, can match. No row at
// all and a row whose definition is NULL are different outcomes, which the fixture answers with
// NoDefinition and Definition.
const char kDefinitionQuery[] =
    "SELECT m.definition FROM sys.sql_modules m JOIN sys.objects o ON o.object_id = m.object_id "
    "JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE s.name = N'%s' AND o.name = N'%s'";
// Ordering by parameter_id keeps the parameters in their declared order. For a scalar function the
// first row is the return value, which has id 0 and an empty name.
const char kParametersQuery[] =
    "SELECT p.name AS pname, ty.name AS tname, CAST(p.is_output AS int) AS is_out, "
    "CAST(p.has_default_value AS int) AS has_def, p.default_value AS dflt FROM sys.parameters p "
    "JOIN sys.objects o ON o.object_id = p.object_id JOIN sys.schemas s ON s.schema_id = "
    "o.schema_id JOIN sys.types ty ON ty.user_type_id = p.user_type_id WHERE s.name = N'%s' AND "
    "o.name = N'%s' ORDER BY p.parameter_id";
// All five SELECTs go in one batch because the variable @id exists only within it. The schema and
// table names appear once, in the DECLARE, so the two replacements made by Stmt are enough. When
// no table matches, @id is NULL and each SELECT finds no rows.
const char kTableDefBatch[] =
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
// The type = 'U' filter makes this a test for a user table: a view or procedure of the same name
// gives no row.
const char kUserTableQuery[] =
    "SELECT o.name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE "
    "s.name = N'%s' AND o.name = N'%s' AND o.type = 'U'";
// SUM without GROUP BY returns one row even when nothing matches, so an unknown table shows as a
// NULL value and not as an empty result set.
const char kPagesQuery[] =
    "SELECT CAST(SUM(au.total_pages) AS varchar(32)) AS used_pages FROM sys.allocation_units au "
    "JOIN sys.partitions pt ON pt.partition_id = au.container_id JOIN sys.tables tb ON "
    "tb.object_id = pt.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name "
    "= N'%s' AND tb.name = N'%s'";
// A table has either a heap (index_id 0) or a clustered index (1). Limiting the sum to these two
// counts each row once, where adding the nonclustered indexes would count it again for each of
// them.
const char kRowsQuery[] =
    "SELECT CAST(SUM(pt.rows) AS varchar(32)) AS rows FROM sys.partitions pt JOIN sys.tables tb "
    "ON tb.object_id = pt.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "pt.index_id IN (0,1) AND s.name = N'%s' AND tb.name = N'%s'";

// A statement with its two literals filled in as they must appear (quotes already doubled).
inline std::string Stmt(const char* format, const std::string& schema, const std::string& name) {
  std::string s = format;
  // The schema goes in first because each format names the schema before the object. The next
  // search starts again from the beginning, so the schema text must not itself contain "%s". A
  // format with fewer than two placeholders makes replace throw std::out_of_range.
  s.replace(s.find("%s"), 2, schema);
  s.replace(s.find("%s"), 2, name);
  return s;
}

// Encodes text as a JSON string with its surrounding quotes, using yyjson's own writer so that the
// escapes follow that library's rules. For example, a"b becomes "a\"b", and a CRLF becomes \r\n in
// escaped form.
inline std::string Json(const std::string& text) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(d, yyjson_mut_strncpy(d, text.data(), text.size()));
  // The writer returns a buffer of its own, separate from the document, so the document can be
  // freed before the buffer is handed to take.
  char* out = yyjson_mut_write(d, 0, nullptr);
  yyjson_mut_doc_free(d);
  return take(out);
}

// Builds the complete text of a successful answer that has no parameters and no properties. The
// order of the keys is part of the text, so a whole-string comparison depends on it.
inline std::string Answer(const std::string& title, const std::string& sql) {
  return "{\"ok\":true,\"title\":" + Json(title) + ",\"sql\":" + Json(sql) +
         ",\"params\":[],\"props\":{},\"error\":null}";
}

// The "sql" member of an answer, or "<none>".
inline std::string SqlOf(const std::string& answer) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  const char* s = d ? yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "sql")) : nullptr;
  std::string out = s ? std::string(s, yyjson_get_len(yyjson_obj_get(yyjson_doc_get_root(d), "sql")))
                      : "<none>";
  // The copy in out has to be made before this call, because s points into the document's memory.
  // Freeing a null document does nothing.
  yyjson_doc_free(d);
  return out;
}

// Every script a script test receives is kept under ZELK_SCRIPT_DIR for the T-SQL parser run
// (tests/sqlparse): "sql" files must parse as they stand; "filled" files (templates) must
// parse once each "-- <...>" placeholder holds a value; "refused" files must not parse even
// then.
inline void KeepForParser(const std::string& action, const std::string& answer) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  yyjson_val* sql = d ? yyjson_obj_get(yyjson_doc_get_root(d), "sql") : nullptr;
  // A null sql is not a string either, so an answer that failed or did not parse leaves no file
  // behind.
  if (yyjson_is_str(sql)) {
    const std::string text(yyjson_get_str(sql), yyjson_get_len(sql));
    // These four actions produce templates with values still to be filled in; the script of any
    // other action is expected to parse unchanged.
    const bool is_template = action == "insert" || action == "update" || action == "delete" ||
                             action == "exec_params";
    // The template's "WHERE <search condition>" is not written as a "-- <...>" placeholder, so
    // filling the placeholders leaves it in the text. That is why such a script is kept as
    // "refused", while the other templates are "filled".
    const char* mode = !is_template                                              ? "sql"
                       : text.find("WHERE <search condition>") != std::string::npos ? "refused"
                                                                                     : "filled";
    // The process id separates test processes that run at the same time, and the atomic counter
    // separates scripts within one process. Process 4242 would write "4242-0-insert.filled" first
    // and then, say, "4242-1-create.sql".
    static std::atomic<unsigned> n{0};
    const std::string path = std::string(ZELK_SCRIPT_DIR) + "/" + std::to_string(getpid()) + "-" +
                             std::to_string(n++) + "-" + action + "." + mode;
    // Binary mode keeps the script's line ends byte for byte. The temporary stream is closed at
    // the end of this statement, so the file is complete before the function goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  yyjson_doc_free(d);
}

// Joins the lines of an expected script with CRLF, including one after the last line. An empty
// list gives an empty string.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The five result sets of the definition batch.
const std::vector<zts::Column> kDefColumnCols = {
    {"cname", "nvarchar(128)", false},   {"tname", "nvarchar(128)", false},
    {"tschema", "nvarchar(128)", true},  {"is_udt", "int", true},
    {"max_len", "smallint", false},      {"prec", "tinyint", false},
    {"scale", "tinyint", false},         {"coll", "nvarchar(128)", true},
    {"db_coll", "nvarchar(128)", true},  {"is_null", "int", true},
    {"is_id", "int", true},              {"seed", "varchar(40)", true},
    {"incr", "varchar(40)", true},       {"is_guid", "int", true},
    {"is_sparse", "int", true},          {"computed", "nvarchar(max)", true},
    {"persisted", "int", true}};
// The order follows the aliases of the batch's second SELECT, and IndexRow fills its cells by
// position in this same order, so the three must change together.
const std::vector<zts::Column> kDefIndexCols = {
    {"ix_id", "int", false},          {"ix_name", "nvarchar(128)", true},
    {"ix_type", "tinyint", false},    {"is_unique", "int", true},
    {"is_pk", "int", true},           {"is_uq", "int", true},
    {"filter", "nvarchar(max)", true}, {"cname", "nvarchar(128)", true},
    {"is_desc", "int", true},         {"is_incl", "int", true}};
const std::vector<zts::Column> kDefDefaultCols = {
    {"df_name", "nvarchar(128)", false}, {"cname", "nvarchar(128)", true},
    {"def", "nvarchar(max)", true}};
const std::vector<zts::Column> kDefCheckCols = {{"ck_name", "nvarchar(128)", false},
                                                {"def", "nvarchar(max)", true}};
// One row stands for one pair of columns, so a foreign key over two columns takes two rows with
// the same fk_name.
const std::vector<zts::Column> kDefForeignKeyCols = {
    {"fk_name", "nvarchar(128)", false}, {"ref_schema", "nvarchar(128)", true},
    {"ref_table", "nvarchar(128)", false}, {"on_delete", "tinyint", true},
    {"on_update", "tinyint", true},       {"cname", "nvarchar(128)", true},
    {"ref_cname", "nvarchar(128)", true}};
// DefCol::Row reports this as the database's collation for every column, and PlainTable gives it
// to character columns too, so those columns never differ from the database default.
constexpr char kDbCollation[] = "SQL_Latin1_General_CP1_CI_AS";

// One row of the column result set, as sys.columns and its joins give it.
struct DefCol {
  // The name and type must stay the first two members, because PlainTable initialises them by
  // position. The defaults after them describe a nullable int: 4 bytes, precision 10, scale 0.
  std::string name, type;
  int max_len = 4, prec = 10, scale = 0;
  // An empty cell stands for SQL NULL, as for a type that has no collation.
  zts::Cell coll = std::nullopt;
  bool nullable = true, identity = false;
  zts::Cell seed = std::nullopt, incr = std::nullopt;
  bool guid = false, sparse = false;
  zts::Cell computed = std::nullopt;
  bool persisted = false;
  std::string tschema = "sys";
  bool udt = false;
  std::vector<zts::Cell> Row() const {
    auto flag = [](bool b) -> zts::Cell { return b ? "1" : "0"; };
    // The cells are matched to kDefColumnCols by position, 17 in all. The persisted flag is NULL
    // unless there is a computed definition, because the query gets both from the same LEFT JOIN,
    // which finds nothing for an ordinary column.
    return {name, type, tschema, flag(udt), std::to_string(max_len), std::to_string(prec),
            std::to_string(scale), coll, kDbCollation, flag(nullable), flag(identity), seed,
            incr, flag(guid), flag(sparse), computed,
            computed ? flag(persisted) : zts::Cell(std::nullopt)};
  }
};

// A table as the definition batch lists it; the later result sets as raw rows.
struct TableRows {
  std::vector<DefCol> columns;
  // Each row must hold its cells in the order of the matching kDef...Cols list. A vector left
  // empty still produces its result set, just without rows.
  std::vector<std::vector<zts::Cell>> indexes, defaults, checks, foreign_keys;
};

// A key or index column row: id, name, type (1 clustered, 2 nonclustered), unique, pk, unique
// constraint, filter, column, descending, included.
inline std::vector<zts::Cell> IndexRow(int id, const std::string& name, int type, bool unique, bool pk,
                                bool uq, zts::Cell filter, const std::string& col,
                                bool desc = false, bool incl = false) {
  auto flag = [](bool b) -> zts::Cell { return b ? "1" : "0"; };
  // An index over several columns is written as several rows with the same id and name, one for
  // each column, in the order the query would return them.
  return {std::to_string(id), name, std::to_string(type), flag(unique), flag(pk), flag(uq),
          filter, col, flag(desc), flag(incl)};
}

// A short column description whose type includes its arguments, as in "decimal(18,2)". Columns
// sends that type as it stands, while PlainTable splits it into name, length, precision and scale.
// PlainTable does not read the computed flag, so a computed column in a definition batch has to be
// given as a DefCol.
struct Col {
  std::string name, type;
  bool identity, nullable;
  bool computed = false;
};

// The definition rows of a table of plain columns ("int", "nvarchar(50)", "varchar(max)",
// "decimal(18,2)") and a clustered key named PK_<table>.
inline TableRows PlainTable(const std::string& table, const std::vector<Col>& cols,
                            const std::vector<std::string>& key) {
  TableRows t;
  for (const Col& c : cols) {
    DefCol d{c.name, c.type};
    d.nullable = c.nullable;
    // An identity column is taken as IDENTITY(1,1); another seed or increment has to be set on the
    // returned row.
    if (c.identity) d.identity = true, d.seed = "1", d.incr = "1";
    const size_t open = c.type.find('(');
    if (open != std::string::npos) {
      d.type = c.type.substr(0, open);
      // The length leaves out both parentheses: "nvarchar(50)" has 12 characters with the opening
      // one at index 8, so 12 - 8 - 2 = 2 characters remain, "50".
      const std::string args = c.type.substr(open + 1, c.type.size() - open - 2);
      const size_t comma = args.find(',');
      if (comma != std::string::npos) {
        // With "decimal(18,2)" this sets precision 18 and scale 2, and max_len stays at its
        // default of 4.
        d.prec = std::stoi(args.substr(0, comma));
        d.scale = std::stoi(args.substr(comma + 1));
      } else {
        // sys.columns gives lengths in bytes, and -1 for max. So nvarchar(50) becomes 100,
        // varchar(50) stays 50 and varchar(max) becomes -1. A single argument is taken as a
        // length, so a decimal must be written with both its precision and its scale.
        d.max_len = args == "max" ? -1 : std::stoi(args) * (d.type[0] == 'n' ? 2 : 1);
      }
    }
    // The search for "char" matches char, varchar, nchar and nvarchar; other types keep a NULL
    // collation.
    if (d.type.find("char") != std::string::npos) d.coll = kDbCollation;
    t.columns.push_back(d);
  }
  // All key columns share index id 1, so they form one clustered primary key in the order given.
  // An empty key adds no row, which describes a table without a primary key.
  for (const auto& k : key) t.indexes.push_back(IndexRow(1, "PK_" + table, 1, true, true, false, std::nullopt, k));
  return t;
}

// Matches the aliases of kColumnsQuery by position. The type arrives already composed by the
// query, such as "nvarchar(50)", unlike in the definition batch, where name and length are
// separate columns.
const std::vector<zts::Column> kColumnCols = {
    {"cname", "nvarchar(128)", false}, {"ctype", "nvarchar(300)", true},
    {"is_id", "int", true}, {"is_null", "int", true}, {"is_comp", "int", true}};

// Orders of the examples: Id int identity not null, Note nvarchar(50) null, key Id.
const std::vector<Col> kOrders = {{"Id", "int", true, false}, {"Note", "nvarchar(50)", false, true}};

// Runs the script command against the test server. A test first registers answers with Columns,
// Key, Definition, Table or Refuse, each tied to the exact text of a statement, then calls Script,
// and can check through Sent what reached the server. A query whose wording changes no longer
// matches its registered answer, so the constants above must change with it.
class ScriptTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    // The name "Sa]les" is there for quoting: inside square brackets its own bracket has to be
    // doubled, as in [Sa]]les].
    sc.databases = {"master", "Sales", "Sa]les"};
    Serve(sc);
  }

  std::string Script(const char* kind, const std::string& obj, const char* action,
                     const char* schema = "dbo", const char* database = "Sales",
                     const std::string& extra = "") {
    // The command takes its arguments in another order than this helper: database, kind, schema,
    // object, action. The temporary string from Conn lives until the end of the full expression,
    // so its c_str() stays valid during the call.
    std::string answer = take(zelk_core_script_object(Conn(extra).c_str(), database, kind, schema,
                                                      obj.c_str(), action));
    if (!unparsed_) KeepForParser(action, answer);
    return answer;
  }
  // Why the scripts of this test are not given to the parser (its grammar lacks what they hold).
  const char* unparsed_ = nullptr;

  void Columns(const std::string& schema, const std::string& table, const std::vector<Col>& cols) {
    std::vector<std::vector<zts::Cell>> rows;
    for (const auto& c : cols) {
      rows.push_back({c.name, c.type, c.identity ? "1" : "0", c.nullable ? "1" : "0",
                      c.computed ? "1" : "0"});
    }
    Respond(Stmt(kColumnsQuery, schema, table), {result(kColumnCols, rows)});
  }
  // An empty list of names answers with a result set without rows, which is how a table without a
  // primary key looks.
  void Key(const std::string& schema, const std::string& table,
           const std::vector<std::string>& names) {
    std::vector<std::vector<zts::Cell>> rows;
    for (const auto& n : names) rows.push_back({n});
    Respond(Stmt(kKeyQuery, schema, table), {result({{"cname", "nvarchar(128)", false}}, rows)});
  }
  // Answers with exactly one row. Passing std::nullopt as the text makes its definition NULL, the
  // form the server uses when the source cannot be read, for example for an encrypted module.
  void Definition(const std::string& schema, const std::string& obj, zts::Cell text) {
    Respond(Stmt(kDefinitionQuery, schema, obj),
            {result({{"definition", "nvarchar(max)", true}}, {{std::move(text)}})});
  }
  // Answers with the column but no rows, as for an object that does not exist or has no module
  // text.
  void NoDefinition(const std::string& schema, const std::string& obj) {
    Respond(Stmt(kDefinitionQuery, schema, obj),
            {result({{"definition", "nvarchar(max)", true}}, {})});
  }
  // The definition batch of schema.table answered with these rows (names as literals).
  void Table(const std::string& schema, const std::string& table, const TableRows& t) {
    std::vector<std::vector<zts::Cell>> cols;
    for (const auto& c : t.columns) cols.push_back(c.Row());
    // The result sets must come in the order of the batch's SELECTs: columns, indexes, defaults,
    // checks, foreign keys. All five are sent even when a list is empty.
    Respond(Stmt(kTableDefBatch, schema, table),
            {result(kDefColumnCols, cols), result(kDefIndexCols, t.indexes),
             result(kDefDefaultCols, t.defaults), result(kDefCheckCols, t.checks),
             result(kDefForeignKeyCols, t.foreign_keys)});
  }
  // Makes one statement fail with a permission error of severity 14. The text stays the same
  // whichever statement is passed, so it names sys.columns even when another query is refused.
  void Refuse(const std::string& statement) {
    Respond(statement, {zts::Item::Error(229, 14, 5,
                                         "The SELECT permission was denied on the object "
                                         "'columns', database 'mssqlsystemresource', schema "
                                         "'sys'.")});
  }

  // The statements after the session's own opening batch.
  std::vector<std::string> Sent(size_t connection = 0) const {
    auto b = Batches(connection);
    // The first batch is dropped because the session sends it itself. A connection with one batch
    // or none therefore gives an empty list, and for three batches the second and third are
    // returned.
    return b.size() > 1 ? std::vector<std::string>(b.begin() + 1, b.end())
                        : std::vector<std::string>{};
  }
};

}  // namespace script_e2e
