// The two streaming commands: a text streamed on a session of its own, or on a query
// window's session. Each returns one small answer when the stream has ended.
#include "stream/stream.h"
#include "commands.h"
#include "window/window.h"

namespace {

struct stream_holder {
  sx_stream s;
  stream_holder(zelk_core_sink sink, void* context) { sx_stream_init(&s, sink, context); }
  ~stream_holder() { sx_stream_free(&s); }
};

// The run's error for the answer (copied into `text`), or null.
const char* run_error(int rc, char* text, size_t cap) {
  if (rc == 0) return nullptr;
  const char* e = sx_err_msg();
  sx_copy_text(text, cap, e[0] ? e : "one or more batches failed");
  return text;
}

}  // namespace

char* sx_impl_query_stream(const char* conn_json, const char* database, const char* sql,
                           int timeout_s, zelk_core_sink sink, void* context) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  if (timeout_s > 0) conn.query_timeout_s = sx_clamp_timeout(timeout_s);
  const char* db = sx_pick_database(database, &conn);

  sx_reset();
  sx_session_guard session(sx_open(&conn, db));
  if (!session.p) return sx_err_json();
  const int64_t start = sx_now_ms();
  const int spid = dbspid(session.p);
  stream_holder h(sink, context);
  char error_text[SX_ERR_CAP];
  const char* error = run_error(sx_stream_script(session.p, sql, &h.s), error_text,
                                sizeof error_text);
  // As for the query command: the session ends here, and what the text left open is undone
  // with it, so the answer must say so. A call that was stopped or cancelled has failed
  // already.
  if (!h.s.stopped && !sx_cancel_requested()) {
    const int open = sx_roll_back_left_open(session.p);
    if (open > 0) {
      sx_format_text(error_text, sizeof error_text, kLeftOpenText, open);
      error = error_text;
    }
  }
  const int64_t end = sx_now_ms();
  session.close();

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d || !sx_stream_answer(doc.d, &h.s, spid, end - start, error) ||
      !yyjson_mut_obj_add_bool(doc.d, yyjson_mut_doc_get_root(doc.d), "encrypted",
                               sx_opened_encrypted())) {
    return sx_out_of_memory_json();
  }
  return sx_finish_doc(doc.release());
}

char* sx_impl_session_stream(const char* session, const char* sql, int timeout_s,
                             zelk_core_sink sink, void* context) {
  sx_reset();
  sx_window_hold hold(sx_window_take(session));
  sx_window* w = sx_window_start_call(&hold, timeout_s);
  if (!w) return sx_err_json();
  const int64_t start = sx_now_ms();
  stream_holder h(sink, context);
  char error_text[SX_ERR_CAP];
  const char* error = run_error(sx_stream_script(w->dbproc, sql, &h.s), error_text,
                                sizeof error_text);

  sx_window_after after;
  sx_window_after_run(w, &after, &error, error_text, sizeof error_text);
  const int64_t end = sx_now_ms();

  sx_doc_guard doc(sx_new_doc());
  const bool written = doc.d && sx_stream_answer(doc.d, &h.s, w->spid, end - start, error) &&
                       sx_window_answer_tail(doc.d, w, &after);
  sx_window_end_call(&hold, &after);
  if (!written) return sx_out_of_memory_json();
  return sx_finish_doc(doc.release());
}
