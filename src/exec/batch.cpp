// The walk over one batch's results, and the batch runner on it: every result that has columns
// becomes a result-set object {"columns","rows","truncated"}; results without columns only
// count affected rows.
#include "exec/exec.h"

#include <cstdlib>
#include <memory>

const char zk_rows_without_columns_text[] =
    "the server sent rows in a result without columns; db-lib closed the connection";

int zk_skip_columnless_rows(DBPROCESS* dbproc) {
  // Left unread such rows would put the session out of step (every later dbresults answers
  // "results pending"); db-lib cannot read them either: it closes the connection at the first
  // one without a word, so the reason is said here.
  if (zk_skip_rows(dbproc) == 0) return 0;
  if (DBDEAD(dbproc) && zk_cap()->last_dberr == 0) zk_seterr("%s", zk_rows_without_columns_text);
  return -1;
}

bool zk_value_cut(int code, DBINT len, const zk_value& v) {
  if (v.t == zk_value::tag::hex) return v.n < size_t(len);
  if (v.t != zk_value::tag::text) return false;
  if (zk_is_byte_type(code)) return v.n < 2 + 2 * size_t(len);
  return size_t(len) > ZK_RENDER_CAP - 1 && v.n <= ZK_RENDER_CAP - 1;
}

namespace {

int row_cap(int max_rows) {
  if (max_rows <= 0) return ZK_DEFAULT_ROW_CAP;
  return max_rows > ZK_MAX_ROW_CAP ? ZK_MAX_ROW_CAP : max_rows;
}

}  // namespace

void zk_write_row(DBPROCESS* dbproc, zk_json_out* out, const zk_col* cols, int n, char* buf,
                  bool comma, int64_t* cuts) {
  if (comma) zk_out_char(out, ',');
  zk_out_char(out, '[');
  for (int i = 1; i <= n; ++i) {
    if (i > 1) zk_out_char(out, ',');
    const BYTE* data = dbdata(dbproc, i);
    // A non-NULL value of a fixed width needs no second call for its length.
    const int fixed = cols[i - 1].plan.fixed_len;
    const DBINT len = data && fixed ? DBINT(fixed) : dbdatlen(dbproc, i);
    zk_value v;
    if (!data && len == 0) {
      v.t = zk_value::tag::null;
    } else {
      zk_cell_from_data(dbproc, &cols[i - 1].plan, data, len, buf, ZK_RENDER_CAP, &v);
    }
    zk_out_value(out, &v);
    if (len > DBINT((ZK_RENDER_CAP - 3) / 2) && zk_value_cut(cols[i - 1].type_code, len, v)) {
      ++cuts[i - 1];
    }
  }
  zk_out_char(out, ']');
}

