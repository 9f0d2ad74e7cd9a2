// The tree command end to end: every listing's statement as the server received it, the nodes
// made of the served rows, the server node, refused arguments and listings that fail.
#include <chrono>
#include <optional>

#include "e2e_fixture.h"

using namespace e2e;

namespace {

// The catalogue statements as the server must receive them; each %s takes an escaped name,
// in the order schema, obj (twice for "constraints").
struct KindCase {
  // The node_kind argument of zelk_core_tree. kind_case finds an entry by it, and RefusedArguments
  // collects it as the list of known kinds.
  const char* node_kind;
  // The "kind" member expected in each node. Two listings may share one: tables and system_tables
  // both answer "table".
  const char* kind;
  // First part of the node id, followed by "/" and the row number from 0. It differs where the
  // kind does not, so the second row of system_tables is "systable/1" and cannot be mistaken for
  // "table/1".
  const char* prefix;
  // "name" marks the two database listings, whose label and sub come from name and state_desc; the
  // first test picks its expected texts by this field.
  const char* label_col;
  const char* sub_col;
  // Compared with the received batch character for character, so the runs of spaces inside the
  // text count as much as the words.
  const char* statement;
};
// The order must stay that of kShapes below, because the first test walks both tables with one
// index. A new listing needs an entry in each.
const KindCase kKinds[] = {
    {"databases", "db", "db", "name", "state_desc",
     R"(SELECT name, state_desc FROM sys.databases WHERE database_id > 4 ORDER BY name)"},
    {"system_databases", "db", "sysdb", "name", "state_desc",
     R"(SELECT name, state_desc FROM sys.databases WHERE database_id <= 4 ORDER BY name)"},
    {"tables", "table", "table", "label", "sub",
     R"(SELECT s.name + '.' + t.name AS label, CAST(ISNULL(p.rows, 0) AS varchar(32)) + ' rows' AS sub, DB_NAME() AS database_name, s.name AS schema_name, t.name AS object_name FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id OUTER APPLY (SELECT SUM(pt.rows) AS rows FROM sys.partitions pt   WHERE pt.object_id = t.object_id AND pt.index_id IN (0,1)) p WHERE t.is_ms_shipped = 0 ORDER BY s.name, t.name)"},
    {"system_tables", "table", "systable", "label", "sub",
     R"(SELECT s.name + '.' + t.name AS label, NULL AS sub, DB_NAME() AS database_name, s.name AS schema_name, t.name AS object_name FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE t.is_ms_shipped = 1 ORDER BY s.name, t.name)"},
    {"columns", "col", "col", "label", "sub",
     R"(SELECT c.name AS label, tn.type_name + CASE WHEN c.is_nullable = 1 THEN ' NULL' ELSE ' NOT NULL' END AS sub, CASE WHEN ic.column_id IS NOT NULL THEN 'PK' ELSE '' END AS keymark, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name, tn.type_name, c.is_nullable FROM sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id JOIN sys.objects tb ON tb.object_id = c.object_id AND tb.type IN ('U','V') JOIN sys.schemas s ON s.schema_id = tb.schema_id CROSS APPLY (SELECT ty.name + CASE WHEN ty.name IN ('varchar','char','varbinary','binary','nchar','nvarchar')   THEN '(' + CASE WHEN c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN ('nchar','nvarchar')     THEN c.max_length/2 ELSE c.max_length END AS varchar(10)) END + ')'   WHEN ty.name IN ('decimal','numeric')   THEN '(' + CAST(c.precision AS varchar(10)) + ',' + CAST(c.scale AS varchar(10)) + ')'   ELSE '' END AS type_name) tn LEFT JOIN (sys.index_columns ic JOIN sys.indexes i ON   i.object_id = ic.object_id AND i.index_id = ic.index_id   AND i.is_primary_key = 1)   ON ic.object_id = c.object_id AND ic.column_id = c.column_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY c.column_id)"},
    {"keys", "key", "key", "label", "sub",
     R"(SELECT k.name AS label, k.type_desc AS sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM sys.key_constraints k JOIN sys.tables tb ON tb.object_id = k.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY k.name)"},
    {"constraints", "constraint", "constraint", "label", "sub",
     R"(SELECT dc.name AS label, 'default' AS sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM sys.default_constraints dc JOIN sys.tables tb ON tb.object_id = dc.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' UNION ALL SELECT ck.name, 'check', DB_NAME(), s.name, tb.name FROM sys.check_constraints ck JOIN sys.tables tb ON tb.object_id = ck.parent_object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY 1)"},
    {"triggers", "trigger", "trigger", "label", "sub",
     R"(SELECT tr.name AS label, tr.type_desc AS sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM sys.triggers tr JOIN sys.tables tb ON tb.object_id = tr.parent_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY tr.name)"},
    {"indexes", "idx", "idx", "label", "sub",
     R"(SELECT i.name AS label, i.type_desc + CASE WHEN i.is_unique = 1 THEN ' UNIQUE' ELSE '' END + CASE WHEN i.is_primary_key = 1 THEN ' PRIMARY KEY' ELSE '' END AS sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM sys.indexes i JOIN sys.tables tb ON tb.object_id = i.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' AND i.type > 0 ORDER BY i.index_id)"},
    {"statistics", "stat", "stat", "label", "sub",
     R"(SELECT st.name AS label, CASE WHEN st.user_created = 1 THEN 'user' ELSE 'system' END AS sub, DB_NAME() AS database_name, s.name AS schema_name, tb.name AS table_name FROM sys.stats st JOIN sys.tables tb ON tb.object_id = st.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name = N'%s' AND tb.name = N'%s' ORDER BY st.name)"},
    {"views", "view", "view", "label", "sub",
     R"(SELECT s.name + '.' + v.name AS label, NULL AS sub, DB_NAME() AS database_name, s.name AS schema_name, v.name AS object_name FROM sys.views v JOIN sys.schemas s ON s.schema_id = v.schema_id WHERE v.is_ms_shipped = 0 ORDER BY s.name, v.name)"},
    {"stored_procedures", "proc", "proc", "label", "sub",
     R"(SELECT s.name + '.' + p.name AS label, p.type_desc AS sub, DB_NAME() AS database_name, s.name AS schema_name, p.name AS object_name, CASE WHEN EXISTS (SELECT 1 FROM sys.parameters pa WHERE pa.object_id = p.object_id) THEN 1 ELSE 0 END AS has_children FROM sys.procedures p JOIN sys.schemas s ON s.schema_id = p.schema_id WHERE p.is_ms_shipped = 0 ORDER BY s.name, p.name)"},
    {"functions", "func", "func", "label", "sub",
     R"(SELECT s.name + '.' + f.name AS label, CASE f.type WHEN 'FN' THEN 'scalar' WHEN 'IF' THEN 'inline table-valued' WHEN 'TF' THEN 'table-valued' ELSE f.type_desc END AS sub, DB_NAME() AS database_name, s.name AS schema_name, f.name AS object_name, CASE WHEN EXISTS (SELECT 1 FROM sys.parameters pa WHERE pa.object_id = f.object_id) THEN 1 ELSE 0 END AS has_children FROM sys.objects f JOIN sys.schemas s ON s.schema_id = f.schema_id WHERE f.type IN ('FN','IF','TF','FS','AF') AND f.is_ms_shipped = 0 ORDER BY s.name, f.name)"},
    {"function_params", "param", "param", "label", "sub",
     R"(SELECT p.name AS label, ty.name AS sub, DB_NAME() AS database_name, s.name AS schema_name, o.name AS object_name FROM sys.parameters p JOIN sys.objects o ON o.object_id = p.object_id JOIN sys.schemas s ON s.schema_id = o.schema_id JOIN sys.types ty ON ty.user_type_id = p.user_type_id WHERE s.name = N'%s' AND o.name = N'%s' ORDER BY p.parameter_id)"},
    {"db_users", "user", "user", "label", "sub",
     R"(SELECT dp.name AS label, dp.type_desc AS sub, DB_NAME() AS database_name FROM sys.database_principals dp WHERE dp.type IN ('S','U','G') ORDER BY dp.name)"},
    {"db_roles", "role", "role", "label", "sub",
     R"(SELECT dp.name AS label, CASE WHEN dp.is_fixed_role = 1 THEN 'fixed' ELSE 'application' END AS sub, DB_NAME() AS database_name FROM sys.database_principals dp WHERE dp.type = 'R' ORDER BY dp.name)"},
    {"db_schemas", "schema", "schema", "label", "sub",
     R"(SELECT s.name AS label, USER_NAME(s.principal_id) AS sub, DB_NAME() AS database_name FROM sys.schemas s ORDER BY s.name)"},
    {"logins", "login", "login", "label", "sub",
     R"(SELECT sp.name AS label, sp.type_desc AS sub FROM sys.server_principals sp WHERE sp.type IN ('S','U','G') ORDER BY sp.name)"},
    {"server_roles", "srvrole", "srvrole", "label", "sub",
     R"(SELECT sp.name AS label, CASE WHEN sp.is_fixed_role = 1 THEN 'fixed' ELSE 'user-defined' END AS sub FROM sys.server_principals sp WHERE sp.type = 'R' ORDER BY sp.name)"},
    {"jobs", "job", "job", "label", "sub",
     R"(SELECT j.name AS label, CASE j.enabled WHEN 1 THEN 'enabled' ELSE 'disabled' END AS sub, j.job_id FROM msdb.dbo.sysjobs j ORDER BY j.name)"},
};

// The statement with its placeholders filled: schema, obj, schema, obj.
std::string filled(const std::string& statement, const std::string& schema, const std::string& obj) {
  std::string out;
  // Counts the placeholders met so far: an even count takes the schema, an odd one the object. The
  // four in "constraints" therefore come out as schema, obj, schema, obj.
  int n = 0;
  size_t from = 0, at;
  // The search runs over the template and not over the text built so far, so a name that itself
  // contains "%s" is copied as it is and not filled again.
  while ((at = statement.find("%s", from)) != std::string::npos) {
    out += statement.substr(from, at - from) + (n++ % 2 == 0 ? schema : obj);
    // Steps over the two characters of "%s".
    from = at + 2;
  }
  // Adds the text after the last placeholder. A statement without placeholders comes back
  // unchanged, which lets the callers use this for every kind.
  return out + statement.substr(from);
}

// Escapes a name for an N'...' literal: O'Brien's becomes O''Brien''s. Working byte by byte does
// not harm UTF-8 text, since the bytes of a multi-byte character are all above 0x7F and never
// equal a quote.
std::string doubled_quotes(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

// The count is of pieces and not of bytes: repeat("表", 128) is 128 characters but 384 bytes.
std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

struct Node {
  std::string id, kind, label;
  // Optional so that a null sub and an empty one stay different in comparisons.
  std::optional<std::string> sub;
  // Needed by EXPECT_EQ on vectors of nodes. It leaves out has_children and meta, which the tests
  // check on the raw text or through meta_nodes.
  bool operator==(const Node& o) const {
    return id == o.id && kind == o.kind && label == o.label && sub == o.sub;
  }
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Node;
// without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Node& n, std::ostream* os) {
  *os << "{" << n.id << " " << n.kind << " '" << n.label << "' " << (n.sub ? "'" + *n.sub + "'" : "null") << "}";
}

// A tree answer read back: its nodes, "ok" and "error" ("" for null). parsed is false when the
// text is no JSON object with those members.
struct Answer {
  // Stays false on unreadable text. Such an answer also has no nodes and ok false, just like a
  // reported failure, so tests that expect a failure have to check this member as well.
  bool parsed = false;
  std::vector<Node> nodes;
  bool ok = false;
  std::string error;
};
Answer read_answer(const std::string& text) {
  Answer a;
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  // yyjson_read gives null for text that is not valid JSON, and there is then no document to free.
  if (!d) return a;
  yyjson_val* root = yyjson_doc_get_root(d);
  // yyjson_obj_get returns null when the root is no object or the member is missing, and the
  // yyjson_is_ checks accept null, so the lookups need no tests of their own.
  yyjson_val* nodes = yyjson_obj_get(root, "nodes");
  yyjson_val* ok = yyjson_obj_get(root, "ok");
  yyjson_val* error = yyjson_obj_get(root, "error");
  // "error" has to be present but may be JSON null: that is still a value with a non-null pointer,
  // whereas a missing member gives a null pointer.
  if (yyjson_is_arr(nodes) && yyjson_is_bool(ok) && error) {
    a.parsed = true;
    a.ok = yyjson_get_bool(ok);
    a.error = yyjson_is_str(error) ? yyjson_get_str(error) : "";
    size_t i, n;
    yyjson_val* v;
    yyjson_arr_foreach(nodes, i, n, v) {
      yyjson_val* sub = yyjson_obj_get(v, "sub");
      // yyjson_get_str returns null for a missing or non-string member, and building a std::string
      // from null is undefined. The GNU "?:" puts "?" in its place, so the comparison fails with a
      // readable node instead of a crash.
      Node node{yyjson_get_str(yyjson_obj_get(v, "id")) ?: "?",
                yyjson_get_str(yyjson_obj_get(v, "kind")) ?: "?",
                yyjson_get_str(yyjson_obj_get(v, "label")) ?: "?", std::nullopt};
      // A missing sub, a JSON null and any other non-string all leave nullopt.
      if (yyjson_is_str(sub)) node.sub = yyjson_get_str(sub);
      a.nodes.push_back(node);
    }
  }
  // The strings were copied into the nodes and the error, so nothing in the result points into the
  // freed document.
  yyjson_doc_free(d);
  return a;
}

// Runs the tree command against a scripted server. A test registers replies with Respond, makes
// the call through Tree, and then reads from the journal what the server received.
class TreeTest : public ServerTest {
 protected:
  // Runs before each test, and is also called by hand inside loops that want a new server for each
  // case.
  void SetUp() override {
    zts::Scenario sc;
    // The databases a login can open. "nodb" is not among them, which FailuresBeforeTheWork relies
    // on; "Sales" is there for the tests that pass a database.
    sc.databases = {"master", "tempdb", "model", "msdb", "Sales"};
    Serve(sc);
  }
  // The order differs from zelk_core_tree: database comes after obj here, because most tests leave
  // it out. A non-empty extra begins with a comma, as in ,"database":"msdb", to follow the members
  // already in the settings.
  std::string Tree(const char* node_kind, const char* schema = nullptr, const char* obj = nullptr,
                   const char* database = nullptr, const std::string& extra = "") {
    // The temporary string from Conn lives until the end of the full expression, so the pointer
    // from c_str() holds for the whole call.
    return take(zelk_core_tree(Conn(extra).c_str(), node_kind, database, schema, obj));
  }
  // The last statement of the last session.
  std::string LastStatement() const {
    const auto j = Journal();
    // back() on an empty vector is undefined, so a journal without sessions, or a last session
    // without batches, gives "".
    return j.empty() || j.back().batches.empty() ? "" : j.back().batches.back();
  }
  // Whether the last session sent any catalogue or version query.
  bool LastSessionSelected() const {
    // Looks at the last session in the journal, whichever call opened it. A call that opens no
    // session is thus judged by the one before it, and an empty journal counts as no query.
    const auto j = Journal();
    if (j.empty()) return false;
    for (const auto& b : j.back().batches) {
      // rfind with position 0 matches at the start of the batch and nowhere else, so a batch that
      // merely contains the word SELECT does not count.
      if (b.rfind("SELECT", 0) == 0) return true;
    }
    return false;
  }
  std::string Port() const { return std::to_string(port_); }
};

// Throws on an unknown name, so a misspelt kind fails the test at once. The reference points into
// the static table and stays valid.
const KindCase& kind_case(const std::string& name) {
  for (const auto& k : kKinds) {
    if (name == k.node_kind) return k;
  }
  throw std::runtime_error("no such kind in the table: " + name);
}

// What the nodes of each listing name ("meta" of the first served row below, members in their
// order) and which of them have a listing under them: "always", "never" or "per row" (the
// row's has_children column; a NULL there keeps the expander).
struct NodeShape {
  const char* node_kind;
  // The exact JSON text for row 0. The text for rows 1 and 2 is derived from it by all_null and
  // replaced, so it must stay a flat object without spaces.
  const char* meta;
  // Held as plain characters, so it has to be turned into a std::string before "==" compares the
  // words and not the pointers.
  const char* children;
};
// Same order as kKinds. The columns entry uses the delimiter R"J( because its type nvarchar(40) is
// followed by a quote, and the pair )" would end a plain raw string. The database listings take
// their name from the name column (Sales.2024]ü), the others from database_name (Sales ü), so
// reading the wrong column shows up.
const NodeShape kShapes[] = {
    {"databases", R"({"database":"Sales.2024]ü"})", "always"},
    {"system_databases", R"({"database":"Sales.2024]ü"})", "always"},
    {"tables", R"({"database":"Sales ü","schema":"sch.é","name":"Q1.2024"})", "always"},
    {"system_tables", R"({"database":"Sales ü","schema":"sch.é","name":"Q1.2024"})", "always"},
    {"columns",
     R"J({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x","column":"a]b.ü'x","type":"nvarchar(40)","nullable":true,"key":true})J",
     "never"},
    {"keys", R"({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x"})", "never"},
    {"constraints", R"({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x"})", "never"},
    {"triggers", R"({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x"})", "never"},
    {"indexes", R"({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x"})", "never"},
    {"statistics", R"({"database":"Sales ü","schema":"sch.é","table":"T]1 'q'","name":"a]b.ü'x"})", "never"},
    {"views", R"({"database":"Sales ü","schema":"sch.é","name":"Q1.2024"})", "always"},
    {"stored_procedures", R"({"database":"Sales ü","schema":"sch.é","name":"Q1.2024"})", "per row"},
    {"functions", R"({"database":"Sales ü","schema":"sch.é","name":"Q1.2024"})", "per row"},
    {"function_params", R"({"database":"Sales ü","schema":"sch.é","object":"Q1.2024","name":"a]b.ü'x"})", "never"},
    {"db_users", R"({"database":"Sales ü","name":"a]b.ü'x"})", "never"},
    {"db_roles", R"({"database":"Sales ü","name":"a]b.ü'x"})", "never"},
    {"db_schemas", R"({"database":"Sales ü","name":"a]b.ü'x"})", "never"},
    {"logins", R"({"name":"a]b.ü'x"})", "never"},
    {"server_roles", R"({"name":"a]b.ü'x"})", "never"},
    {"jobs", R"({"name":"a]b.ü'x","job_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", "never"},
};

