// The listings of the object explorer: for each node kind the catalogue statement, the kind
// and id prefix of its nodes, and the columns that give label and sub.
#include "tree/tree.h"

#include <cstring>
#include <iterator>

namespace {

// Names are compared as Unicode literals (N'...'): a varchar literal would turn a name the
// database's code page cannot hold into question marks and match nothing.
constexpr char kDatabasesQuery[] =
    "SELECT name, state_desc FROM sys.databases WHERE database_id > 4 ORDER BY name";
// Ids 1 to 4 are master, tempdb, model and msdb. The bound is the exact complement of the one in
// kDatabasesQuery, so a database shows in one of the two listings and not in both; change the two
// together.
constexpr char kSystemDatabasesQuery[] =
    "SELECT name, state_desc FROM sys.databases WHERE database_id <= 4 ORDER BY name";
// Every listing of objects also returns the names the host acts on, whole and as stored:
// database_name (DB_NAME() of the session), schema_name and object_name or table_name, so
// that no name is ever taken apart from a label.
constexpr char kTablesQuery[] =
    "SELECT s.name + '.' + t.name AS label, CAST(ISNULL(p.rows, 0) AS varchar(32)) + ' rows' "
    "AS sub, DB_NAME() AS database_name, s.name AS schema_name, t.name AS object_name FROM "
    "sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id OUTER APPLY (SELECT "
    "SUM(pt.rows) AS rows FROM sys.partitions pt   WHERE pt.object_id = t.object_id AND "
    "pt.index_id IN (0,1)) p WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name";
// Here is_ms_shipped is 1 where kTablesQuery asks for 0, so the two listings share no table. No
// row count is worked out, but sub is still returned, as NULL, because the kKinds entry names that
// column.
constexpr char kSystemTablesQuery[] =
    "SELECT s.name + '.' + t.name AS label, NULL AS sub, DB_NAME() AS database_name, s.name "
    "AS schema_name, t.name AS object_name FROM sys.tables t JOIN sys.schemas s ON "
    "s.schema_id = t.schema_id WHERE t.is_ms_shipped = 1 ORDER BY s.name, t.name";
// The columns of a table or a view. The type text is worked out once, for "sub" and for
// type_name.
constexpr char kColumnsQuery[] =
    "SELECT c.name AS label, tn.type_name + CASE WHEN c.is_nullable = 1 THEN ' NULL' ELSE ' "
    "NOT NULL' END AS sub, CASE WHEN ic.column_id IS NOT NULL THEN 'PK' ELSE '' END AS "
    "keymark, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name, "
    "tn.type_name, c.is_nullable FROM sys.columns c JOIN sys.types ty ON ty.user_type_id = "
    "c.user_type_id JOIN sys.objects tb ON tb.object_id = c.object_id AND tb.type IN "
    "('U','V') JOIN sys.schemas s ON s.schema_id = tb.schema_id CROSS APPLY (SELECT ty.name + "
    "CASE WHEN ty.name IN ('varchar','char','varbinary','binary','nchar','nvarchar')   THEN "
    "'(' + CASE WHEN c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN "
    "('nchar','nvarchar')     THEN c.max_length/2 ELSE c.max_length END AS varchar(10)) END + "
    "')'   WHEN ty.name IN ('decimal','numeric')   THEN '(' + CAST(c.precision AS "
    "varchar(10)) + ',' + CAST(c.scale AS varchar(10)) + ')'   ELSE '' END AS type_name) tn "
    "LEFT JOIN (sys.index_columns ic JOIN sys.indexes i ON   i.object_id = ic.object_id AND "
    "i.index_id = ic.index_id   AND i.is_primary_key = 1)   ON ic.object_id = c.object_id AND "
    "ic.column_id = c.column_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY c.column_id";
// sys.key_constraints holds primary key and unique constraints, which type_desc tells apart.
// Foreign keys live in another catalogue view and are not listed here.
constexpr char kKeysQuery[] =
    "SELECT k.name AS label, k.type_desc AS sub, DB_NAME() AS database_name, s.name AS "
    "schema_name, tb.name AS table_name FROM sys.key_constraints k JOIN sys.tables tb ON "
    "tb.object_id = k.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "s.name = N'%s' AND tb.name = N'%s' ORDER BY k.name";
// Each half of the union filters on the table by itself, so the statement takes four names:
// schema, table, schema, table. The result's column names come from the first SELECT, so the
// second needs no aliases but must keep the same column order. ORDER BY 1 sorts both halves
// together by label.
constexpr char kConstraintsQuery[] =
    "SELECT dc.name AS label, 'default' AS sub, DB_NAME() AS database_name, s.name AS "
    "schema_name, tb.name AS table_name FROM sys.default_constraints dc JOIN sys.tables tb ON "
    "tb.object_id = dc.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "s.name = N'%s' AND tb.name = N'%s' UNION ALL SELECT ck.name, 'check', DB_NAME(), s.name, "
    "tb.name FROM sys.check_constraints ck JOIN sys.tables tb ON tb.object_id = "
    "ck.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = "
    "N'%s' AND tb.name = N'%s' ORDER BY 1";
// The join to sys.tables on parent_id keeps only triggers that belong to a table: those on views,
// and database-level triggers, whose parent_id is 0, find no match.
constexpr char kTriggersQuery[] =
    "SELECT tr.name AS label, tr.type_desc AS sub, DB_NAME() AS database_name, s.name AS "
    "schema_name, tb.name AS table_name FROM sys.triggers tr JOIN sys.tables tb ON "
    "tb.object_id = tr.parent_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE "
    "s.name = N'%s' AND tb.name = N'%s' ORDER BY tr.name";
// A table without a clustered index has a heap row of type 0 with no name, and type > 0 drops it.
// The suffixes add up: a clustered primary key reads "CLUSTERED UNIQUE PRIMARY KEY", since a
// primary key's index is also unique.
constexpr char kIndexesQuery[] =
    "SELECT i.name AS label, i.type_desc + CASE WHEN i.is_unique = 1 THEN ' UNIQUE' ELSE '' "
    "END + CASE WHEN i.is_primary_key = 1 THEN ' PRIMARY KEY' ELSE '' END AS sub, DB_NAME() AS "
    "database_name, s.name AS schema_name, tb.name AS table_name FROM sys.indexes i JOIN "
    "sys.tables tb ON tb.object_id = i.object_id JOIN sys.schemas s ON s.schema_id = "
    "tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' AND i.type > 0 ORDER BY i.index_id";
// user_created is 1 only for statistics made by an explicit statement, so 'system' covers both
// those the server created by itself and those that come with an index.
constexpr char kStatisticsQuery[] =
    "SELECT st.name AS label, CASE WHEN st.user_created = 1 THEN 'user' ELSE 'system' END AS "
    "sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM "
    "sys.stats st JOIN sys.tables tb ON tb.object_id = st.object_id JOIN sys.schemas s ON "
    "s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY st.name";
// The built-in views of the sys and INFORMATION_SCHEMA schemas are kept in sys.system_views, so
// they do not appear here.
constexpr char kViewsQuery[] =
    "SELECT s.name + '.' + v.name AS label, NULL AS sub, DB_NAME() AS database_name, s.name "
    "AS schema_name, v.name AS object_name FROM sys.views v JOIN sys.schemas s ON s.schema_id "
    "= v.schema_id WHERE v.is_ms_shipped = 0 ORDER BY s.name, v.name";
// A procedure or function has children when it has parameters (a scalar function always:
// its return value is parameter 0).
constexpr char kStoredProceduresQuery[] =
    "SELECT s.name + '.' + p.name AS label, p.type_desc AS sub, DB_NAME() AS database_name, "
    "s.name AS schema_name, p.name AS object_name, CASE WHEN EXISTS (SELECT 1 FROM "
    "sys.parameters pa WHERE pa.object_id = p.object_id) THEN 1 ELSE 0 END AS has_children "
    "FROM sys.procedures p JOIN sys.schemas s ON s.schema_id = p.schema_id WHERE "
    "p.is_ms_shipped = 0 ORDER BY s.name, p.name";
// The types FS and AF, CLR scalar functions and CLR aggregates, have no short word in the CASE and
// show the server's type_desc instead.
constexpr char kFunctionsQuery[] =
    "SELECT s.name + '.' + f.name AS label, CASE f.type WHEN 'FN' THEN 'scalar' WHEN 'IF' "
    "THEN 'inline table-valued' WHEN 'TF' THEN 'table-valued' ELSE f.type_desc END AS sub, "
    "DB_NAME() AS database_name, s.name AS schema_name, f.name AS object_name, CASE WHEN "
    "EXISTS (SELECT 1 FROM sys.parameters pa WHERE pa.object_id = f.object_id) THEN 1 ELSE 0 "
    "END AS has_children FROM sys.objects f JOIN sys.schemas s ON s.schema_id = f.schema_id "
    "WHERE f.type IN ('FN','IF','TF','FS','AF') AND f.is_ms_shipped = 0 ORDER BY s.name, "
    "f.name";
// The join goes to sys.objects with no filter on type, so the same statement serves procedures and
// functions. Ordering by parameter_id puts a scalar function's return value, number 0, first.
// Unlike kColumnsQuery it gives the bare type name: an nvarchar(50) parameter shows as nvarchar.
constexpr char kFunctionParamsQuery[] =
    "SELECT p.name AS label, ty.name AS sub, DB_NAME() AS database_name, s.name AS "
    "schema_name, o.name AS object_name FROM sys.parameters p JOIN sys.objects o ON "
    "o.object_id = p.object_id JOIN sys.schemas s ON s.schema_id = o.schema_id JOIN "
    "sys.types ty ON ty.user_type_id = p.user_type_id WHERE s.name = N'%s' AND o.name = "
    "N'%s' ORDER BY p.parameter_id";
// The types are SQL users, Windows users and Windows groups. Roles share this catalogue view under
// type 'R' and have the next listing to themselves.
constexpr char kDbUsersQuery[] =
    "SELECT dp.name AS label, dp.type_desc AS sub, DB_NAME() AS database_name FROM "
    "sys.database_principals dp WHERE dp.type IN ('S','U','G') ORDER BY dp.name";
// 'application' here means any role that is not fixed. Application roles in the server's own sense
// have type 'A' and are not selected.
constexpr char kDbRolesQuery[] =
    "SELECT dp.name AS label, CASE WHEN dp.is_fixed_role = 1 THEN 'fixed' ELSE 'application' "
    "END AS sub, DB_NAME() AS database_name FROM sys.database_principals dp WHERE dp.type = "
    "'R' ORDER BY dp.name";
// The sub is the name of the schema's owner. Nothing is filtered, so built-in schemas such as sys
// are listed too.
constexpr char kDbSchemasQuery[] =
    "SELECT s.name AS label, USER_NAME(s.principal_id) AS sub, DB_NAME() AS database_name "
    "FROM sys.schemas s ORDER BY s.name";
// Logins belong to the server and not to a database, so no database_name is returned and
// kServerPrincipalMeta asks for none.
constexpr char kLoginsQuery[] =
    "SELECT sp.name AS label, sp.type_desc AS sub FROM sys.server_principals sp WHERE "
    "sp.type IN ('S','U','G') ORDER BY sp.name";
constexpr char kServerRolesQuery[] =
    "SELECT sp.name AS label, CASE WHEN sp.is_fixed_role = 1 THEN 'fixed' ELSE "
    "'user-defined' END AS sub FROM sys.server_principals sp WHERE sp.type = 'R' ORDER BY "
    "sp.name";
// The three-part name reaches the job table whatever database the session is in. job_id is
// selected for kJobMeta, which passes it on beside the name.
constexpr char kJobsQuery[] =
    "SELECT j.name AS label, CASE j.enabled WHEN 1 THEN 'enabled' ELSE 'disabled' END AS "
    "sub, j.job_id FROM msdb.dbo.sysjobs j ORDER BY j.name";

// What each node names. "name" is always the node's own name; a node under a table names it
// in "table", a parameter its procedure or function in "object".
constexpr zk_tree_meta kDatabaseMeta[] = {{"database", "name", false}};
// The second string of an entry is a column alias in the statement. Tables, system tables, views,
// procedures and functions share this list, so each of their statements must return all three
// aliases; renaming one means changing them all.
constexpr zk_tree_meta kObjectMeta[] = {
    {"database", "database_name", false},
    {"schema", "schema_name", false},
    {"name", "object_name", false},
};
// The label is the bare column name, so it serves both "name" and "column". "type" comes without
// the nullability that sub carries: a nullable nvarchar column with max_length 100, counted in
// bytes, gives type_name "nvarchar(50)" and sub "nvarchar(50) NULL".
constexpr zk_tree_meta kColumnMeta[] = {
    {"database", "database_name", false},
    {"schema", "schema_name", false},
    {"table", "table_name", false},
    {"name", "label", false},
    {"column", "label", false},
    {"type", "type_name", false},
    {"nullable", "is_nullable", true},
    {"key", "keymark", true},
};
// Shared by keys, constraints, triggers, indexes and statistics, whose labels are the part's bare
// name with no schema before it.
constexpr zk_tree_meta kTablePartMeta[] = {
    {"database", "database_name", false},
    {"schema", "schema_name", false},
    {"table", "table_name", false},
    {"name", "label", false},
};
constexpr zk_tree_meta kParameterMeta[] = {
    {"database", "database_name", false},
    {"schema", "schema_name", false},
    {"object", "object_name", false},
    {"name", "label", false},
};
constexpr zk_tree_meta kDatabasePrincipalMeta[] = {
    {"database", "database_name", false},
    {"name", "label", false},
};
constexpr zk_tree_meta kServerPrincipalMeta[] = {{"name", "label", false}};
constexpr zk_tree_meta kJobMeta[] = {{"name", "label", false}, {"job_id", "job_id", false}};

// kColumnMeta is the longest of the lists with 8 entries, so checking it covers the others. A new
// list that outgrows it needs a check of its own.
static_assert(std::size(kColumnMeta) <= zk_tree_meta_max);

using enum zk_tree_children;
// The number after each statement is its count of %s placeholders, and zk_tree_build_statement
// refuses a statement when the two differ, so edit them together. A per_row kind needs a statement
// that returns has_children, as those for procedures and functions do.
constexpr zk_tree_kind kKinds[] = {
    {"databases", "db", "db", "name", "state_desc", kDatabasesQuery, 0, kDatabaseMeta, always},
    {"system_databases", "db", "sysdb", "name", "state_desc", kSystemDatabasesQuery, 0,
     kDatabaseMeta, always},
    {"tables", "table", "table", "label", "sub", kTablesQuery, 0, kObjectMeta, always},
    {"system_tables", "table", "systable", "label", "sub", kSystemTablesQuery, 0, kObjectMeta,
     always},
    {"columns", "col", "col", "label", "sub", kColumnsQuery, 2, kColumnMeta, none},
    {"keys", "key", "key", "label", "sub", kKeysQuery, 2, kTablePartMeta, none},
    {"constraints", "constraint", "constraint", "label", "sub", kConstraintsQuery, 4,
     kTablePartMeta, none},
    {"triggers", "trigger", "trigger", "label", "sub", kTriggersQuery, 2, kTablePartMeta, none},
    {"indexes", "idx", "idx", "label", "sub", kIndexesQuery, 2, kTablePartMeta, none},
    {"statistics", "stat", "stat", "label", "sub", kStatisticsQuery, 2, kTablePartMeta, none},
    {"views", "view", "view", "label", "sub", kViewsQuery, 0, kObjectMeta, always},
    {"stored_procedures", "proc", "proc", "label", "sub", kStoredProceduresQuery, 0,
     kObjectMeta, per_row},
    {"functions", "func", "func", "label", "sub", kFunctionsQuery, 0, kObjectMeta, per_row},
    {"function_params", "param", "param", "label", "sub", kFunctionParamsQuery, 2,
     kParameterMeta, none},
    {"db_users", "user", "user", "label", "sub", kDbUsersQuery, 0, kDatabasePrincipalMeta, none},
    {"db_roles", "role", "role", "label", "sub", kDbRolesQuery, 0, kDatabasePrincipalMeta, none},
    {"db_schemas", "schema", "schema", "label", "sub", kDbSchemasQuery, 0,
     kDatabasePrincipalMeta, none},
    {"logins", "login", "login", "label", "sub", kLoginsQuery, 0, kServerPrincipalMeta, none},
    {"server_roles", "srvrole", "srvrole", "label", "sub", kServerRolesQuery, 0,
     kServerPrincipalMeta, none},
    {"jobs", "job", "job", "label", "sub", kJobsQuery, 0, kJobMeta, none},
};

}  // namespace

