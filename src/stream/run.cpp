// A text streamed batch by batch: every result's columns, its rows page by page, its end, and
// the messages db-lib hands over between them, each as soon as it is read.
#include "stream/stream.h"

#include <cstdlib>
#include <cstring>

namespace {

// `{"event":"NAME","batch":B` (and `,"result":R` when R > 0): the start of every event but
// the messages.
void open_event(zk_stream* s, const char* name, int result) {
  zk_out_json(&s->out, "{\"event\":\"");
  zk_out_json(&s->out, name);
  zk_out_json(&s->out, "\",\"batch\":");
  zk_out_int(&s->out, s->batch);
  if (result > 0) {
    zk_out_json(&s->out, ",\"result\":");
    zk_out_int(&s->out, result);
  }
}

// Ends the call's work on the server once the sink stopped it: what the server still sends is
// discarded after the attention.
void stop_server(DBPROCESS* dbproc) {
  if (!DBDEAD(dbproc)) dbcancel(dbproc);
}

// One result with columns. Returns 0, -1 when the walk must end (the session died, a row could
// not be read, the sink stopped, an event could not be written).
int stream_result(DBPROCESS* dbproc, zk_stream* s, int result, int n, char* buf) {
  zk_malloc_ptr<zk_col> cols(static_cast<zk_col*>(calloc(size_t(n), sizeof(zk_col))));
  if (!cols) {
    zk_set_out_of_memory();
    return -1;
  }
  zk_describe_cols(dbproc, cols.get(), n, true);
  if (!zk_stream_messages(s)) return -1;
  open_event(s, "columns", result);
  zk_out_json(&s->out, ",\"columns\":[");
  for (int i = 0; i < n; ++i) {
    const zk_col* c = &cols.get()[i];
    zk_out_json(&s->out, i ? ",{\"name\":" : "{\"name\":");
    zk_out_text(&s->out, c->name);
    zk_out_json(&s->out, ",\"type\":");
    zk_out_text(&s->out, c->type);
    zk_out_json(&s->out, c->nullable ? ",\"nullable\":true}" : ",\"nullable\":false}");
  }
  zk_out_json(&s->out, "]}");
  if (!zk_stream_emit(s)) return -1;

  // Values cut to fit, per column: the result's end names them.
  zk_malloc_ptr<int64_t> cuts(static_cast<int64_t*>(calloc(size_t(n), sizeof(int64_t))));
  if (!cuts) {
    zk_set_out_of_memory();
    return -1;
  }
  const zk_capture* cap = zk_cap();
  int64_t count = 0;
  bool truncated = false;
  int rc = 0;
  zk_row_walk walk{};
  for (;;) {
    const int r = zk_walk_row(dbproc, &walk);
    if (r == 0) break;
    if (r < 0) {
      truncated = true;  // the server never said the result was complete
      rc = -1;
      break;
    }
    // A message read with this row belongs before it (the listener has normally sent it).
    if (s->stopped || (cap->msg_count != s->msg_index &&
                       (!zk_stream_flush_page(s) || !zk_stream_messages(s)))) {
      rc = -1;
      break;
    }
    const bool comma = s->page_open;
    if (!s->page_open) {
      open_event(s, "rows", result);
      zk_out_json(&s->out, ",\"rows\":[");
      s->page_open = true;
    }
    zk_write_row(dbproc, &s->out, cols.get(), n, buf, comma, cuts.get());
    ++count;
    ++s->page_rows;
    const int limit = count <= ZK_STREAM_FIRST_PAGE_ROWS ? ZK_STREAM_FIRST_PAGE_ROWS
                                                          : ZK_STREAM_PAGE_ROWS;
    if ((s->page_rows >= limit || s->out.len >= ZK_STREAM_PAGE_BYTES) &&
        !zk_stream_flush_page(s)) {
      rc = -1;
      break;
    }
  }
  s->rows += count;
  if (s->stopped || s->failed) return -1;
  if (!zk_stream_flush_page(s) || !zk_stream_messages(s)) return -1;
  open_event(s, "result_end", result);
  zk_out_json(&s->out, ",\"rows\":");
  zk_out_int(&s->out, count);
  zk_out_json(&s->out, truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  bool any_cut = false;
  for (int i = 0; i < n; ++i) {
    if (cuts.get()[i] == 0) continue;
    zk_out_json(&s->out, any_cut ? ",{\"column\":" : ",\"values_cut\":[{\"column\":");
    any_cut = true;
    zk_out_int(&s->out, i + 1);
    zk_out_json(&s->out, ",\"name\":");
    zk_out_text(&s->out, cols.get()[i].name);
    zk_out_json(&s->out, ",\"count\":");
    zk_out_int(&s->out, cuts.get()[i]);
    zk_out_char(&s->out, '}');
  }
  zk_out_json(&s->out, any_cut ? "]}" : "}");
  if (!zk_stream_emit(s)) return -1;
  return rc;
}

// One batch's walk: the stream it writes to, the number of its last result and the counts.
struct stream_walk {
  zk_stream* s;
  char* buf;
  int result;
  zk_json_out* counts;
};

bool walk_messages(void* context) {
  return zk_stream_messages(static_cast<stream_walk*>(context)->s);
}

int walk_result(DBPROCESS* dbproc, int ncols, void* context) {
  stream_walk* w = static_cast<stream_walk*>(context);
  return stream_result(dbproc, w->s, ++w->result, ncols, w->buf);
}

void walk_count(DBINT count, void* context) {
  zk_json_out* counts = static_cast<stream_walk*>(context)->counts;
  if (counts->len) zk_out_char(counts, ',');
  zk_out_int(counts, count);
}

bool walk_stopped(void* context) { return static_cast<stream_walk*>(context)->s->stopped; }

// One batch between its "batch" and "batch_end" events: 0, or -1 when it failed.
int stream_batch(DBPROCESS* dbproc, const char* sql, zk_stream* s, char* buf) {
  int64_t rows_affected = 0;
  // Each count a statement without columns reported, 0 included, as the query answer lists
  // them: "1,0,3" until the batch's end.
  zk_json_out_guard counts;
  stream_walk walk{s, buf, 0, &counts.o};
  // Messages go out before each result, as they came.
  const zk_batch_visitor visitor{&walk, walk_messages, walk_result, walk_count, walk_stopped};
  bool sent = false;
  int rc = zk_walk_batch(dbproc, sql, &visitor, &sent, &rows_affected);
  if (sent) ++s->batches;
  if (s->stopped) {
    stop_server(dbproc);
    return -1;
  }
  if (s->failed) return -1;
  const bool cancelled = rc != 0 && zk_cancel_requested();
  if (cancelled) zk_add_msg("error", 0, 0, 0, 0, 0, zk_cancelled_text);
  if (!zk_stream_messages(s)) {
    if (s->stopped) stop_server(dbproc);
    return -1;
  }
  const char* error = nullptr;
  if (rc != 0) {
    if (cancelled) zk_seterr("%s", zk_cancelled_text);
    error = zk_err_msg();
    if (!error[0]) error = "the batch failed";
  }
  open_event(s, "batch_end", 0);
  zk_out_json(&s->out, rc == 0 ? ",\"ok\":true,\"rows_affected\":" : ",\"ok\":false,\"rows_affected\":");
  zk_out_int(&s->out, rows_affected);
  zk_out_json(&s->out, ",\"row_counts\":[");
  if (counts.o.len) zk_out_raw(&s->out, counts.o.buf, counts.o.len);
  if (counts.o.oom) s->out.oom = 1;
  zk_out_json(&s->out, "],\"error\":");
  if (error) zk_out_text(&s->out, error);
  else zk_out_json(&s->out, "null");
  zk_out_char(&s->out, '}');
  if (!zk_stream_emit(s)) return -1;
  return rc;
}

}  // namespace

int zk_stream_script(DBPROCESS* dbproc, const char* sql, zk_stream* s) {
  zk_batch_list_guard batches;
  if (zk_query_split_script(sql, &batches.list) != 0) return -1;
  zk_malloc_ptr<char> buf(static_cast<char*>(malloc(ZK_RENDER_CAP)));
  if (!buf) {
    zk_set_out_of_memory();
    return -1;
  }
  zk_stream_listening listening(s);
  const zk_batch_list& list = batches.list;
  int rc = 0;
  for (int i = 0; i < list.count; ++i) {
    // "GO n": each run is a batch of its own, numbered on.
    const int counted = list.repeats ? list.repeats[i] : 0;
    for (int repeat = 1; repeat <= (counted > 0 ? counted : 1); ++repeat) {
      // Cancelled between batches: no later batch is sent.
      if (zk_cancel_requested()) {
        zk_seterr("%s", zk_cancelled_text);
        return -1;
      }
      ++s->batch;
      s->start_line = list.first_lines ? list.first_lines[i] : 1;
      open_event(s, "batch", 0);
      zk_out_json(&s->out, ",\"start_line\":");
      zk_out_int(&s->out, s->start_line);
      if (counted > 0) {
        zk_out_json(&s->out, ",\"repeat\":");
        zk_out_int(&s->out, repeat);
      }
      zk_out_char(&s->out, '}');
      if (!zk_stream_emit(s)) return -1;
      if (stream_batch(dbproc, list.items[i], s, buf.get()) != 0) {
        rc = -1;
        if (s->stopped || s->failed || zk_cancel_requested() || DBDEAD(dbproc)) return rc;
      }
    }
  }
  return rc;
}