// Every column any listing reads, so that each listing must pick its own by name.
const std::vector<zts::Column> kEveryColumn = {
    {"name", "nvarchar(128)"}, {"state_desc", "nvarchar(60)"}, {"label", "nvarchar(257)"},
    {"sub", "nvarchar(60)"}, {"database_name", "nvarchar(128)"}, {"schema_name", "sysname"},
    {"object_name", "nvarchar(128)"}, {"table_name", "nvarchar(128)"}, {"type_name", "nvarchar(140)"},
    {"is_nullable", "bit"}, {"keymark", "varchar(2)"}, {"job_id", "uniqueidentifier"},
    {"has_children", "int"}};
// Row 0 names with dots, "]", quotes and non-ASCII text; row 1 is all NULL; row 2 is row 0
// with the flags the other way.
const std::vector<std::vector<zts::Cell>> kEveryColumnRows = {
    {"Sales.2024]ü", "ONLINE", "a]b.ü'x", "first", "Sales ü", "sch.é", "Q1.2024", "T]1 'q'",
     "nvarchar(40)", "1", "PK", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "0"},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"Sales.2024]ü", "ONLINE", "a]b.ü'x", "first", "Sales ü", "sch.é", "Q1.2024", "T]1 'q'",
     "nvarchar(40)", "0", "", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "1"},
};

