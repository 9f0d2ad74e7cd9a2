// The object explorer: its nodes, its table of listings (src/tree/kinds.cpp) and the emission of
// their rows.
#pragma once

#include <span>

#include "exec/exec.h"

// One listing of explorer nodes per call (src/tree/nodes.cpp).

struct zk_tree_ctx {
  yyjson_mut_doc* doc;    // the answer; every node and copied text lives in it
  yyjson_mut_val* nodes;  // the answer's "nodes" array
  DBPROCESS* session;
  int incomplete;         // 1 when the document had no room for some node (the listing fails)
};

// A node {"id","kind","label","sub","has_children","meta":{}} in ctx->doc, texts copied; a
// null or empty sub gives "sub": null. Null when the document is full.
yyjson_mut_val* zk_tree_node_new(zk_tree_ctx* ctx, const char* id, const char* kind,
                                 const char* label, const char* sub, bool has_children);
// Appends node to arr: 0, or -1 (nothing appended) when either is absent or arr is no array.
int zk_tree_node_add(yyjson_mut_val* arr, yyjson_mut_val* node);

// One member of a node's "meta": the value of result column `column`, as text or as a flag.
struct zk_tree_meta {
  const char* key;
  const char* column;
  bool flag;  // true: a boolean, true for any text but "" and "0" ("1", "PK")
};

// Whether the nodes of a listing have a listing under them.
enum class zk_tree_children {
  none,     // leaves
  always,   // every node (a database, a table)
  per_row,  // the row's "has_children" column says (a procedure without parameters has none)
};

// The most meta members a listing has (the columns').
inline constexpr size_t zk_tree_meta_max = 8;

struct zk_tree_kind {
  const char* name;       // the node_kind that asks for the listing
  const char* kind;       // "kind" of every node
  const char* prefix;     // id prefix
  const char* label_col;  // result column of "label"
  const char* sub_col;    // result column of "sub"
  const char* sql;        // the catalogue statement; "%s" takes an escaped name
  int names;              // 0, or 2 (schema, obj) or 4 (schema, obj, schema, obj)
  std::span<const zk_tree_meta> meta;  // "meta" of every node, keys in this order
  zk_tree_children children;
};

// The result column that answers zk_tree_children::per_row.
inline constexpr char zk_tree_has_children_column[] = "has_children";

// The listing named exactly (case-sensitive) node_kind, or null.
const zk_tree_kind* zk_tree_find_kind(const char* node_kind);

// k's statement with the escaped names in place: 0, or -1 when it would not fit `size`.
int zk_tree_build_statement(const zk_tree_kind* k, const char* schema, const char* obj, char* out,
                            size_t size);

// Runs sql on ctx->session and appends one node of listing k per row of its first result with
// columns, ids "<prefix>/<row>", "meta" and "has_children" read from the row: 0, or -1 with
// the nodes array as it was before the call.
int zk_tree_emit_rows(zk_tree_ctx* ctx, const char* sql, const zk_tree_kind* k);
