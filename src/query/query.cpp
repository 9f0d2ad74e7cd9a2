// The query command: runs the user's SQL text batch by batch on one session and hands every
// batch the server messages captured while it ran.
#include "zelk_internal.h"

#include <cstdlib>

namespace {

// Appends the record's messages from *index on to a "messages" array of `target` (consumed
// even when there is no target) and moves *index past them. Each message's "script_line" is its
// line in the whole text, counted from `start_line`, the batch's first line (0 for the root's
// messages, which have none). False when the document is full.
bool add_messages(yyjson_mut_doc* doc, yyjson_mut_val* target, const sx_capture* cap,
                  int* index, int start_line) {
  const int from = *index;
  *index = cap->msg_count;
  if (!target) return true;
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return false;
  for (int i = from; i < cap->msg_count; ++i) {
    const sx_msg* m = &cap->msgs[i];
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(doc, arr);
    if (!o || !yyjson_mut_obj_add_strcpy(doc, o, "type", m->type) ||
        !yyjson_mut_obj_add_sint(doc, o, "rows_affected", m->rows_affected) ||
        !yyjson_mut_obj_add_sint(doc, o, "line", m->line) ||
        !yyjson_mut_obj_add_sint(doc, o, "number", m->number) ||
        !yyjson_mut_obj_add_sint(doc, o, "severity", m->severity) ||
        !yyjson_mut_obj_add_sint(doc, o, "state", m->state) ||
        !yyjson_mut_obj_add_strcpy(doc, o, "text", m->text) ||
        !(start_line > 0 && m->line > 0
              ? yyjson_mut_obj_add_sint(doc, o, "script_line", int64_t(start_line) + m->line - 1)
              : yyjson_mut_obj_add_null(doc, o, "script_line"))) {
      return false;
    }
  }
  return yyjson_mut_obj_add_val(doc, target, "messages", arr);
}

}  // namespace

char* sx_impl_query(const char* conn_json, const char* database, const char* sql, int max_rows,
                    int timeout_s) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  if (timeout_s > 0) conn.timeout_s = sx_clamp_timeout(timeout_s);
  const char* db = sx_pick_database(database, &conn);

  sx_reset();
  sx_session_guard session(sx_open(&conn, db));
  if (!session.p) return sx_err_json();
  const int64_t start = sx_now_ms();
  const int spid = dbspid(session.p);

  sx_batch_list_guard batches;
  if (sx_split_go(sql, &batches.list) != 0) {
    session.close();
    sx_seterr("batch split failed");
    return sx_err_json();
  }
  if (batches.list.count == 0) {
    sx_batch_list_free(&batches.list);
    char* whole = sx_strdup(sql);
    char** items = static_cast<char**>(malloc(sizeof(char*)));
    if (!whole || !items) {
      free(whole);
      free(items);
      session.close();
      sx_seterr("out of memory");
      return sx_err_json();
    }
    items[0] = whole;
    batches.list.items = items;
    batches.list.count = 1;
  }

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
  yyjson_mut_val* out = yyjson_mut_obj_add_arr(doc.d, root, "batches");
  bool full = !out;
  bool failed = false;
  int index = 0;
  int64_t dropped_before = 0;  // messages the record had no room for before this batch
  int not_run = 0;
  // Every result set's rows go straight into the answer's text.
  struct rows_guard {
    sx_json_out o;
    rows_guard() { sx_out_init(&o); }
    ~rows_guard() { sx_out_free(&o); }
  } rows;
  for (int i = 0; i < batches.list.count; ++i) {
    // Cancelled between batches: no later batch is sent.
    if (sx_cancel_requested()) {
      sx_seterr("%s", kCancelledText);
      failed = true;
      not_run = batches.list.count - i;
      break;
    }
    sx_batch b;
    sx_batch_init(&b, doc.d);
    b.rows_out = &rows.o;
    const bool batch_failed = sx_run_batch(session.p, batches.list.items[i], max_rows, &b) != 0;
    const bool cancelled = batch_failed && sx_cancel_requested();
    // A session lost in this batch (time-out, drop, reset, a token db-lib could not read)
    // runs nothing more.
    const bool lost = batch_failed && !cancelled && DBDEAD(session.p);
    if (batch_failed) failed = true;
    if (b.incomplete) full = true;
    // The interrupted batch shows why it stopped, as a failed batch shows its errors.
    if (cancelled) sx_add_msg("error", 0, 0, 0, 0, 0, kCancelledText);
    if (lost) sx_add_msg("error", 0, 0, 0, 0, 0, sx_err());
    const int start_line = batches.list.first_lines ? batches.list.first_lines[i] : 1;
    const int64_t dropped = sx_cap()->msgs_dropped - dropped_before;
    dropped_before = sx_cap()->msgs_dropped;
    yyjson_mut_val* bo = yyjson_mut_obj(doc.d);
    if (!bo || !yyjson_mut_obj_add_int(doc.d, bo, "batch", i + 1) ||
        !yyjson_mut_obj_add_val(doc.d, bo, "results", b.results) ||
        !add_messages(doc.d, bo, sx_cap(), &index, start_line) ||
        !yyjson_mut_obj_add_int(doc.d, bo, "rows_affected", b.rows_affected) ||
        !yyjson_mut_obj_add_int(doc.d, bo, "start_line", start_line) ||
        (dropped > 0 && !yyjson_mut_obj_add_int(doc.d, bo, "messages_dropped", dropped)) ||
        !yyjson_mut_arr_append(out, bo)) {
      full = true;
    }
    if (cancelled) sx_seterr("%s", kCancelledText);
    if (cancelled || lost) {
      not_run = batches.list.count - i - 1;
      break;
    }
  }
  const int64_t end = sx_now_ms();
  session.close();

  if (index == 0 && !add_messages(doc.d, root, sx_cap(), &index, 0)) full = true;
  const char* error = nullptr;
  if (failed) {
    error = sx_err_msg();
    if (!error[0]) error = "one or more batches failed";
  }
  if (full || !yyjson_mut_obj_add_bool(doc.d, root, "ok", !failed) ||
      !yyjson_mut_obj_add_int(doc.d, root, "spid", spid) ||
      !yyjson_mut_obj_add_int(doc.d, root, "elapsed_ms", end - start) ||
      !(error ? yyjson_mut_obj_add_strcpy(doc.d, root, "error", error)
              : yyjson_mut_obj_add_null(doc.d, root, "error")) ||
      (not_run > 0 && !yyjson_mut_obj_add_int(doc.d, root, "batches_not_run", not_run))) {
    sx_seterr("out of memory");
    return sx_err_json();
  }
  return sx_finish_spliced(doc.release(), &rows.o);
}
