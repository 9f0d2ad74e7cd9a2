// The grid load: a table's column descriptions, its primary key in key order and its first
// rows ordered by that key. A table without a key is shown read-only.
#include <cstring>

#include "editgrid/editgrid.h"
#include "commands.h"

namespace {

constexpr int kDefaultRows = ZK_GRID_DEFAULT_ROWS;
constexpr int kMaxRows = ZK_GRID_MAX_ROWS;
constexpr char kDefaultSchema[] = ZK_DEFAULT_SCHEMA;
constexpr char kReadOnlyReason[] = "table has no primary key \xE2\x80\x94 grid is read-only";
// The row statement's fixed part: SELECT TOP (n), FROM, the two-part name and ORDER BY.
constexpr size_t kRowStatementBase = 2 * ZK_GRID_NAME_CAP + 64;

// A quoted name's room: every byte may be a "]" written twice, the brackets and ", ".
size_t quoted_room(const char* name) { return 2 * strlen(name) + 4; }

int row_cap(int max_rows) {
  if (max_rows <= 0) return kDefaultRows;
  return max_rows > kMaxRows ? kMaxRows : max_rows;
}

// "SELECT TOP (n) [c1], [c2] FROM [schema].[table] ORDER BY [k1], [k2]" into out: the shown
// columns by name, in catalogue order, so that every value sits under its own header (a "*"
// leaves out hidden period columns and gives a column set in place of its sparse columns).
// -1 when memory runs out. Key names that cannot be quoted are left out of the order, never
// the whole clause.
int row_statement(int cap, const std::string& two_part, const zk_grid_columns& shown,
                  const zk_grid_key& key, std::string* out) {
  size_t room = kRowStatementBase + two_part.size();
  for (const zk_grid_column& c : shown) room += quoted_room(c.name);
  for (const std::string& k : key) room += quoted_room(k.c_str());
  zk_malloc_ptr<char> buf(static_cast<char*>(malloc(room)));
  if (!buf) {
    zk_set_out_of_memory();
    return -1;
  }
  zk_text t;
  zk_text_init(&t, buf.get(), room);
  zk_text_printf(&t, "SELECT TOP (%d) ", cap);
  for (size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) zk_text_puts(&t, ", ");
    zk_grid_quote_name(&t, shown[i].name);
  }
  zk_text_printf(&t, " FROM %s", two_part.c_str());
  bool first = true;
  for (const std::string& k : key) {
    if (zk_grid_has_control_byte(k.c_str())) continue;
    zk_text_puts(&t, first ? " ORDER BY " : ", ");
    first = false;
    zk_grid_quote_name(&t, k.c_str());
  }
  if (t.cut) {
    zk_seterr("row statement too long");
    return -1;
  }
  out->assign(t.buf, t.len);
  return 0;
}

bool add_columns(yyjson_mut_doc* d, yyjson_mut_val* arr, const zk_grid_columns& cols) {
  for (const zk_grid_column& c : cols) {
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, arr);
    if (!o || !yyjson_mut_obj_add_strcpy(d, o, "name", c.name) ||
        !yyjson_mut_obj_add_strcpy(d, o, "type", c.type) ||
        !yyjson_mut_obj_add_bool(d, o, "nullable", c.nullable) ||
        !yyjson_mut_obj_add_bool(d, o, "is_identity", c.is_identity) ||
        !yyjson_mut_obj_add_bool(d, o, "is_computed", c.is_computed)) {
      return false;
    }
  }
  return true;
}

}  // namespace

char* zk_impl_editgrid_load(const char* conn_json, const char* database, const char* schema,
                            const char* table, int max_rows) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  if (!schema || !schema[0]) schema = kDefaultSchema;
  const int cap = row_cap(max_rows);
  const char* db = zk_name_database(database, &conn);
  if (!db) return zk_err_json();
  // Names are checked before anything is sent; the database is only opened, never written.
  std::string two_part, checked;
  if (zk_grid_qualified_name(db, schema, table, &checked) != 0 ||
      zk_grid_qualified_name(nullptr, schema, table, &two_part) != 0) {
    return zk_err_json();
  }

  zk_grid_columns cols;
  zk_grid_key key;
  zk_session_guard session(zk_grid_open_table(&conn, db, schema, table, &cols, &key));
  if (!session.p) return zk_err_json();

  // A name the grid cannot quote (a control byte) leaves its column out of both lists.
  zk_grid_columns shown;
  for (const zk_grid_column& c : cols) {
    if (!zk_grid_has_control_byte(c.name)) shown.push_back(c);
  }
  if (shown.empty()) {
    zk_seterr("table %s.%s has no column the grid can show", schema, table);
    return zk_err_json();
  }
  std::string sql;
  if (row_statement(cap, two_part, shown, key, &sql) != 0) return zk_err_json();

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val* columns = yyjson_mut_arr(d);
  yyjson_mut_val* pk = yyjson_mut_arr(d);
  yyjson_mut_val* rows = yyjson_mut_arr(d);
  bool built = columns && pk && rows && add_columns(d, columns, shown);
  for (const std::string& k : key) {
    built = built && yyjson_mut_arr_add_strncpy(d, pk, k.data(), k.size());
  }
  if (!built) return zk_out_of_memory_json();

  // Rows cut short by a failure after them would pass for the whole table.
  if (zk_select_rows_only(session.p, sql.c_str(), cap, d, rows, nullptr, zk_fetch::strict) !=
      0) {
    zk_refine_err_from_msg();
    if (!zk_err()[0]) zk_seterr("reading the rows failed");
    return zk_err_json();
  }
  session.close();

  if (!yyjson_mut_obj_add_bool(d, root, "ok", true) ||
      !yyjson_mut_obj_add_val(d, root, "columns", columns) ||
      !yyjson_mut_obj_add_val(d, root, "pk_columns", pk) ||
      !yyjson_mut_obj_add_val(d, root, "rows", rows) ||
      !(key.empty() ? yyjson_mut_obj_add_strn(d, root, "read_only_reason", kReadOnlyReason,
                                              sizeof kReadOnlyReason - 1)
                    : yyjson_mut_obj_add_null(d, root, "read_only_reason")) ||
      !yyjson_mut_obj_add_null(d, root, "error")) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
