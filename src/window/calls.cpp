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

void zk_window_set_timeout(DBPROCESS* dbproc, int timeout_s) {
  zk_set_session_timeout(dbproc, timeout_s > 0 ? zk_clamp_timeout(timeout_s) : kNoTimeoutS);
}

char* zk_impl_session_open(const char* conn_json, const char* database) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  const char* db = zk_pick_database(database, &conn);

  zk_reset();
  if (zk_window_reserve() != 0) return zk_err_json();
  DBPROCESS* dbproc = zk_open(&conn, db);
  if (!dbproc) {
    zk_window_unreserve();
    return zk_err_json();
  }
  zk_cancel_install(dbproc);
  // The database as the server names it; the opening's own name when it cannot tell.
  char current[sizeof(zk_window::database)];
  int open = 0;
  if (zk_window_state(dbproc, &open, current, sizeof current) != 0) {
    zk_copy_text(current, sizeof current, db);
    open = 0;
    if (DBDEAD(dbproc)) {
      zk_close(dbproc);
      zk_window_unreserve();
      return zk_err_json();
    }
    zk_reset();
  }
  const bool encrypted = zk_opened_encrypted();
  zk_window* w = zk_window_add(dbproc, conn.host, conn.user, current, open);
  if (w) w->encrypted = encrypted;

  zk_doc_guard doc(zk_new_doc());
  yyjson_mut_val* root = doc.d ? yyjson_mut_doc_get_root(doc.d) : nullptr;
  if (!root || !yyjson_mut_obj_add_bool(doc.d, root, "ok", true) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "session", w->id) ||
      !yyjson_mut_obj_add_int(doc.d, root, "spid", w->spid) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "database", current) ||
      !yyjson_mut_obj_add_null(doc.d, root, "error") ||
      !yyjson_mut_obj_add_bool(doc.d, root, "encrypted", w->encrypted)) {
    // The host never learns the id: the session must not stay open behind its back.
    zk_window_drop(w);
    return zk_out_of_memory_json();
  }
  char* answer = zk_finish_doc(doc.release());
  if (!answer) zk_window_drop(w);
  return answer;
}

char* zk_impl_session_query(const char* session, const char* sql, int max_rows, int timeout_s) {
  zk_reset();
  zk_window_hold hold(zk_window_take(session));
  zk_window* w = zk_window_start_call(&hold, timeout_s);
  if (!w) return zk_err_json();
  const int64_t start = zk_now_ms();

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  zk_json_out_guard rows;
  zk_query_script_run run;
  if (zk_query_run_script(w->dbproc, sql, max_rows, doc.d, &rows.o, &run) != 0 &&
      !yyjson_mut_obj_get(yyjson_mut_doc_get_root(doc.d), "batches")) {
    return zk_err_json();
  }
  char error_text[ZK_ERR_CAP];
  const char* error = zk_query_script_error(&run);
  if (error) {
    zk_copy_text(error_text, sizeof error_text, error);
    error = error_text;
  }
  zk_window_after after;
  zk_window_after_run(w, &after, &error, error_text, sizeof error_text);
  const int64_t end = zk_now_ms();

  const bool written = zk_query_close_answer(doc.d, &run, w->spid, end - start, error) &&
                       zk_window_answer_tail(doc.d, w, &after);
  zk_window_end_call(&hold, &after);
  if (!written) return zk_out_of_memory_json();
  return zk_finish_spliced(doc.release(), &rows.o);
}

void zk_window_after_run(const zk_window* w, zk_window_after* after, const char** error,
                         char* error_text, size_t cap) {
  zk_copy_text(after->database, sizeof after->database, w->database);
  after->open_transactions = w->open_transactions;
  after->lost = DBDEAD(w->dbproc);
  if (!after->lost && zk_window_state(w->dbproc, &after->open_transactions, after->database,
                                      sizeof after->database) != 0) {
    after->lost = DBDEAD(w->dbproc);
    if (after->lost && !*error && zk_err_msg()[0]) {
      zk_copy_text(error_text, cap, zk_err_msg());
      *error = error_text;
    }
  }
  if (after->lost && !*error) *error = "connection to the server is dead";
}

bool zk_window_answer_tail(yyjson_mut_doc* doc, const zk_window* w, const zk_window_after* after) {
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  return yyjson_mut_obj_add_strcpy(doc, root, "session", w->id) &&
         yyjson_mut_obj_add_strcpy(doc, root, "database", after->database) &&
         yyjson_mut_obj_add_int(doc, root, "open_transactions", after->open_transactions) &&
         (!after->lost || yyjson_mut_obj_add_bool(doc, root, "session_lost", true)) &&
         yyjson_mut_obj_add_bool(doc, root, "encrypted", w->encrypted);
}

zk_window* zk_window_start_call(zk_window_hold* hold, int timeout_s) {
  zk_window* w = hold->w;
  if (!w) return nullptr;
  zk_cancel_enter(w->id);
  zk_window_set_timeout(w->dbproc, timeout_s);
  return w;
}

void zk_window_end_call(zk_window_hold* hold, const zk_window_after* after) {
  if (after->lost) hold->drop();
  else hold->release(after->database, after->open_transactions);
}

char* zk_impl_session_close(const char* session) {
  zk_reset();
  zk_window_hold hold(zk_window_take(session));
  if (!hold.w) return zk_err_json();
  // The rollback waits no longer than any command's statement.
  zk_set_session_timeout(hold.w->dbproc, ZK_DEFAULT_TIMEOUT_S);
  // Never a COMMIT: what the user left open is undone, as the server would undo it.
  const int counted = DBDEAD(hold.w->dbproc) ? -1 : zk_window_roll_back(hold.w->dbproc);
  const int rolled_back = counted >= 0 ? counted : hold.w->open_transactions;
  hold.drop();
  zk_reset();

  zk_doc_guard doc(zk_new_doc());
  yyjson_mut_val* root = doc.d ? yyjson_mut_doc_get_root(doc.d) : nullptr;
  if (!root || !yyjson_mut_obj_add_bool(doc.d, root, "ok", true) ||
      !yyjson_mut_obj_add_int(doc.d, root, "rolled_back", rolled_back) ||
      !yyjson_mut_obj_add_null(doc.d, root, "error")) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}

char* zk_impl_sessions() {
  zk_reset();
  return zk_window_list();
}