namespace {

// Adds the current row's cut cells to cuts[0..n). Only a value too long for the rendering
// buffer can be cut, so only those are read again.
void count_cuts(DBPROCESS* dbproc, const zk_col* cols, int n, char* buf, int64_t* cuts) {
  for (int i = 1; i <= n; ++i) {
    const DBINT len = dbdatlen(dbproc, i);
    if (len <= DBINT((ZK_RENDER_CAP - 3) / 2)) continue;
    zk_value v;
    zk_cell_value(dbproc, i, &cols[i - 1].plan, buf, ZK_RENDER_CAP, &v);
    if (zk_value_cut(cols[i - 1].type_code, len, v)) ++cuts[i - 1];
  }
}

// "values_cut": [{"column","name","count"}] for each column with cut values; nothing when none
// was cut. False when the document had no room.
bool add_cuts(yyjson_mut_doc* doc, yyjson_mut_val* set, const zk_col* cols, int n,
              const int64_t* cuts) {
  yyjson_mut_val* arr = nullptr;
  for (int i = 0; i < n; ++i) {
    if (cuts[i] == 0) continue;
    if (!arr && !(arr = yyjson_mut_obj_add_arr(doc, set, "values_cut"))) return false;
    yyjson_mut_val* c = yyjson_mut_arr_add_obj(doc, arr);
    if (!c || !yyjson_mut_obj_add_int(doc, c, "column", i + 1) ||
        !yyjson_mut_obj_add_strcpy(doc, c, "name", cols[i].name) ||
        !yyjson_mut_obj_add_int(doc, c, "count", cuts[i])) {
      return false;
    }
  }
  return true;
}

// One result set. Returns 0, or -1 when the connection died (the rows read so far are kept)
// or memory ran out. *lost is set when the document had no room for some value.
int read_result_set(DBPROCESS* dbproc, int n, int cap, zk_batch* b, bool* lost) {
  zk_malloc_ptr<zk_col> cols(static_cast<zk_col*>(calloc(size_t(n), sizeof(zk_col))));
  if (!cols) {
    zk_set_out_of_memory();
    return -1;
  }
  zk_describe_cols(dbproc, cols.get(), n, true);

  yyjson_mut_doc* doc = b->doc;
  // Rows as text, straight into the answer's buffer: the document then holds only a marker.
  zk_json_out* out = doc && b->rows_out && !zk_reference_cells() ? b->rows_out : nullptr;
  yyjson_mut_val* set = doc ? yyjson_mut_obj(doc) : nullptr;
  yyjson_mut_val* columns = doc ? yyjson_mut_arr(doc) : nullptr;
  yyjson_mut_val* rows = !doc ? nullptr
                         : out ? yyjson_mut_rawn(doc, zk_rows_marker, sizeof zk_rows_marker - 1)
                               : yyjson_mut_arr(doc);
  if (doc && (!set || !columns || !rows)) *lost = true;
  if (columns) {
    for (int i = 0; i < n; ++i) {
      yyjson_mut_val* c = yyjson_mut_arr_add_obj(doc, columns);
      if (!c || !yyjson_mut_obj_add_strcpy(doc, c, "name", cols.get()[i].name) ||
          !yyjson_mut_obj_add_strcpy(doc, c, "type", cols.get()[i].type) ||
          !yyjson_mut_obj_add_bool(doc, c, "nullable", cols.get()[i].nullable != 0)) {
        *lost = true;
      }
    }
  }

  zk_malloc_ptr<char> buf(static_cast<char*>(malloc(ZK_RENDER_CAP)));
  zk_malloc_ptr<int64_t> cuts(static_cast<int64_t*>(calloc(size_t(n), sizeof(int64_t))));
  if (!buf || !cuts) {
    zk_set_out_of_memory();
    return -1;
  }
  int kept = 0, rc = 0;
  bool truncated = false;
  if (out) zk_out_char(out, '[');
  zk_row_walk walk{};
  for (;;) {
    const int r = zk_walk_row(dbproc, &walk);
    if (r == 0) break;
    if (r < 0) {
      // The server never said the result was complete.
      truncated = true;
      rc = -1;
      break;
    }
    if (kept == cap) {
      truncated = true;
      if (zk_skip_rows(dbproc) < 0) rc = -1;
      break;
    }
    if (out) {
      zk_write_row(dbproc, out, cols.get(), n, buf.get(), kept > 0, cuts.get());
    } else {
      yyjson_mut_val* row = rows ? yyjson_mut_arr(doc) : nullptr;
      if (zk_append_row(dbproc, doc, row, cols.get(), n, buf.get(), ZK_RENDER_CAP) != 0 ||
          (rows && (!row || !yyjson_mut_arr_append(rows, row)))) {
        *lost = true;
      }
      count_cuts(dbproc, cols.get(), n, buf.get(), cuts.get());
    }
    ++kept;
  }
  b->rows_total += kept;
  if (out) {
    zk_out_char(out, ']');
    zk_out_end_segment(out);
    if (out->oom) *lost = true;
  }

  if (set) {
    if (!yyjson_mut_obj_add_val(doc, set, "columns", columns) ||
        !yyjson_mut_obj_add_val(doc, set, "rows", rows) ||
        !yyjson_mut_obj_add_bool(doc, set, "truncated", truncated) ||
        !add_cuts(doc, set, cols.get(), n, cuts.get()) ||
        !b->results || !yyjson_mut_arr_append(b->results, set)) {
      *lost = true;
    }
  }
  return rc;
}

}  // namespace

