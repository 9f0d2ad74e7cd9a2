// The tree command: one level of the object explorer, the server node or one catalogue listing.
#include "tree/tree.h"
#include "commands.h"

#include <cstring>

#include "tree/tree.h"

namespace {

constexpr char kVersionQuery[] = "SELECT @@version";
constexpr char kInvalidNames[] = "invalid identifier characters in schema/obj";
constexpr char kNamesTooLong[] = "schema/obj longer than an identifier can be";

enum {
  kStatementCap = 8192,
  kVersionCap = 512,
  kVersionShown = 120,
  kServerLabelCap = 768,
};

// True when zk_sql_escape refuses a byte of s (a control byte other than tab, LF and CR).
bool has_refused_byte(const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 32 && *p != '\t' && *p != '\n' && *p != '\r') return true;
  }
  return false;
}

// The inside of the name's N'...' literal; an absent name gives the empty text.
int escape_name(const char* name, char* out) {
  out[0] = '\0';
  if (!name || !name[0]) return 0;
  if (zk_sql_escape(name, out, ZK_NAME_LITERAL_CAP) == 0) return 0;
  zk_seterr("%s", has_refused_byte(name) ? kInvalidNames : kNamesTooLong);
  return -1;
}

// "host:port (SQL Server <version> - user)", the version cut at a whole character. -1 when
// the session was lost on the way (dropped, timed out): the server is not there to label.
int server_label(DBPROCESS* dbproc, const zk_conn* conn, char* out, size_t size) {
  char version[kVersionCap];
  if (zk_scalar(dbproc, kVersionQuery, version, sizeof version) != 0) {
    if (DBDEAD(dbproc)) return -1;
    version[0] = '\0';
  }
  // The label stands in for a version the server would not give: that is no error of the call.
  zk_clear_error();
  if (!version[0]) zk_copy_text(version, sizeof version, "?");

  zk_text t;
  zk_text_init(&t, out, size);
  zk_text_printf(&t, "%s:%d (SQL Server ", conn->host, conn->port);
  zk_text_append(&t, version, zk_utf8_fit(version, strlen(version), kVersionShown));
  zk_text_printf(&t, " - %s)", conn->user);
  return 0;
}

}  // namespace

char* zk_impl_tree(const char* conn_json, const char* node_kind, const char* database,
                   const char* schema, const char* obj) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  zk_reset();
  zk_session_guard session(zk_open(&conn, zk_pick_database(database, &conn)));
  if (!session.p) return zk_err_json();

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
  zk_tree_ctx ctx{doc.d, yyjson_mut_obj_add_arr(doc.d, root, "nodes"), session.p, 0};
  if (!ctx.nodes) return zk_out_of_memory_json();

  // Names are checked before the kind, so every kind refuses them alike.
  char schema_text[ZK_NAME_LITERAL_CAP], obj_text[ZK_NAME_LITERAL_CAP];
  if (escape_name(schema, schema_text) != 0 || escape_name(obj, obj_text) != 0) {
    return zk_err_json();
  }

  bool ok = true;
  if (node_kind && strcmp(node_kind, "server") == 0) {
    char label[kServerLabelCap];
    if (server_label(session.p, &conn, label, sizeof label) != 0) {
      ok = false;
    } else if (zk_tree_node_add(ctx.nodes, zk_tree_node_new(&ctx, "server", "server", label,
                                                            nullptr, true)) != 0) {
      ctx.incomplete = 1;
    }
  } else {
    const zk_tree_kind* k = zk_tree_find_kind(node_kind);
    if (!k) {
      zk_seterr("unknown node_kind: %s", node_kind ? node_kind : "");
      return zk_err_json();
    }
    if (strcmp(k->name, "columns") == 0 && !obj_text[0]) {
      zk_seterr("obj (table name) required");
      return zk_err_json();
    }
    char sql[kStatementCap];
    if (zk_tree_build_statement(k, schema_text, obj_text, sql, sizeof sql) != 0) {
      zk_seterr("%s", kNamesTooLong);
      return zk_err_json();
    }
    ok = zk_tree_emit_rows(&ctx, sql, k) == 0;
  }
  session.close();

  const char* error = nullptr;
  if (!ok) {
    error = zk_err_msg();
    if (!error[0]) error = "query failed";
  }
  // Nodes the document had no room for must not vanish from a list that says ok.
  if (ctx.incomplete || !yyjson_mut_obj_add_bool(doc.d, root, "ok", ok) ||
      !zk_add_error(doc.d, root, error)) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
