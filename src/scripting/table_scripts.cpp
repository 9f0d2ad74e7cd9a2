// Scripts made from a table's names, columns and primary key.
#include "scripting/scripting.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kEnd[] = ");\r\nGO\r\n";
constexpr char kGo[] = "GO\r\n";

const char* drop_keyword(const char* kind) {
  if (strcmp(kind, "view") == 0) return "VIEW";
  if (strcmp(kind, "procedure") == 0) return "PROCEDURE";
  if (strcmp(kind, "function") == 0) return "FUNCTION";
  if (strcmp(kind, "trigger") == 0) return "TRIGGER";
  return "TABLE";
}

int fail_columns(const zk_script_target& t) {
  zk_seterr("table not found or has no columns: %s.%s", t.schema, t.obj);
  return -1;
}

int fail_not_found(const zk_script_target& t) {
  zk_seterr("table not found: %s.%s", t.schema, t.obj);
  return -1;
}

// A script without its key would be another statement (an UPDATE of every row), so a key
// that cannot be read fails the action.
int read_key(const zk_script_target& t, std::vector<std::string>* key) {
  if (zk_read_primary_key(t.dbproc, t.schema, t.obj, key) == 0) return 0;
  zk_seterr("primary key of %s.%s could not be read", t.schema, t.obj);
  return -1;
}

// The WHERE clause of the UPDATE and DELETE templates: one "[k] = <placeholder>" per key column,
// AND between them. Without a key the placeholder is no T-SQL at all, so that the template run
// as it stands fails instead of touching every row.
std::string where_clause(const std::vector<std::string>& key) {
  if (key.empty()) return "WHERE <search condition>\r\n";
  std::string out;
  for (const std::string& k : key) {
    out += (out.empty() ? "WHERE " : "    AND ") + zk_script_bracketed(k.c_str()) +
           " = -- <pk value>\r\n";
  }
  return out;
}

std::string three_part_name(const zk_script_target& t) {
  return zk_script_bracketed(t.database) + "." + zk_script_bracketed(t.schema) + "." +
         zk_script_bracketed(t.obj);
}

// The table's whole definition, appended to sql: 1 when there is no such table, 0, or -1 when
// the definition cannot be read or its script would pass the capacity.
int append_definition(const zk_script_target& t, std::string* sql) {
  zk_script_table_def def;
  if (zk_script_read_table_def(t.dbproc, t.schema, t.obj, &def) != 0) return fail_columns(t);
  if (def.columns.empty()) return 1;
  const size_t before = sql->size();
  zk_script_append_table_def(three_part_name(t), def, sql);
  if (sql->size() <= size_t(ZK_SCRIPT_TABLE_SCRIPT_CAP) - 1) return 0;
  sql->resize(before);
  zk_seterr("script of table %s.%s is longer than %d bytes", t.schema, t.obj,
            int(ZK_SCRIPT_TABLE_SCRIPT_CAP) - 1);
  return -1;
}

// A template's text: at most ZK_SCRIPT_TEMPLATE_CAP bytes, cut at a whole character.
class template_text {
 public:
  template_text() : mem_(static_cast<char*>(malloc(ZK_SCRIPT_TEMPLATE_CAP))) {
    zk_text_init(&t_, mem_.get(), mem_ ? ZK_SCRIPT_TEMPLATE_CAP : 0);
  }
  bool ok() const { return mem_ != nullptr; }
  zk_text* operator->() { return &t_; }
  zk_text* get() { return &t_; }
  std::string str() const { return std::string(t_.buf ? t_.buf : "", t_.len); }
  // Appends the whole piece when it fits with `reserve` bytes to spare: false (nothing
  // appended) when it does not.
  bool append_whole(const std::string& piece, size_t reserve) {
    if (t_.cut || piece.size() + reserve >= t_.cap - t_.len) return false;
    zk_text_puts(&t_, piece.c_str());
    return true;
  }

 private:
  zk_malloc_ptr<char> mem_;
  zk_text t_;
};

// The columns a template writes: the first ZK_SCRIPT_TEMPLATE_COLS.
size_t template_cols(const zk_table_columns& cols) {
  return std::min(cols.size(), size_t(ZK_SCRIPT_TEMPLATE_COLS));
}

