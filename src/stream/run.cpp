// A text streamed batch by batch: every result's columns, its rows page by page, its end, and
// the messages db-lib hands over between them, each as soon as it is read.
#include "stream/stream.h"

#include <cstdlib>
#include <cstring>

namespace {

void put(sx_json_out* o, const char* s) { sx_out_raw(o, s, strlen(s)); }

void put_int(sx_json_out* o, int64_t v) {
  char text[24];
  const int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  sx_out_raw(o, text, size_t(n));
}

void put_text(sx_json_out* o, const char* s) { sx_out_str(o, s, strlen(s)); }

// `{"event":"NAME","batch":B` (and `,"result":R` when R > 0): the start of every event but
// the messages.
void open_event(sx_stream* s, const char* name, int result) {
  put(&s->out, "{\"event\":\"");
  put(&s->out, name);
  put(&s->out, "\",\"batch\":");
  put_int(&s->out, s->batch);
  if (result > 0) {
    put(&s->out, ",\"result\":");
    put_int(&s->out, result);
  }
}

// Ends the call's work on the server once the sink stopped it: what the server still sends is
// discarded after the attention.
void stop_server(DBPROCESS* dbproc) {
  if (!DBDEAD(dbproc)) dbcancel(dbproc);
}

// One result with columns. Returns 0, -1 when the walk must end (the session died, a row could
// not be read, the sink stopped, an event could not be written).
int stream_result(DBPROCESS* dbproc, sx_stream* s, int result, int n, char* buf) {
  sx_malloc_ptr<sx_col> cols(static_cast<sx_col*>(calloc(size_t(n), sizeof(sx_col))));
  if (!cols) {
    sx_set_out_of_memory();
    return -1;
  }
  sx_describe_cols(dbproc, cols.get(), n, true);
  if (!sx_stream_messages(s)) return -1;
  open_event(s, "columns", result);
  put(&s->out, ",\"columns\":[");
  for (int i = 0; i < n; ++i) {
    const sx_col* c = &cols.get()[i];
    put(&s->out, i ? ",{\"name\":" : "{\"name\":");
    put_text(&s->out, c->name);
    put(&s->out, ",\"type\":");
    put_text(&s->out, c->type);
    put(&s->out, c->nullable ? ",\"nullable\":true}" : ",\"nullable\":false}");
  }
  put(&s->out, "]}");
  if (!sx_stream_emit(s)) return -1;

  // Values cut to fit, per column: the result's end names them.
  sx_malloc_ptr<int64_t> cuts(static_cast<int64_t*>(calloc(size_t(n), sizeof(int64_t))));
  if (!cuts) {
    sx_set_out_of_memory();
    return -1;
  }
  const sx_capture* cap = sx_cap();
  int64_t count = 0;
  bool truncated = false;
  int rc = 0;
  sx_row_walk walk{};
  for (;;) {
    const int r = sx_walk_row(dbproc, &walk);
    if (r == 0) break;
    if (r < 0) {
      truncated = true;  // the server never said the result was complete
      rc = -1;
      break;
    }
    // A message read with this row belongs before it (the listener has normally sent it).
    if (s->stopped || (cap->msg_count != s->msg_index &&
                       (!sx_stream_flush_page(s) || !sx_stream_messages(s)))) {
      rc = -1;
      break;
    }
    const bool comma = s->page_open;
    if (!s->page_open) {
      open_event(s, "rows", result);
      put(&s->out, ",\"rows\":[");
      s->page_open = true;
    }
    sx_write_row(dbproc, &s->out, cols.get(), n, buf, comma, cuts.get());
    ++count;
    ++s->page_rows;
    const int limit = count <= SX_STREAM_FIRST_PAGE_ROWS ? SX_STREAM_FIRST_PAGE_ROWS
                                                          : SX_STREAM_PAGE_ROWS;
    if ((s->page_rows >= limit || s->out.len >= SX_STREAM_PAGE_BYTES) &&
        !sx_stream_flush_page(s)) {
      rc = -1;
      break;
    }
  }
  s->rows += count;
  if (s->stopped || s->failed) return -1;
  if (!sx_stream_flush_page(s) || !sx_stream_messages(s)) return -1;
  open_event(s, "result_end", result);
  put(&s->out, ",\"rows\":");
  put_int(&s->out, count);
  put(&s->out, truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  bool any_cut = false;
  for (int i = 0; i < n; ++i) {
    if (cuts.get()[i] == 0) continue;
    put(&s->out, any_cut ? ",{\"column\":" : ",\"values_cut\":[{\"column\":");
    any_cut = true;
    put_int(&s->out, i + 1);
    put(&s->out, ",\"name\":");
    put_text(&s->out, cols.get()[i].name);
    put(&s->out, ",\"count\":");
    put_int(&s->out, cuts.get()[i]);
    sx_out_char(&s->out, '}');
  }
  put(&s->out, any_cut ? "]}" : "}");
  if (!sx_stream_emit(s)) return -1;
  return rc;
}

// One batch's walk: the stream it writes to, the number of its last result and the counts.
struct stream_walk {
  sx_stream* s;
  char* buf;
  int result;
  sx_json_out* counts;
};

bool walk_messages(void* context) {
  return sx_stream_messages(static_cast<stream_walk*>(context)->s);
}

int walk_result(DBPROCESS* dbproc, int ncols, void* context) {
  stream_walk* w = static_cast<stream_walk*>(context);
  return stream_result(dbproc, w->s, ++w->result, ncols, w->buf);
}

void walk_count(DBINT count, void* context) {
  sx_json_out* counts = static_cast<stream_walk*>(context)->counts;
  if (counts->len) sx_out_char(counts, ',');
  put_int(counts, count);
}

bool walk_stopped(void* context) { return static_cast<stream_walk*>(context)->s->stopped; }

// One batch between its "batch" and "batch_end" events: 0, or -1 when it failed.
int stream_batch(DBPROCESS* dbproc, const char* sql, sx_stream* s, char* buf) {
  int64_t rows_affected = 0;
  // Each count a statement without columns reported, 0 included, as the query answer lists
  // them: "1,0,3" until the batch's end.
  sx_json_out_guard counts;
  stream_walk walk{s, buf, 0, &counts.o};
  // Messages go out before each result, as they came.
  const sx_batch_visitor visitor{&walk, walk_messages, walk_result, walk_count, walk_stopped};
  bool sent = false;
  int rc = sx_walk_batch(dbproc, sql, &visitor, &sent, &rows_affected);
  if (sent) ++s->batches;
  if (s->stopped) {
    stop_server(dbproc);
    return -1;
  }
  if (s->failed) return -1;
  const bool cancelled = rc != 0 && sx_cancel_requested();
  if (cancelled) sx_add_msg("error", 0, 0, 0, 0, 0, kCancelledText);
  if (!sx_stream_messages(s)) {
    if (s->stopped) stop_server(dbproc);
    return -1;
  }
  const char* error = nullptr;
  if (rc != 0) {
    if (cancelled) sx_seterr("%s", kCancelledText);
    error = sx_err_msg();
    if (!error[0]) error = "the batch failed";
  }
  open_event(s, "batch_end", 0);
  put(&s->out, rc == 0 ? ",\"ok\":true,\"rows_affected\":" : ",\"ok\":false,\"rows_affected\":");
  put_int(&s->out, rows_affected);
  put(&s->out, ",\"row_counts\":[");
  if (counts.o.len) sx_out_raw(&s->out, counts.o.buf, counts.o.len);
  if (counts.o.oom) s->out.oom = 1;
  put(&s->out, "],\"error\":");
  if (error) put_text(&s->out, error);
  else put(&s->out, "null");
  sx_out_char(&s->out, '}');
  if (!sx_stream_emit(s)) return -1;
  return rc;
}

}  // namespace

int sx_stream_script(DBPROCESS* dbproc, const char* sql, sx_stream* s) {
  sx_batch_list_guard batches;
  if (sx_split_script(sql, &batches.list) != 0) return -1;
  sx_malloc_ptr<char> buf(static_cast<char*>(malloc(SX_RENDER_CAP)));
  if (!buf) {
    sx_set_out_of_memory();
    return -1;
  }
  sx_stream_listening listening(s);
  const sx_batch_list& list = batches.list;
  int rc = 0;
  for (int i = 0; i < list.count; ++i) {
    // "GO n": each run is a batch of its own, numbered on.
    const int counted = list.repeats ? list.repeats[i] : 0;
    for (int repeat = 1; repeat <= (counted > 0 ? counted : 1); ++repeat) {
      // Cancelled between batches: no later batch is sent.
      if (sx_cancel_requested()) {
        sx_seterr("%s", kCancelledText);
        return -1;
      }
      ++s->batch;
      s->start_line = list.first_lines ? list.first_lines[i] : 1;
      open_event(s, "batch", 0);
      put(&s->out, ",\"start_line\":");
      put_int(&s->out, s->start_line);
      if (counted > 0) {
        put(&s->out, ",\"repeat\":");
        put_int(&s->out, repeat);
      }
      sx_out_char(&s->out, '}');
      if (!sx_stream_emit(s)) return -1;
      if (stream_batch(dbproc, list.items[i], s, buf.get()) != 0) {
        rc = -1;
        if (s->stopped || s->failed || sx_cancel_requested() || DBDEAD(dbproc)) return rc;
      }
    }
  }
  return rc;
}
