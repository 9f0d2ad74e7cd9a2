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
  // An identifier holds up to 128 UTF-16 code units: at most 384 bytes of UTF-8, twice that
  // with every quote doubled.
  kNameCap = 2 * SX_NAME_MAX_BYTES + 1,
  kStatementCap = 8192,
  kVersionCap = 512,
  kVersionShown = 120,
  kServerLabelCap = 768,
};

// True when sx_sql_escape refuses a byte of s (a control byte other than tab, LF and CR).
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
  if (sx_sql_escape(name, out, kNameCap) == 0) return 0;
  sx_seterr("%s", has_refused_byte(name) ? kInvalidNames : kNamesTooLong);
  return -1;
}

// "host:port (SQL Server <version> - user)", the version cut at a whole character. -1 when
// the session was lost on the way (dropped, timed out): the server is not there to label.
int server_label(DBPROCESS* dbproc, const sx_conn* conn, char* out, size_t size) {
  char version[kVersionCap];
  if (sx_scalar(dbproc, kVersionQuery, version, sizeof version) != 0) {
    if (DBDEAD(dbproc)) return -1;
    version[0] = '\0';
  }
  // The label stands in for a version the server would not give: that is no error of the call.
  sx_clear_error();
  if (!version[0]) sx_copy_text(version, sizeof version, "?");

  sx_text t;
  sx_text_init(&t, out, size);
  sx_text_printf(&t, "%s:%d (SQL Server ", conn->host, conn->port);
  sx_text_append(&t, version, sx_utf8_fit(version, strlen(version), kVersionShown));
  sx_text_printf(&t, " - %s)", conn->user);
  return 0;
}

}  // namespace

char* sx_impl_tree(const char* conn_json, const char* node_kind, const char* database,
                   const char* schema, const char* obj) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  sx_reset();
  sx_session_guard session(sx_open(&conn, sx_pick_database(database, &conn)));
  if (!session.p) return sx_err_json();

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
  sx_tree_ctx ctx{doc.d, yyjson_mut_obj_add_arr(doc.d, root, "nodes"), session.p, 0};
  if (!ctx.nodes) return sx_out_of_memory_json();

  // Names are checked before the kind, so every kind refuses them alike.
  char schema_text[kNameCap], obj_text[kNameCap];
  if (escape_name(schema, schema_text) != 0 || escape_name(obj, obj_text) != 0) {
    return sx_err_json();
  }

  bool ok = true;
  if (node_kind && strcmp(node_kind, "server") == 0) {
    char label[kServerLabelCap];
    if (server_label(session.p, &conn, label, sizeof label) != 0) {
      ok = false;
    } else if (node_add(ctx.nodes, node_new(&ctx, "server", "server", label, nullptr, true)) != 0) {
      ctx.incomplete = 1;
    }
  } else {
    const tree_kind* k = tree_find_kind(node_kind);
    if (!k) {
      sx_seterr("unknown node_kind: %s", node_kind ? node_kind : "");
      return sx_err_json();
    }
    if (strcmp(k->name, "columns") == 0 && !obj_text[0]) {
      sx_seterr("obj (table name) required");
      return sx_err_json();
    }
    char sql[kStatementCap];
    if (tree_build_statement(k, schema_text, obj_text, sql, sizeof sql) != 0) {
      sx_seterr("%s", kNamesTooLong);
      return sx_err_json();
    }
    ok = emit_rows(&ctx, sql, k) == 0;
  }
  session.close();

  const char* error = nullptr;
  if (!ok) {
    error = sx_err_msg();
    if (!error[0]) error = "query failed";
  }
  // Nodes the document had no room for must not vanish from a list that says ok.
  if (ctx.incomplete || !yyjson_mut_obj_add_bool(doc.d, root, "ok", ok) ||
      !sx_add_error(doc.d, root, error)) {
    return sx_out_of_memory_json();
  }
  return sx_finish_doc(doc.release());
}
