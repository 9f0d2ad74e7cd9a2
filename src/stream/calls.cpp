// The two streaming commands: a text streamed on a session of its own, or on a query
// window's session. Each returns one small answer when the stream has ended.
#include "stream/stream.h"
#include "commands.h"
#include "window/window.h"

namespace {

struct stream_holder {
  zk_stream s;
  stream_holder(zelk_core_sink sink, void* context) { zk_stream_init(&s, sink, context); }
  ~stream_holder() { zk_stream_free(&s); }
};

// The run's error for the answer (copied into `text`), or null.
const char* run_error(int rc, char* text, size_t cap) {
  if (rc == 0) return nullptr;
  const char* e = zk_err_msg();
  zk_copy_text(text, cap, e[0] ? e : "one or more batches failed");
  return text;
}

}  // namespace

char* zk_impl_query_stream(const char* conn_json, const char* database, const char* sql,
                           int timeout_s, zelk_core_sink sink, void* context) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  if (timeout_s > 0) conn.query_timeout_s = zk_clamp_timeout(timeout_s);
  const char* db = zk_pick_database(database, &conn);

  zk_reset();
  zk_session_guard session(zk_open(&conn, db));
  if (!session.p) return zk_err_json();
  const int64_t start = zk_now_ms();
  const int spid = dbspid(session.p);
  stream_holder h(sink, context);
  char error_text[ZK_ERR_CAP];
  const char* error = run_error(zk_stream_script(session.p, sql, &h.s), error_text,
                                sizeof error_text);
  // As for the query command: the session ends here, and what the text left open is undone
  // with it, so the answer must say so. A call that was stopped or cancelled has failed
  // already.
  if (!h.s.stopped && !zk_cancel_requested()) {
    const int open = zk_query_roll_back_left_open(session.p);
    if (open > 0) {
      zk_format_text(error_text, sizeof error_text, zk_query_left_open_text, open);
      error = error_text;
    }
  }
  const int64_t end = zk_now_ms();
  session.close();

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d || !zk_stream_answer(doc.d, &h.s, spid, end - start, error) ||
      !yyjson_mut_obj_add_bool(doc.d, yyjson_mut_doc_get_root(doc.d), "encrypted",
                               zk_opened_encrypted())) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}

char* zk_impl_session_stream(const char* session, const char* sql, int timeout_s,
                             zelk_core_sink sink, void* context) {
  zk_reset();
  zk_window_hold hold(zk_window_take(session));
  zk_window* w = zk_window_start_call(&hold, timeout_s);
  if (!w) return zk_err_json();
  const int64_t start = zk_now_ms();
  stream_holder h(sink, context);
  char error_text[ZK_ERR_CAP];
  const char* error = run_error(zk_stream_script(w->dbproc, sql, &h.s), error_text,
                                sizeof error_text);

  zk_window_after after;
  zk_window_after_run(w, &after, &error, error_text, sizeof error_text);
  const int64_t end = zk_now_ms();

  zk_doc_guard doc(zk_new_doc());
  const bool written = doc.d && zk_stream_answer(doc.d, &h.s, w->spid, end - start, error) &&
                       zk_window_answer_tail(doc.d, w, &after);
  zk_window_end_call(&hold, &after);
  if (!written) return zk_out_of_memory_json();
  return zk_finish_doc(doc.release());
}