int template_columns(const zk_script_target& t, zk_table_columns* cols, template_text* text) {
  if (zk_read_table_columns(t.dbproc, t.schema, t.obj, zk_column_detail::brief, cols) != 0 ||
      cols->empty()) {
    return fail_not_found(t);
  }
  if (!text->ok()) {
    zk_set_out_of_memory();
    return -1;
  }
  return 0;
}

// A value the INSERT template cannot give: the server makes it.
bool made_by_server(const zk_table_column& c) { return c.is_identity || c.is_computed; }

}  // namespace

int zk_script_select_top(const zk_script_target& t, std::string* sql) {
  *sql = std::string("-- ") + t.title + "\r\nSELECT TOP (1000) " + zk_script_bracketed(t.obj) +
         ".* FROM " + three_part_name(t) + " WITH (NOLOCK)\r\n-- ORDER BY\r\n";
  return 0;
}

int zk_script_drop(const zk_script_target& t, std::string* sql) {
  *sql = std::string("DROP ") + drop_keyword(t.kind) + " " + t.qualified + ";\r\n" + kGo;
  return 0;
}

int zk_script_table_create(const zk_script_target& t, std::string* sql) {
  sql->clear();
  const int r = append_definition(t, sql);
  return r == 1 ? fail_columns(t) : r;
}

int zk_script_table_drop_create(const zk_script_target& t, std::string* sql) {
  // A definition that cannot be read must not leave a DROP alone: run, it would lose the table.
  zk_script_drop(t, sql);
  return append_definition(t, sql) < 0 ? -1 : 0;  // no such table: the DROP alone
}

// The value placeholders are comments, so each item's comma stands before it, at the start of
// its line: a value typed over a placeholder then never swallows the comma.
int zk_script_insert(const zk_script_target& t, std::string* sql) {
  zk_table_columns cols;
  template_text text;
  if (template_columns(t, &cols, &text) != 0) return -1;
  const size_t n = template_cols(cols);
  size_t last = n;
  for (size_t i = 0; i < n; ++i) {
    if (!made_by_server(cols[i])) last = i;
  }
  zk_text_printf(text.get(), "INSERT INTO %s (\r\n", t.qualified);
  for (size_t i = 0; i < n; ++i) {
    if (made_by_server(cols[i])) continue;
    zk_text_printf(text.get(), "    %s%s\r\n", zk_script_bracketed(cols[i].name).c_str(),
                   i == last ? "" : ",");
  }
  zk_text_puts(text.get(), ")\r\nVALUES (\r\n");
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (made_by_server(cols[i])) continue;
    zk_text_printf(text.get(), "    %s-- <%s, %s%s>\r\n", first ? "" : ", ",
                   zk_script_comment_text(cols[i].name).c_str(),
                   zk_script_comment_text(cols[i].type).c_str(), cols[i].nullable ? ", null" : "");
    first = false;
  }
  zk_text_puts(text.get(), kEnd);
  *sql = text.str();
  return 0;
}

int zk_script_update(const zk_script_target& t, std::string* sql) {
  zk_table_columns cols;
  template_text text;
  if (template_columns(t, &cols, &text) != 0) return -1;
  std::vector<std::string> key;
  if (read_key(t, &key) != 0) return -1;
  const std::string tail = where_clause(key) + kGo;
  zk_text_printf(text.get(), "UPDATE %s\r\nSET\r\n", t.qualified);
  // Too long a list loses its last items, never its WHERE clause. A computed column cannot be
  // assigned.
  bool first = true;
  for (size_t i = 0, n = template_cols(cols); i < n; ++i) {
    if (cols[i].is_computed) continue;
    const std::string item =
        std::string("    ") + (first ? "" : ", ") + zk_script_bracketed(cols[i].name) + " = -- <" +
        zk_script_comment_text(cols[i].type) + (cols[i].nullable ? ", null" : "") + ">\r\n";
    if (!text.append_whole(item, tail.size())) break;
    first = false;
  }
  zk_text_puts(text.get(), tail.c_str());
  *sql = text.str();
  return 0;
}

int zk_script_delete(const zk_script_target& t, std::string* sql) {
  zk_table_columns cols;
  template_text text;
  if (template_columns(t, &cols, &text) != 0) return -1;
  std::vector<std::string> key;
  if (read_key(t, &key) != 0) return -1;
  *sql = std::string("DELETE FROM ") + t.qualified + "\r\n" + where_clause(key) + kGo;
  return 0;
}