// s with every occurrence of from replaced by to.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // Moving on by the length of the new text keeps the search from matching inside what was just
  // inserted. When nothing matches, the text comes back unchanged.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The meta object with every value null, the members kept in their order.
std::string all_null(const std::string& meta) {
  std::string out;
  // in_text is true between two quotes. in_key is true from a brace or comma up to the next colon,
  // that is while the characters belong to a key and are to be copied.
  bool in_text = false, in_key = true;
  for (size_t i = 0; i < meta.size(); ++i) {
    const char c = meta[i];
    if (in_text) {
      // This also copies the closing quote of a key, since that quote is still read with in_text
      // set.
      if (in_key) out += c;
      // A backslash and the character after it are taken together, so an escaped quote does not
      // end the string.
      if (c == '\\') {
        if (in_key) out += meta[i + 1];
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
      if (in_key) out += c;
    } else if (c == ':') {
      // Writes the null at once; the real value is then skipped until a comma or brace sets in_key
      // again.
      out += ":null";
      in_key = false;
    } else if (c == ',' || c == '}' || c == '{') {
      out += c;
      in_key = true;
    } else if (in_key) {
      out += c;
    }
  }
  return out;
}

// Every listing sends its statement (names escaped into N'...' where it takes them) and makes
// one node per served row, in order: label from the label column, sub from the sub column,
// NULL label as "", NULL and empty sub as null; "meta" names what the node stands for, each
// name whole as the catalogue gave it, and "has_children" says whether a listing lies under it.
TEST_F(TreeTest, EveryKindSendsItsStatementAndListsTheServedRows) {
  // Must hold before kShapes is indexed with positions of kKinds.
  ASSERT_EQ(std::size(kShapes), std::size(kKinds));
  // Two quotes in the object name show that each one is doubled, not just the first.
  const std::string schema = "dbo", obj = "O'Brien's";
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const KindCase& k = kKinds[i];
    const NodeShape& shape = kShapes[i];
    SCOPED_TRACE(k.node_kind);
    // Guards the pairing by index: if the tables drift apart, the test stops here instead of
    // comparing one listing with another's shape.
    ASSERT_STREQ(shape.node_kind, k.node_kind);
    const std::string statement = filled(k.statement, "dbo", doubled_quotes(obj));
    Respond(statement, {result(kEveryColumn, kEveryColumnRows)});

    // Schema and object go to every kind, including those without placeholders, whose statement
    // must come out the same all the same.
    const std::string a = Tree(k.node_kind, schema.c_str(), obj.c_str());
    EXPECT_EQ(LastStatement(), statement);
    const std::string children = shape.children;
    const bool always = children == "always", per_row = children == "per row";
    // Rows 0, 1 and 2 serve has_children as 0, NULL and 1. A "per row" listing therefore answers
    // false, true, true, the NULL counting as true; the other kinds ignore the column.
    const std::string has[3] = {always ? "true" : "false", always || per_row ? "true" : "false",
                                always || per_row ? "true" : "false"};
    // Row 0 is the text from kShapes and row 1 has each value null. Row 2 differs from row 0 just
    // for columns, where is_nullable 0 and an empty keymark turn both flags false; for the other
    // kinds replaced finds nothing to change.
    const std::string meta[3] = {
        shape.meta, all_null(shape.meta),
        replaced(shape.meta, R"("nullable":true,"key":true)", R"("nullable":false,"key":false)")};
    const bool databases = std::string(k.label_col) == "name";
    const std::string label = databases ? "Sales.2024]ü" : "a]b.ü'x";
    const std::string sub = databases ? "\"ONLINE\"" : "\"first\"";
    const std::string p = k.prefix, kind = k.kind;
    // The expected answer is built as text, so the order of the members and the absence of spaces
    // are checked too, not merely the values.
    std::string want = "{\"nodes\":[";
    for (int row = 0; row < 3; ++row) {
      want += std::string(row ? "," : "") + "{\"id\":\"" + p + "/" + std::to_string(row) +
              "\",\"kind\":\"" + kind + "\",\"label\":\"" + (row == 1 ? "" : label) +
              "\",\"sub\":" + (row == 1 ? "null" : sub) + ",\"has_children\":" + has[row] +
              ",\"meta\":" + meta[row] + "}";
    }
    EXPECT_EQ(a, want + "],\"ok\":true,\"error\":null}");
  }
}