void zk_batch_init(zk_batch* b, yyjson_mut_doc* doc) {
  b->doc = doc;
  b->rows_total = 0;
  b->rows_affected = 0;
  b->incomplete = 0;
  b->rows_out = nullptr;
  b->results = doc ? yyjson_mut_arr(doc) : nullptr;
  b->row_counts = doc ? yyjson_mut_arr(doc) : nullptr;
}

int zk_walk_batch(DBPROCESS* dbproc, const char* sql, const zk_batch_visitor* v, bool* sent,
                  int64_t* rows_affected) {
  *sent = false;
  // Any error above severity 10, from whichever statement, fails the batch; the statements
  // after it ran all the same and their results are walked too.
  const int errors_before = zk_cap()->server_errors;
  const int first = zk_send_keep(dbproc, sql);
  if (first < 0) return -1;
  *sent = true;
  int rc = first > 0 ? -1 : 0;
  for (;;) {
    if (v->before_result && !v->before_result(v->context)) {
      rc = -1;
      break;
    }
    const int r = zk_next_result(dbproc);
    if (r == 0) break;
    if (r < 0) {
      rc = -1;
      break;
    }
    const int n = dbnumcols(dbproc);
    if (n <= 0) {
      // A result without columns may still carry rows.
      if (zk_skip_columnless_rows(dbproc) != 0) {
        rc = -1;
        if (DBDEAD(dbproc)) break;
      }
      const DBINT count = dbcount(dbproc);
      if (count > 0) *rows_affected += count;
      // -1: the statement reported no count (SET, DECLARE ...), which is not a count of 0.
      if (count >= 0 && v->count) v->count(count, v->context);
      continue;
    }
    if (v->result(dbproc, n, v->context) != 0) {
      rc = -1;
      // Out of memory, or a row that could not be fetched, on a live session: read the rest
      // so the next batch starts in step (unless the visitor stopped the answer itself).
      const bool stopped = v->stopped && v->stopped(v->context);
      if (!stopped && !DBDEAD(dbproc)) zk_skip_results(dbproc);
      break;
    }
  }
  dbfreebuf(dbproc);
  if (zk_cap()->server_errors != errors_before) rc = -1;
  return rc;
}

namespace {

struct batch_run {
  zk_batch* b;
  int cap;
  bool lost;
};

int run_result(DBPROCESS* dbproc, int ncols, void* context) {
  batch_run* run = static_cast<batch_run*>(context);
  return read_result_set(dbproc, ncols, run->cap, run->b, &run->lost);
}

void run_count(DBINT count, void* context) {
  batch_run* run = static_cast<batch_run*>(context);
  zk_batch* b = run->b;
  if (b->doc && !yyjson_mut_arr_add_sint(b->doc, b->row_counts, count)) run->lost = true;
}

}  // namespace

int zk_run_batch(DBPROCESS* dbproc, const char* sql, int max_rows, zk_batch* b) {
  batch_run run{b, row_cap(max_rows), b->doc && !b->results};
  const zk_batch_visitor visitor{&run, nullptr, run_result, run_count, nullptr};
  bool sent = false;
  int rc = zk_walk_batch(dbproc, sql, &visitor, &sent, &b->rows_affected);
  if (!sent) return -1;
  if (run.lost) {
    // Rows left out of the answer must not pass for the whole result.
    b->incomplete = 1;
    zk_set_out_of_memory();
    rc = -1;
  }
  return rc;
}
