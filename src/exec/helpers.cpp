// Statement helpers for the library's own statements: one value, an effect, or the rows of the
// first result as JSON. Each leaves the session without pending results, so the next statement
// on it can be sent.
#include "exec/exec.h"

#include <cstdlib>
#include <memory>

namespace {

int select_json(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                yyjson_mut_val* col_arr, yyjson_mut_val* rows, int* row_count,
                int* incomplete, zk_fetch fetch) {
  if (row_count) *row_count = 0;
  if (incomplete) *incomplete = 0;
  const int found = zk_open_result(dbproc, sql, fetch);
  if (found <= 0) return found < 0 ? -1 : zk_close_result(dbproc, -1);

  const int n = dbnumcols(dbproc);
  zk_malloc_ptr<zk_col> cols(static_cast<zk_col*>(calloc(size_t(n), sizeof(zk_col))));
  if (!cols) {
    zk_set_out_of_memory();
    return zk_close_result(dbproc, -1);
  }
  bool lost = false;
  // These helpers do not ask db-lib whether a column accepts NULL.
  zk_describe_cols(dbproc, cols.get(), n, false);
  for (int i = 1; i <= n; ++i) {
    const zk_col* c = &cols.get()[i - 1];
    if (doc && col_arr && yyjson_mut_is_arr(col_arr)) {
      yyjson_mut_val* o = yyjson_mut_arr_add_obj(doc, col_arr);
      if (!o || !yyjson_mut_obj_add_strcpy(doc, o, "name", c->name) ||
          !yyjson_mut_obj_add_strcpy(doc, o, "type", c->type) ||
          !yyjson_mut_obj_add_bool(doc, o, "nullable", true)) {
        lost = true;
      }
    }
  }

  zk_malloc_ptr<char> buf(static_cast<char*>(malloc(ZK_RENDER_CAP)));
  if (!buf) {
    zk_set_out_of_memory();
    return zk_close_result(dbproc, -1);
  }
  const int cap = max_rows > 0 ? max_rows : ZK_DEFAULT_ROW_CAP;
  const bool attach = doc && rows && yyjson_mut_is_arr(rows);
  int added = 0, r;
  while ((r = zk_next_row(dbproc)) > 0) {
    if (added == cap) {
      r = zk_skip_rows(dbproc);
      break;
    }
    yyjson_mut_val* row = attach ? yyjson_mut_arr(doc) : nullptr;
    if (zk_append_row(dbproc, doc, row, cols.get(), n, buf.get(), ZK_RENDER_CAP) != 0 ||
        (attach && (!row || !yyjson_mut_arr_append(rows, row)))) {
      lost = true;
    }
    ++added;
  }
  if (r < 0) return zk_close_result(dbproc, -1);
  if (lost) {
    if (incomplete) *incomplete = 1;
    zk_set_out_of_memory();
    return zk_close_result(dbproc, -1);
  }
  if (row_count) *row_count = added;
  return zk_close_result(dbproc, 0, fetch);
}

}  // namespace

int zk_scalar(DBPROCESS* dbproc, const char* sql, char* out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  const int found = zk_open_result(dbproc, sql);
  if (found <= 0) return found < 0 ? -1 : zk_close_result(dbproc, -1);
  const int r = zk_next_row(dbproc);
  if (r <= 0) return zk_close_result(dbproc, -1);
  int is_null = 0;
  if (zk_cell(dbproc, 1, out, size, &is_null) != 0 && out && size > 0) out[0] = '\0';
  return zk_close_result(dbproc, zk_skip_rows(dbproc) < 0 ? -1 : 0);
}

int zk_exec_simple(DBPROCESS* dbproc, const char* sql) {
  // db-lib's own answers decide: a statement that failed, a time-out it recovered from (20003,
  // severity 6, no failure flag) and a failed read all answer FAIL somewhere in the results.
  const zk_failure_scope scope;
  int rc = zk_send(dbproc, sql) == 0 ? 0 : -1;
  if (rc == 0) {
    RETCODE r;
    while (rc == 0 && (r = dbresults(dbproc)) != NO_MORE_RESULTS) {
      if (r == FAIL) {
        rc = -1;
        break;
      }
      STATUS st;
      while ((st = dbnextrow(dbproc)) != NO_MORE_ROWS) {
        if (st == FAIL) {
          rc = -1;
          break;
        }
      }
    }
    if (scope.failed()) rc = -1;
    if (DBDEAD(dbproc)) {
      if (!zk_err()[0]) zk_seterr("connection to the server is dead");
      dbfreebuf(dbproc);
      rc = -1;
    } else if (rc != 0) {
      // What the failure left unread (later statements, rows after a time-out) is dropped, so
      // the session takes its next statement: the ROLLBACK after a failed edit.
      dbcancel(dbproc);
      dbfreebuf(dbproc);
      if (!zk_err()[0]) zk_seterr("the statement failed");
    }
  }
  return rc;
}

int zk_select_to_json(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                      yyjson_mut_val* cols, yyjson_mut_val* rows, int* row_count,
                      int* incomplete) {
  return select_json(dbproc, sql, max_rows, doc, cols, rows, row_count, incomplete,
                     zk_fetch::lenient);
}

int zk_select_rows_only(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                        yyjson_mut_val* rows, int* row_count, zk_fetch fetch) {
  return select_json(dbproc, sql, max_rows, doc, nullptr, rows, row_count, nullptr, fetch);
}