// Results of unusual shape, all served for the tables statement. Column names are matched with
// regard to case ("Label" is not "label"), only the label column is required, and the limit for a
// name is 1023 bytes: 1024 fails the whole listing, so dbo.a, which was read before it, is not
// listed either.
TEST_F(TreeTest, ResultShapes) {
  const KindCase& tables = kind_case("tables");
  struct Case {
    const char* name;
    std::vector<zts::Item> items;
    Answer want;
  };
  const Case cases[] = {
      {"no rows", {result({{"label", "sysname"}, {"sub", "varchar(10)"}}, {})}, {true, {}, true, ""}},
      {"no sub column: every sub is null",
       {result({{"label", "sysname"}, {"other", "varchar(10)"}}, {{"a", "x"}, {"b", "y"}})},
       {true, {{"table/0", "table", "a", std::nullopt}, {"table/1", "table", "b", std::nullopt}}, true, ""}},
      {"label column named in another case",
       {result({{"Label", "sysname"}, {"sub", "varchar(10)"}}, {{"a", "x"}})},
       {true, {}, false, "query missing label column"}},
      {"no result with columns", {zts::Item::RowCount(3)}, {true, {}, false, "query failed"}},
      {"a name that would arrive cut fails the listing rather than name another object",
       {result({{"label", "nvarchar(max)"}, {"sub", "varchar(10)"}, {"object_name", "nvarchar(max)"}},
               {{"dbo.a", "x", "a"}, {"dbo.b", "y", repeat("n", 1024)}})},
       {true, {}, false, "catalogue name longer than 1023 bytes"}},
      {"a name that just fits",
       {result({{"label", "nvarchar(max)"}, {"sub", "varchar(10)"}, {"object_name", "nvarchar(max)"}},
               {{"dbo.b", "y", repeat("n", 1023)}})},
       {true, {{"table/0", "table", "dbo.b", "y"}}, true, ""}},
      {"the first result with columns is read",
       {zts::Item::RowCount(2), result({{"label", "sysname"}, {"sub", "int"}}, {{"a", "7"}})},
       {true, {{"table/0", "table", "a", "7"}}, true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers its reply for the same statement, so each one gets a server of its own
    // and no reply is left over from the case before.
    server_ = nullptr;
    SetUp();
    Respond(tables.statement, c.items);
    const Answer a = read_answer(Tree("tables"));
    // Unreadable text also yields no nodes and ok false, which the failing cases would otherwise
    // partly accept.
    EXPECT_TRUE(a.parsed);
    EXPECT_EQ(a.nodes, c.want.nodes);
    EXPECT_EQ(a.ok, c.want.ok);
    EXPECT_EQ(a.error, c.want.error);
  }
}

// A listing that fails part-way reports the failure and no part of the list.
TEST_F(TreeTest, ListingThatFailsPartWay) {
  const KindCase& tables = kind_case("tables");
  zts::ResultSet five;
  five.columns = {{"label", "sysname", false}, {"sub", "varchar(37)", true}};
  // Makes the rows dbo.T0 to dbo.T4, so that something has been sent before either failure
  // strikes.
  for (int i = 0; i < 5; ++i) five.rows.push_back({"dbo.T" + std::to_string(i), "1 rows"});

  struct Case {
    const char* name;
    std::vector<zts::Item> items;
    std::string error;  // "": db-lib's own text, whatever its words
  };
  // The first case loses the connection after dbo.T0 and dbo.T1. In the second all five rows
  // arrive and the error comes after them, so having read the rows is not enough to call the
  // listing good.
  const Case cases[] = {
      {"connection dropped after two rows", {zts::Item::DropAfterRows(five, 2)}, ""},
      {"server error after the rows",
       {zts::Item::Result(five),
        zts::Item::Error(8115, 16, 2, "Arithmetic overflow error converting expression to data type int.")},
       "Arithmetic overflow error converting expression to data type int. (msg 8115, severity 16, "
       "state 2, line 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = nullptr;
    SetUp();
    Respond(tables.statement, c.items);
    // The clock covers the Tree call alone and not the start of the server.
    const auto start = std::chrono::steady_clock::now();
    const std::string text = Tree("tables");
    // A dropped connection has to be noticed and reported soon, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const Answer a = read_answer(text);
    ASSERT_TRUE(a.parsed) << text;
    EXPECT_EQ(a.nodes, std::vector<Node>{});
    EXPECT_FALSE(a.ok);
    if (c.error.empty()) {
      // The words of the library's text are left open; what is checked is the "(dberr=" part that
      // marks an error of this origin.
      EXPECT_NE(a.error.find("(dberr="), std::string::npos) << a.error;
    } else {
      EXPECT_EQ(a.error, c.error);
    }
    // The same text must be readable through the last-error call and in the answer.
    EXPECT_EQ(std::string(zelk_core_last_error()), a.error);
  }
}

// The server answers with an error and no result at all. The text keeps the server's message and
// adds its number, severity, state and line in brackets.
TEST_F(TreeTest, ListingTheServerRefuses) {
  Respond(kind_case("jobs").statement,
          {zts::Item::Error(229, 14, 5,
                            "The SELECT permission was denied on the object 'sysjobs', database "
                            "'msdb', schema 'dbo'.")});
  EXPECT_EQ(Tree("jobs"),
            "{\"nodes\":[],\"ok\":false,\"error\":\"The SELECT permission was denied on the object "
            "'sysjobs', database 'msdb', schema 'dbo'. (msg 229, severity 14, state 5, line 1)\"}");
}

// Names SQL Server allows at full length reach the server whole, in N'...' literals.
TEST_F(TreeTest, NamesOfEveryLegalLength) {
  const KindCase& columns = kind_case("columns");
  struct Case {
    const char* name;
    std::string schema, obj;
  };
  // The lengths meet the 128-character limit in different measures. 128 CJK characters take 384
  // bytes, 128 quotes grow to 256 once doubled, and 64 four-byte characters fill 128 UTF-16 units.
  // Tab and line feed are accepted, unlike the control characters in RefusedArguments.
  const Case cases[] = {
      {"128 CJK characters", "dbo", repeat("表", 128)},
      {"100 CJK characters", "销售", repeat("客", 100)},
      {"128 quotes and 128 three-byte characters", repeat("'", 128), repeat("€", 128)},
      {"four-byte characters", repeat("𝔸", 64), repeat("😀", 64)},
      {"tab and line feed pass", "a\tb", "c\nd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string statement =
        filled(columns.statement, doubled_quotes(c.schema), doubled_quotes(c.obj));
    Respond(statement, {result({{"label", "sysname"}, {"sub", "nvarchar(60)"}, {"keymark", "varchar(2)"}},
                               {{"Id", "int NOT NULL", "PK"}})});
    const Answer a = read_answer(Tree("columns", c.schema.c_str(), c.obj.c_str()));
    // Comparing the whole statement shows that no name was cut or re-encoded on its way to the
    // server.
    EXPECT_EQ(LastStatement(), statement);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.nodes, (std::vector<Node>{{"col/0", "col", "Id", "int NOT NULL"}}));
  }
}

// Arguments refused before any catalogue statement is sent; names are checked for every kind,
// also those that take none, and before the kind itself.
TEST_F(TreeTest, RefusedArguments) {
  // "server" takes no names, and "Tables" and "nope" are no kinds at all. That they get the same
  // refusal as the others shows that names are checked first.
  std::vector<std::string> all_kinds = {"server", "Tables", "nope"};
  for (const auto& k : kKinds) all_kinds.push_back(k.node_kind);
  const std::string invalid = envelope("invalid identifier characters in schema/obj");
  for (const auto& kind : all_kinds) {
    SCOPED_TRACE(kind);
    // A hex escape takes in all hex digits that follow, so the character after it must not be one:
    // "\x01o" is two characters, whereas "\x01a" would be a single one.
    EXPECT_EQ(Tree(kind.c_str(), "db\x01o", "T"), invalid);
    EXPECT_EQ(Tree(kind.c_str(), "dbo", "T\x1f"), invalid);
    EXPECT_EQ(Tree(kind.c_str(), "\x7f", "T\x1b[0m"), invalid);
    EXPECT_FALSE(LastSessionSelected());
  }
  struct Case {
    const char* kind;
    const char* schema;
    std::string obj;
    std::string answer;
  };
  // Kinds are matched exactly, so another case or a trailing space makes them unknown. 385 quotes
  // are one byte more than the 384 of 128 three-byte characters, which NamesOfEveryLegalLength
  // expects to pass. The databases case shows that the length is checked even where the statement
  // takes no name.
  const Case cases[] = {
      {"columns", "dbo", "", envelope("obj (table name) required")},
      {"columns", nullptr, "", envelope("obj (table name) required")},
      {"Tables", nullptr, "", envelope("unknown node_kind: Tables")},
      {"TABLES", nullptr, "", envelope("unknown node_kind: TABLES")},
      {"table", nullptr, "", envelope("unknown node_kind: table")},
      {"Server", nullptr, "", envelope("unknown node_kind: Server")},
      {"tables ", nullptr, "", envelope("unknown node_kind: tables ")},
      {"columns", "dbo", repeat("'", 385), envelope("schema/obj longer than an identifier can be")},
      {"databases", nullptr, repeat("表", 257), envelope("schema/obj longer than an identifier can be")},
  };
  for (const auto& c : cases) {
    // The parentheses are needed: they make the right side a std::string, as two C strings cannot
    // be added. Ten bytes of the name are enough to tell the cases apart in the trace.
    SCOPED_TRACE(c.kind + (" " + c.obj.substr(0, 10)));
    // An empty obj in the table stands for a null argument, so a truly empty string needs the
    // separate call after the loop.
    EXPECT_EQ(Tree(c.kind, c.schema, c.obj.empty() ? nullptr : c.obj.c_str()), c.answer);
    EXPECT_FALSE(LastSessionSelected());
  }
  EXPECT_EQ(take(zelk_core_tree(Conn().c_str(), "columns", nullptr, "dbo", "")),
            envelope("obj (table name) required"));
}

// Lists under a table run with whatever names were given: without them they match nothing.
TEST_F(TreeTest, NamesMissingForOtherKinds) {
  // Unlike columns, which refuses a missing table name, these kinds send their statement anyway.
  for (const char* kind : {"keys", "constraints", "function_params"}) {
    SCOPED_TRACE(kind);
    // Null names arrive as empty literals, N'', in each place, and the empty result is a success
    // and not an error.
    const std::string statement = filled(kind_case(kind).statement, "", "");
    Respond(statement, {result({{"label", "sysname"}, {"sub", "varchar(10)"}}, {})});
    EXPECT_EQ(Tree(kind), "{\"nodes\":[],\"ok\":true,\"error\":null}");
    EXPECT_EQ(LastStatement(), statement);
  }
}

// The server node is a single node whose label carries the version text, limited to 120 bytes and
// never cut inside a character. A version that cannot be read, is empty or is NULL shows as "?"
// and the answer is still ok.
TEST_F(TreeTest, ServerNode) {
  struct Case {
    const char* name;
    std::string version;
    std::vector<zts::Item> version_answer;  // empty: the server's own @@version
    std::string shown;
  };
  // "é" takes two bytes. After 119 bytes it would fill bytes 120 and 121, so the cut drops it
  // whole and 119 bytes remain; after 118 it fills bytes 119 and 120 and just fits.
  const std::string v119 = repeat("v", 119), v118 = repeat("v", 118);
  const Case cases[] = {
      {"longer than 120 bytes, cut inside a character", v119 + "é and more", {}, v119},
      {"a character ending at byte 120 stays", v118 + "é and more", {}, v118 + "é"},
      {"line breaks and tabs kept", "SQL 2022 \n\tDeveloper Edition", {}, "SQL 2022 \n\tDeveloper Edition"},
      {"exactly 120 bytes", repeat("x", 120), {}, repeat("x", 120)},
      {"the version query fails", "x",
       {zts::Item::Error(297, 16, 1, "The user does not have permission to perform this action.")}, "?"},
      {"an empty version", "x", {result({{"", "nvarchar(300)"}}, {{""}})}, "?"},
      {"a NULL version", "x", {result({{"", "nvarchar(300)"}}, {{std::nullopt}})}, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zts::Scenario sc;
    sc.version = c.version;
    // The version belongs to the scenario, so each case has to start a new server with its own.
    server_ = nullptr;
    Serve(sc);
    // A registered reply takes the place of the server's own version; the cases without one get
    // c.version.
    if (!c.version_answer.empty()) Respond("SELECT @@version", c.version_answer);
    const std::string text = Tree("server");
    const Answer a = read_answer(text);
    EXPECT_TRUE(a.ok);
    // The id is plain "server" without a row number, as there is just this one node.
    EXPECT_EQ(a.nodes, (std::vector<Node>{{"server", "server",
                                            "127.0.0.1:" + Port() + " (SQL Server " + c.shown + " - u)",
                                            std::nullopt}}));
    // Answer does not keep has_children and meta, so they are looked for in the raw text: the node
    // can be expanded and its meta is an empty object.
    EXPECT_NE(text.find("\"has_children\":true,\"meta\":{}}],\"ok\":true,\"error\":null}"), std::string::npos);
    EXPECT_EQ(LastStatement(), "SELECT @@version");
    // A version that could not be read leaves no error behind.
    EXPECT_STREQ(zelk_core_last_error(), "");
  }
}

// The catalogue of the call's database: the argument, else the settings', else master.
TEST_F(TreeTest, DatabaseChoice) {
  // One reply serves all five cases, since the server is not replaced inside the loop.
  Respond(kind_case("views").statement, {result({{"label", "sysname"}, {"sub", "int"}}, {})});
  struct Case {
    const char* database;
    std::string extra;
    const char* used;
  };
  // An empty database argument counts as none, so the settings decide, and master is used when
  // they name none either. A non-empty argument wins over the settings.
  const Case cases[] = {
      {nullptr, "", "master"},
      {"", "", "master"},
      {nullptr, ",\"database\":\"msdb\"", "msdb"},
      {"", ",\"database\":\"msdb\"", "msdb"},
      {"Sales", ",\"database\":\"msdb\"", "Sales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    EXPECT_EQ(Tree("views", nullptr, nullptr, c.database, c.extra), "{\"nodes\":[],\"ok\":true,\"error\":null}");
    // The database is read from the login itself, so it must be chosen when connecting.
    EXPECT_EQ(Journal().back().login.database, c.used);
  }
}

// Failures that come before any listing: incomplete settings, a login the server turns down, and a
// null node_kind, which has a message of its own and is not called an unknown kind.
TEST_F(TreeTest, FailuresBeforeTheWork) {
  EXPECT_EQ(take(zelk_core_tree("{\"host\":\"127.0.0.1\"}", "tables", nullptr, nullptr, nullptr)),
            envelope("conn_json.user is required"));
  // SetUp does not serve "nodb", so the login fails. The quotes are written already escaped
  // because the answers are compared as raw JSON text.
  EXPECT_EQ(Tree("tables", nullptr, nullptr, "nodb"),
            envelope("Cannot open database \\\"nodb\\\" requested by the login. The login "
                     "failed. (msg 4060, severity 11, state 1, line 1)"));
  EXPECT_EQ(take(zelk_core_tree(Conn().c_str(), nullptr, nullptr, nullptr, nullptr)),
            envelope("missing required parameter: node_kind"));
}

// Every allocation of the answer document fails in turn: the answer is then the error
// envelope "out of memory", never a list with nodes quietly left out.
TEST_F(TreeTest, AnswerUnderFailingAllocations) {
  zts::ResultSet many;
  many.columns = {{"label", "sysname", false}, {"sub", "varchar(37)", true}};
  many.rows = {{"dbo.Customers", "12 rows"}};
  // Makes the single row stand for 400, so that the document is large and its building has many
  // points at which memory can run out.
  many.repeat = 400;
  Respond(kind_case("tables").statement, {zts::Item::Result(many)});
  // Taken with the normal allocator, as the reference for each later run that succeeds.
  const std::string whole = Tree("tables");
  ASSERT_EQ(read_answer(whole).nodes.size(), 400u);
  bool succeeded = false;
  long n = 0;
  // n moves the failure one allocation further on each run, until a run finishes without meeting
  // it. The bound of 3000 ends the loop if that never happens, and the check after it then fails.
  for (; n < 3000 && !succeeded; ++n) {
    FailingAlc f(n);
    std::string a;
    {
      // The failing allocator is in place for the Tree call alone. The answer is declared outside
      // this block so that it can be examined once the scope has ended.
      AlcScope scope(&f.alc);
      a = Tree("tables");
    }
    if (a.find("\"ok\":true") != std::string::npos) {
      // EXPECT_TRUE on the comparison, here and below, keeps a failure from printing the full text
      // of 400 nodes.
      EXPECT_TRUE(a == whole) << n;
      // An ok answer alone does not end the loop: a run may have met a failed allocation and still
      // answered. Its text must then be complete, and the search goes on.
      succeeded = !f.failed;  // no allocation failed on this run
    } else {
      EXPECT_TRUE(a == envelope("out of memory")) << n << ": " << a.substr(0, 300);
    }
  }
  // Without this the test would also pass if no run had ever got through without a failed
  // allocation.
  EXPECT_TRUE(succeeded);
}

}  // namespace

namespace {

// One node of an answer: its kind and its meta members as text ("<null>", "true", "false").
struct MetaNode {
  std::string kind;
  // Pairs in the order of the answer, not a map, so a member that occurs twice would be kept
  // twice.
  std::vector<std::pair<std::string, std::string>> meta;
  std::string get(const std::string& key) const {
    for (const auto& [k, v] : meta) {
      if (k == key) return v;
    }
    // Differs from "<null>", so a failed comparison tells a missing member from one that is there
    // but null.
    return "<absent>";
  }
};
// Unreadable text or a missing "nodes" gives an empty list, as the yyjson calls accept null.
// Callers therefore check the size before they index the result.
std::vector<MetaNode> meta_nodes(const std::string& text) {
  std::vector<MetaNode> out;
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(d), "nodes"), i, n, v) {
    MetaNode node{yyjson_get_str(yyjson_obj_get(v, "kind")) ?: "?", {}};
    size_t j, m;
    yyjson_val *key, *val;
    yyjson_obj_foreach(yyjson_obj_get(v, "meta"), j, m, key, val) {
      node.meta.emplace_back(yyjson_get_str(key), yyjson_is_str(val) ? yyjson_get_str(val) : "<null>");
    }
    out.push_back(node);
  }
  yyjson_doc_free(d);
  return out;
}

// Escapes a name for [...]: only the closing bracket is doubled, so "[y]]" becomes "[y]]]]" and
// its opening bracket stays single.
std::string doubled_brackets(const std::string& s) {
  std::string out;
  for (char c : s) out += c == ']' ? std::string("]]") : std::string(1, c);
  return out;
}

}  // namespace

// Names with dots, "]", quotes and non-ASCII text go from a node's meta into the next calls
// whole: the listing under it, its script and its grid name that object and no other, also
// where two tables share one label ("dbo.Q1.2024" is [dbo].[Q1.2024] and [dbo.Q1].[2024]).
TEST_F(TreeTest, MetaNamesReachTheNextCallsWhole) {
  struct Table {
    std::string schema, name;
  };
  // The first two share the label "dbo.Q1.2024", so a name split out of the label would be wrong
  // for one of them. The rest bring in brackets, quotes and non-ASCII letters.
  const std::vector<Table> tables = {
      {"dbo", "Q1.2024"}, {"dbo.Q1", "2024"}, {"sales", "a]b"}, {"O'Brien", "Ümlaut's 表"}, {"x", "[y]]"}};
  std::vector<std::vector<zts::Cell>> rows;
  // The cells must follow the column order given in the reply below: label, sub, database, schema,
  // object.
  for (const Table& t : tables) rows.push_back({t.schema + "." + t.name, "1 rows", "Sales", t.schema, t.name});
  Respond(kind_case("tables").statement,
          {result({{"label", "nvarchar(257)"}, {"sub", "varchar(37)"}, {"database_name", "nvarchar(128)"},
                   {"schema_name", "sysname"}, {"object_name", "sysname"}},
                  rows)});
  const auto nodes = meta_nodes(Tree("tables"));
  // An ASSERT, because the loop indexes nodes with the positions of tables.
  ASSERT_EQ(nodes.size(), tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].schema + " / " + tables[i].name);
    // From here on the calls use the names out of the node's meta and not those in tables, just as
    // a client of the answer would.
    const std::string db = nodes[i].get("database"), schema = nodes[i].get("schema"), name = nodes[i].get("name");
    EXPECT_EQ(db, "Sales");
    EXPECT_EQ(schema, tables[i].schema);
    EXPECT_EQ(name, tables[i].name);

    // The columns of this table, and of no other.
    const std::string statement = filled(kind_case("columns").statement, doubled_quotes(schema), doubled_quotes(name));
    // The column is named after the index, so the columns of table 1 show "c1" and cannot be taken
    // for those of table 0 with the same label.
    Respond(statement, {result({{"label", "sysname"}, {"sub", "nvarchar(60)"}, {"table_name", "sysname"}},
                               {{"c" + std::to_string(i), "int NOT NULL", name}})});
    const std::string columns = Tree("columns", schema.c_str(), name.c_str(), db.c_str());
    EXPECT_EQ(LastStatement(), statement);
    // The database from the meta has to become the login's database, since the statement itself
    // names none.
    EXPECT_EQ(Journal().back().login.database, "Sales");
    const auto cols = meta_nodes(columns);
    ASSERT_EQ(cols.size(), 1u) << columns;
    EXPECT_EQ(cols[0].get("name"), "c" + std::to_string(i));
    EXPECT_EQ(cols[0].get("table"), name);

    // Its script names it in brackets, "]" doubled.
    const std::string script = take(zelk_core_script_object(Conn().c_str(), db.c_str(), "table", schema.c_str(),
                                                             name.c_str(), "select_top"));
    // For sales and a]b the script must contain FROM [Sales].[sales].[a]]b] followed by a space;
    // the space makes sure the name ends there.
    EXPECT_NE(script.find("FROM [Sales].[" + doubled_brackets(schema) + "].[" + doubled_brackets(name) + "] "),
              std::string::npos)
        << script;

    // Its grid asks the catalogue for this table's columns.
    take(zelk_core_editgrid_load(Conn().c_str(), db.c_str(), schema.c_str(), name.c_str(), 10));
    const std::string where =
        "WHERE s.name = N'" + doubled_quotes(schema) + "' AND tb.name = N'" + doubled_quotes(name) + "' ORDER BY";
    bool asked = false;
    // The journal is kept in a variable because the loop below runs over a member of it; a
    // range-for over Journal().back().batches would read from a temporary already destroyed.
    const auto journal = Journal();
    // The query may be any batch of the last session, so all of them are searched for the WHERE
    // clause with both names.
    for (const auto& b : journal.back().batches) asked = asked || b.find(where) != std::string::npos;
    EXPECT_TRUE(asked) << where;
  }
}
