// The four session commands: open a query window's session, run SQL text on it, close it, and
// list the open ones. A session runs one call at a time; any thread may use it between calls.
// Nothing reconnects: a session the server dropped is forgotten, and its id answers
// "no such session" from then on, so a window never goes on without the state it had.
#include "window/window.h"
#include "commands.h"

namespace {

// No statement time-out on a kept session: a query window waits as long as its user does.
// db-lib takes no 0 for a session's own time-out, so "none" is a month; the interrupt check
// still runs every second, so a cancel needs no time-out.
constexpr int kNoTimeoutS = 30 * 24 * 3600;

}  // namespace

void sx_window_set_timeout(DBPROCESS* dbproc, int timeout_s) {
  sx_set_session_timeout(dbproc, timeout_s > 0 ? sx_clamp_timeout(timeout_s) : kNoTimeoutS);
}

char* sx_impl_session_open(const char* conn_json, const char* database) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  const char* db = sx_pick_database(database, &conn);

  sx_reset();
  if (sx_window_reserve() != 0) return sx_err_json();
  DBPROCESS* dbproc = sx_open(&conn, db);
  if (!dbproc) {
    sx_window_unreserve();
    return sx_err_json();
  }
  sx_cancel_install(dbproc);
  // The database as the server names it; the opening's own name when it cannot tell.
  char current[sizeof(sx_window::database)];
  int open = 0;
  if (sx_window_state(dbproc, &open, current, sizeof current) != 0) {
    sx_copy_text(current, sizeof current, db);
    open = 0;
    if (DBDEAD(dbproc)) {
      sx_close(dbproc);
      sx_window_unreserve();
      return sx_err_json();
    }
    sx_reset();
  }
  const bool encrypted = sx_opened_encrypted();
  sx_window* w = sx_window_add(dbproc, conn.host, conn.user, current, open);
  if (w) w->encrypted = encrypted;

  sx_doc_guard doc(sx_new_doc());
  yyjson_mut_val* root = doc.d ? yyjson_mut_doc_get_root(doc.d) : nullptr;
  if (!root || !yyjson_mut_obj_add_bool(doc.d, root, "ok", true) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "session", w->id) ||
      !yyjson_mut_obj_add_int(doc.d, root, "spid", w->spid) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "database", current) ||
      !yyjson_mut_obj_add_null(doc.d, root, "error") ||
      !yyjson_mut_obj_add_bool(doc.d, root, "encrypted", w->encrypted)) {
    // The host never learns the id: the session must not stay open behind its back.
    sx_window_drop(w);
    return sx_out_of_memory_json();
  }
  char* answer = sx_finish_doc(doc.release());
  if (!answer) sx_window_drop(w);
  return answer;
}

char* sx_impl_session_query(const char* session, const char* sql, int max_rows, int timeout_s) {
  sx_reset();
  sx_window_hold hold(sx_window_take(session));
  sx_window* w = sx_window_start_call(&hold, timeout_s);
  if (!w) return sx_err_json();
  const int64_t start = sx_now_ms();

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  sx_json_out_guard rows;
  sx_script_run run;
  if (sx_run_script(w->dbproc, sql, max_rows, doc.d, &rows.o, &run) != 0 &&
      !yyjson_mut_obj_get(yyjson_mut_doc_get_root(doc.d), "batches")) {
    return sx_err_json();
  }
  char error_text[SX_ERR_CAP];
  const char* error = sx_script_error(&run);
  if (error) {
    sx_copy_text(error_text, sizeof error_text, error);
    error = error_text;
  }
  sx_window_after after;
  sx_window_after_run(w, &after, &error, error_text, sizeof error_text);
  const int64_t end = sx_now_ms();

  const bool written = sx_close_query_answer(doc.d, &run, w->spid, end - start, error) &&
                       sx_window_answer_tail(doc.d, w, &after);
  sx_window_end_call(&hold, &after);
  if (!written) return sx_out_of_memory_json();
  return sx_finish_spliced(doc.release(), &rows.o);
}

void sx_window_after_run(const sx_window* w, sx_window_after* after, const char** error,
                         char* error_text, size_t cap) {
  sx_copy_text(after->database, sizeof after->database, w->database);
  after->open_transactions = w->open_transactions;
  after->lost = DBDEAD(w->dbproc);
  if (!after->lost && sx_window_state(w->dbproc, &after->open_transactions, after->database,
                                      sizeof after->database) != 0) {
    after->lost = DBDEAD(w->dbproc);
    if (after->lost && !*error && sx_err_msg()[0]) {
      sx_copy_text(error_text, cap, sx_err_msg());
      *error = error_text;
    }
  }
  if (after->lost && !*error) *error = "connection to the server is dead";
}

bool sx_window_answer_tail(yyjson_mut_doc* doc, const sx_window* w, const sx_window_after* after) {
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  return yyjson_mut_obj_add_strcpy(doc, root, "session", w->id) &&
         yyjson_mut_obj_add_strcpy(doc, root, "database", after->database) &&
         yyjson_mut_obj_add_int(doc, root, "open_transactions", after->open_transactions) &&
         (!after->lost || yyjson_mut_obj_add_bool(doc, root, "session_lost", true)) &&
         yyjson_mut_obj_add_bool(doc, root, "encrypted", w->encrypted);
}

sx_window* sx_window_start_call(sx_window_hold* hold, int timeout_s) {
  sx_window* w = hold->w;
  if (!w) return nullptr;
  sx_cancel_enter(w->id);
  sx_window_set_timeout(w->dbproc, timeout_s);
  return w;
}

void sx_window_end_call(sx_window_hold* hold, const sx_window_after* after) {
  if (after->lost) hold->drop();
  else hold->release(after->database, after->open_transactions);
}

char* sx_impl_session_close(const char* session) {
  sx_reset();
  sx_window_hold hold(sx_window_take(session));
  if (!hold.w) return sx_err_json();
  // The rollback waits no longer than any command's statement.
  sx_set_session_timeout(hold.w->dbproc, SX_DEFAULT_TIMEOUT_S);
  // Never a COMMIT: what the user left open is undone, as the server would undo it.
  const int counted = DBDEAD(hold.w->dbproc) ? -1 : sx_window_roll_back(hold.w->dbproc);
  const int rolled_back = counted >= 0 ? counted : hold.w->open_transactions;
  hold.drop();
  sx_reset();

  sx_doc_guard doc(sx_new_doc());
  yyjson_mut_val* root = doc.d ? yyjson_mut_doc_get_root(doc.d) : nullptr;
  if (!root || !yyjson_mut_obj_add_bool(doc.d, root, "ok", true) ||
      !yyjson_mut_obj_add_int(doc.d, root, "rolled_back", rolled_back) ||
      !yyjson_mut_obj_add_null(doc.d, root, "error")) {
    return sx_out_of_memory_json();
  }
  return sx_finish_doc(doc.release());
}

char* sx_impl_sessions() {
  sx_reset();
  return sx_window_list();
}
