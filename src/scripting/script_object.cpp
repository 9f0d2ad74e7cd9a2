// The script command: the T-SQL of one action on one object, for the host's editor. The
// catalogue is read over a session of its own; nothing generated is run.
#include "scripting/scripting.h"
#include "commands.h"

#include <cstring>

namespace {

// known_action walks this list to the closing nullptr, so new entries go before it. An entry also
// needs a branch in make_script, or it falls through to the drop-and-create script there.
const char* const kActions[] = {"select_top",  "create", "alter",  "drop",        "drop_create",
                                "insert",      "update", "delete", "exec_params", "table_props",
                                nullptr};

constexpr char kDefaultSchema[] = ZK_DEFAULT_SCHEMA;
constexpr char kPropsTitle[] = "Table Properties";

bool known_action(const char* action) {
  for (const char* const* a = kActions; *a; ++a) {
    if (strcmp(*a, action) == 0) return true;
  }
  return false;
}

// The comparison is exact and case matters: any kind other than "table" takes the module path in
// make_script.
bool is_table(const zk_script_target& t) { return strcmp(t.kind, "table") == 0; }

// The name in brackets with "]" doubled, as T-SQL reads it back whole (the explorer hands over
// names such as Prices[EUR] as stored). -1 for a byte below 32, which no identifier the
// scripts could be run with holds, or a name too long for `size`.
int quote_name(const char* name, char* out, size_t size) {
  // Read as unsigned, so the bytes of a multi-byte UTF-8 character (0x80 and up) do not turn
  // negative and fail the test below 32.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 32) return -1;
  }
  const std::string quoted = zk_script_bracketed(name);
  // An equal size is refused too, because the copy takes the closing NUL as well: a]b becomes
  // [a]]b], 6 bytes, and needs a size of 7.
  if (quoted.size() >= size) return -1;
  memcpy(out, quoted.c_str(), quoted.size() + 1);
  return 0;
}

int make_script(const zk_script_target& t, std::string* sql) {
  const std::string action = t.action;
  if (action == "select_top") return zk_script_select_top(t, sql);
  if (action == "drop") return zk_script_drop(t, sql);
  if (action == "insert") return zk_script_insert(t, sql);
  if (action == "update") return zk_script_update(t, sql);
  if (action == "delete") return zk_script_delete(t, sql);
  if (action == "exec_params") return zk_script_exec_params(t, sql);
  if (action == "create")
    return is_table(t) ? zk_script_table_create(t, sql) : zk_script_module_create(t, sql);
  // A table's ALTER script is its CREATE script.
  if (action == "alter")
    return is_table(t) ? zk_script_table_create(t, sql) : zk_script_module_alter(t, sql);
  // Only "drop_create" is left here: known_action has refused unknown words, and the caller
  // answers "table_props" before it gets this far.
  return is_table(t) ? zk_script_table_drop_create(t, sql) : zk_script_module_drop_create(t, sql);
}

// Hangs an empty "props" object on the root and hands it back, so the caller can fill it after it
// is attached. A null sql is written as JSON null.
bool add_common(yyjson_mut_doc* d, yyjson_mut_val* root, const char* title, const std::string* sql,
                yyjson_mut_val** props) {
  *props = yyjson_mut_obj(d);
  // The chain stops at the first member that cannot be added, and both callers then drop the
  // half-built document and answer out of memory.
  return yyjson_mut_obj_add_bool(d, root, "ok", true) &&
         yyjson_mut_obj_add_strcpy(d, root, "title", title) &&
         (sql ? yyjson_mut_obj_add_strncpy(d, root, "sql", sql->data(), sql->size())
              : yyjson_mut_obj_add_null(d, root, "sql")) &&
         yyjson_mut_obj_add_val(d, root, "params", yyjson_mut_arr(d)) && *props &&
         yyjson_mut_obj_add_val(d, root, "props", *props);
}

char* script_answer(const zk_script_target& t, const std::string& sql) {
  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_val* props = nullptr;
  if (!add_common(doc.d, yyjson_mut_doc_get_root(doc.d), t.title, &sql, &props) ||
      !yyjson_mut_obj_add_null(doc.d, yyjson_mut_doc_get_root(doc.d), "error")) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}

char* props_answer(const zk_script_target& t, const zk_script_table_props& p) {
  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val* props = nullptr;
  // Same members as a script's answer, but "sql" is null and "props" is filled. The counts are
  // held as text, so they go out as JSON strings.
  if (!add_common(d, root, kPropsTitle, nullptr, &props) ||
      !yyjson_mut_obj_add_strcpy(d, props, "schema", t.schema) ||
      !yyjson_mut_obj_add_strcpy(d, props, "name", t.obj) ||
      !yyjson_mut_obj_add_strcpy(d, props, "rows", p.rows) ||
      !yyjson_mut_obj_add_strcpy(d, props, "used_pages", p.used_pages) ||
      !yyjson_mut_obj_add_strcpy(d, props, "database", t.database) ||
      !yyjson_mut_obj_add_null(d, root, "error")) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}

}  // namespace

char* zk_impl_script_object(const char* conn_json, const char* database, const char* kind,
                            const char* schema, const char* obj, const char* action) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  zk_script_target t{};
  t.kind = kind;
  // Null and empty both mean the default schema. This is settled before quoting, so the catalogue
  // reads, the script and the title all use the same one.
  t.schema = schema && *schema ? schema : kDefaultSchema;
  t.obj = obj;
  t.action = action;
  // Checked before a session is opened, so an unknown action costs no connection.
  if (!known_action(action)) {
    zk_seterr("unknown action: %s", action);
    return zk_err_json();
  }
  t.database = zk_name_database(database, &conn);
  if (!t.database) return zk_err_json();

  zk_reset();
  zk_session_guard session(zk_open(&conn, t.database));
  if (!session.p) return zk_err_json();
  t.dbproc = session.p;
  if (quote_name(t.schema, t.quoted_schema, sizeof t.quoted_schema) != 0 ||
      quote_name(t.obj, t.quoted_obj, sizeof t.quoted_obj) != 0) {
    session.close();
    zk_seterr("invalid identifier");
    return zk_err_json();
  }
  // Neither text can be cut: each quoted name is at most its capacity less one, which leaves
  // exactly room for the dot and the NUL. For dbo and Prices[EUR] this gives [dbo].[Prices[EUR]]],
  // while the title keeps the plain dbo.Prices[EUR].
  zk_format_text(t.qualified, sizeof t.qualified, "%s.%s", t.quoted_schema, t.quoted_obj);
  zk_format_text(t.title, sizeof t.title, "%s - %s.%s", t.action, t.schema, t.obj);

  if (strcmp(action, "table_props") == 0) {
    zk_script_table_props props;
    const int rc = zk_script_table_properties(t, &props);
    if (rc != 0) {
      session.close();
      return zk_err_json();
    }
    char* answer = props_answer(t, props);
    session.close();
    return answer;
  }
  std::string sql;
  const int rc = make_script(t, &sql);
  // Closed before rc is looked at, so success and failure share one path. After this t.dbproc must
  // not be used; script_answer needs only the title and the finished text.
  session.close();
  return rc == 0 ? script_answer(t, sql) : zk_err_json();
}
