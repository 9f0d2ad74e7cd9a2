// Explorer nodes, and the emission of one node per row of a catalogue query.
#include "zelk_internal.h"

namespace {

enum { kCellCap = 1024, kIdCap = 1200 };

// The cell of 1-based column `col` as text: empty for NULL, for no column (0) and for a value
// that cannot be rendered.
void cell_text(DBPROCESS* dbproc, int col, char* buf, size_t size) {
  buf[0] = '\0';
  if (col <= 0) return;
  int is_null = 0;
  if (sx_cell(dbproc, col, buf, size, &is_null) != 0 || is_null) buf[0] = '\0';
}

// Ends a listing that fails: rows already appended go again, so a failed listing never
// passes part of its rows off as the whole list.
int fail(sx_tree_ctx* ctx, size_t nodes_before) {
  if (ctx->nodes && yyjson_mut_is_arr(ctx->nodes)) {
    const size_t now = yyjson_mut_arr_size(ctx->nodes);
    if (now > nodes_before) {
      yyjson_mut_arr_remove_range(ctx->nodes, nodes_before, now - nodes_before);
    }
  }
  return -1;
}

}  // namespace

yyjson_mut_val* node_new(sx_tree_ctx* ctx, const char* id, const char* kind, const char* label,
                         const char* sub) {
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
      yyjson_mut_obj_add_bool(doc, node, "has_children", true) &&
      (meta = yyjson_mut_obj(doc)) != nullptr && yyjson_mut_obj_add_val(doc, node, "meta", meta);
  // A node missing some of its members would reach the host as if it were whole.
  return ok ? node : nullptr;
}

int node_add(yyjson_mut_val* arr, yyjson_mut_val* node) {
  if (!arr || !node || !yyjson_mut_is_arr(arr)) return -1;
  return yyjson_mut_arr_append(arr, node) ? 0 : -1;
}

int emit_rows(sx_tree_ctx* ctx, const char* sql, const char* kind, const char* prefix,
              const char* label_col, const char* sub_col) {
  DBPROCESS* dbproc = ctx->session;
  const size_t before =
      ctx->nodes && yyjson_mut_is_arr(ctx->nodes) ? yyjson_mut_arr_size(ctx->nodes) : 0;
  // Only what goes wrong in this listing counts: a server error among its rows sets the flag.
  sx_cap()->failed = 0;
  if (sx_send(dbproc, sql) != 0) return -1;

  int r;
  while ((r = sx_next_result(dbproc)) > 0 && dbnumcols(dbproc) <= 0) {
  }
  if (r <= 0) {
    dbfreebuf(dbproc);
    return -1;  // no result with columns: the text is the server's, or none
  }
  const int label = sx_col_idx(dbproc, label_col);
  if (label == 0) {
    sx_skip_results(dbproc);
    dbfreebuf(dbproc);
    sx_seterr("query missing label column");
    return -1;
  }
  const int sub = sx_col_idx(dbproc, sub_col);

  char label_text[kCellCap], sub_text[kCellCap], id[kIdCap];
  int row = 0;
  while ((r = sx_next_row(dbproc)) > 0) {
    cell_text(dbproc, label, label_text, sizeof label_text);
    cell_text(dbproc, sub, sub_text, sizeof sub_text);
    sx_format_text(id, sizeof id, "%s/%d", prefix, row);
    if (node_add(ctx->nodes, node_new(ctx, id, kind, label_text, sub_text)) != 0) {
      ctx->incomplete = 1;
    }
    ++row;
  }
  // Later results are read off too: an error the server sends after the rows fails the list.
  if (r == 0) r = sx_skip_results(dbproc);
  dbfreebuf(dbproc);
  if (r < 0 || sx_cap()->failed) return fail(ctx, before);
  return 0;
}