// The match is exact and case-sensitive; a null or unknown name gives null. The result points into
// the constant table, so it stays valid for the whole run and is not to be freed.
const zk_tree_kind* zk_tree_find_kind(const char* node_kind) {
  if (!node_kind) return nullptr;
  // The loop variable must stay a reference: the address of a copy would dangle once the function
  // returned.
  for (const zk_tree_kind& k : kKinds) {
    if (strcmp(k.name, node_kind) == 0) return &k;
  }
  return nullptr;
}

// Copies the statement piece by piece, putting a name in place of each %s. Returns 0, or -1 when
// the text did not fit or the placeholder count is wrong; out may then hold part of a statement
// and must not be used.
int zk_tree_build_statement(const zk_tree_kind* k, const char* schema, const char* obj, char* out,
                            size_t size) {
  // The names in the order the statement's placeholders take them.
  const char* names[4] = {schema, obj, schema, obj};
  zk_text t;
  zk_text_init(&t, out, size);
  const char* p = k->sql;
  int used = 0;
  // The search goes on in the template after each placeholder, not in the output, so a name that
  // itself contains "%s" is not expanded. Any other percent sign is plain text, unlike in printf.
  for (const char* at; (at = strstr(p, "%s")) != nullptr; p = at + 2) {
    // This test also bounds the index into names, which has 4 entries, so no kind may declare more
    // than 4.
    if (used == k->names) return -1;  // a statement and its name count disagree
    zk_text_append(&t, p, size_t(at - p));
    zk_text_puts(&t, names[used++]);
  }
  // What follows the last placeholder, or the whole statement for a kind that takes no names.
  zk_text_puts(&t, p);
  // A cut statement would be another statement: it is never sent.
  return t.cut || used != k->names ? -1 : 0;
}
