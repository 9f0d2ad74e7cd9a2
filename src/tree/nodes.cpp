// Explorer nodes, and the emission of one node per row of a catalogue query.
#include <cstring>

#include "tree/tree.h"

namespace {

enum { kCellCap = 1024, kIdCap = 1200 };

// The cell of 1-based column `col` as text: empty for NULL, for no column (0) and for a value
// that cannot be rendered.
void cell_text(DBPROCESS* dbproc, int col, char* buf, size_t size) {
  buf[0] = '\0';
  if (col <= 0) return;
  int is_null = 0;
  if (zk_cell(dbproc, col, buf, size, &is_null) != 0 || is_null) buf[0] = '\0';
}

// The columns of a listing's meta members and of its has_children, found once per result.
struct row_columns {
  int meta[zk_tree_meta_max];
  int children;
};

// The current row's meta members into the node's "meta". 0, -1 when the document is full,
// -2 when a name is longer than the cell buffer: it would arrive cut, naming another object.
int add_meta(zk_tree_ctx* ctx, yyjson_mut_val* node, const zk_tree_kind* k, const row_columns& cols,
             char* buf, size_t size) {
  DBPROCESS* dbproc = ctx->session;
  yyjson_mut_val* meta = yyjson_mut_obj_get(node, "meta");
  for (size_t i = 0; i < k->meta.size(); ++i) {
    const zk_tree_meta& m = k->meta[i];
    const int col = cols.meta[i];
    int is_null = 1;
    buf[0] = '\0';
    if (col > 0) {
      if (size_t(dbdatlen(dbproc, col)) >= size) return -2;
      if (zk_cell(dbproc, col, buf, size, &is_null) != 0) is_null = 1;
    }
    bool added;
    if (is_null) {
      added = yyjson_mut_obj_add_null(ctx->doc, meta, m.key);
    } else if (m.flag) {
      added = yyjson_mut_obj_add_bool(ctx->doc, meta, m.key, buf[0] && strcmp(buf, "0") != 0);
    } else {
      added = yyjson_mut_obj_add_strcpy(ctx->doc, meta, m.key, buf);
    }
    if (!added) return -1;
  }
  return 0;
}

bool row_has_children(DBPROCESS* dbproc, const zk_tree_kind* k, const row_columns& cols, char* buf,
                      size_t size) {
  if (k->children != zk_tree_children::per_row) return k->children == zk_tree_children::always;
  // A server that does not say gets the expander: one that opens onto nothing does less harm
  // than children that cannot be reached.
  if (cols.children <= 0) return true;
  int is_null = 0;
  if (zk_cell(dbproc, cols.children, buf, size, &is_null) != 0 || is_null) return true;
  return buf[0] && strcmp(buf, "0") != 0;
}

// Ends a listing that fails: rows already appended go again, so a failed listing never
// passes part of its rows off as the whole list.
int fail(zk_tree_ctx* ctx, size_t nodes_before) {
  if (ctx->nodes && yyjson_mut_is_arr(ctx->nodes)) {
    const size_t now = yyjson_mut_arr_size(ctx->nodes);
    if (now > nodes_before) {
      yyjson_mut_arr_remove_range(ctx->nodes, nodes_before, now - nodes_before);
    }
  }
  return -1;
}

}  // namespace

yyjson_mut_val* zk_tree_node_new(zk_tree_ctx* ctx, const char* id, const char* kind,
                                 const char* label, const char* sub, bool has_children) {
  yyjson_mut_doc* doc = ctx ? ctx->doc : nullptr;
  if (!doc) return nullptr;
  yyjson_mut_val* node = yyjson_mut_obj(doc);
  if (!node) return nullptr;
  yyjson_mut_val* meta = nullptr;
  const bool ok =
      yyjson_mut_obj_add_strcpy(doc, node, "id", id ? id : "") &&
      yyjson_mut_obj_add_strcpy(doc, node, "kind", kind ? kind : "") &&
      yyjson_mut_obj_add_strcpy(doc, node, "label", label ? label : "") &&
      (sub && sub[0] ? yyjson_mut_obj_add_strcpy(doc, node, "sub", sub)
                     : yyjson_mut_obj_add_null(doc, node, "sub")) &&
      yyjson_mut_obj_add_bool(doc, node, "has_children", has_children) &&
      (meta = yyjson_mut_obj(doc)) != nullptr && yyjson_mut_obj_add_val(doc, node, "meta", meta);
  // A node missing some of its members would reach the host as if it were whole.
  return ok ? node : nullptr;
}

int zk_tree_node_add(yyjson_mut_val* arr, yyjson_mut_val* node) {
  if (!arr || !node || !yyjson_mut_is_arr(arr)) return -1;
  return yyjson_mut_arr_append(arr, node) ? 0 : -1;
}

int zk_tree_emit_rows(zk_tree_ctx* ctx, const char* sql, const zk_tree_kind* k) {
  DBPROCESS* dbproc = ctx->session;
  const size_t before =
      ctx->nodes && yyjson_mut_is_arr(ctx->nodes) ? yyjson_mut_arr_size(ctx->nodes) : 0;
  // Only what goes wrong in this listing counts: a server error among its rows fails it.
  int r = zk_open_result(dbproc, sql, zk_fetch::strict);
  if (r <= 0) {
    if (r == 0) zk_close_result(dbproc, 0);
    return -1;  // no result with columns: the text is the server's, or none
  }
  const int label = zk_col_idx(dbproc, k->label_col);
  if (label == 0) {
    zk_close_result(dbproc, -1);
    zk_seterr("query missing label column");
    return -1;
  }
  const int sub = zk_col_idx(dbproc, k->sub_col);
  // A meta column the result lacks gives null: the member is there, in its place.
  row_columns cols{};
  for (size_t i = 0; i < k->meta.size(); ++i) {
    cols.meta[i] = zk_col_idx(dbproc, k->meta[i].column);
  }
  cols.children = zk_col_idx(dbproc, zk_tree_has_children_column);

  char label_text[kCellCap], sub_text[kCellCap], meta_text[kCellCap], id[kIdCap];
  int row = 0;
  bool too_long = false;
  while ((r = zk_next_row(dbproc)) > 0) {
    cell_text(dbproc, label, label_text, sizeof label_text);
    cell_text(dbproc, sub, sub_text, sizeof sub_text);
    zk_format_text(id, sizeof id, "%s/%d", k->prefix, row);
    const bool children = row_has_children(dbproc, k, cols, meta_text, sizeof meta_text);
    yyjson_mut_val* node = zk_tree_node_new(ctx, id, k->kind, label_text, sub_text, children);
    const int meta = node ? add_meta(ctx, node, k, cols, meta_text, sizeof meta_text) : -1;
    if (meta == -2) {
      zk_seterr("catalogue name longer than %d bytes", int(sizeof meta_text) - 1);
      too_long = true;
    } else if (meta != 0 || zk_tree_node_add(ctx->nodes, node) != 0) {
      ctx->incomplete = 1;
    }
    ++row;
  }
  // Later results are read off too: an error the server sends after the rows fails the list.
  r = zk_close_result(dbproc, r, zk_fetch::strict);
  if (r < 0 || too_long) return fail(ctx, before);
  return 0;
}
