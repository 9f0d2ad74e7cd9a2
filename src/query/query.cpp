// The query command: runs the user's SQL text batch by batch on one session and hands every
// batch the server messages captured while it ran.
#include "query/query.h"
#include "commands.h"

#include <cstdlib>

namespace {

// How many times batch i runs: its GO line's count, or once.
int runs_of(const zk_batch_list* batches, int i) {
  const int counted = batches->repeats ? batches->repeats[i] : 0;
  return counted > 0 ? counted : 1;
}

// The runs never made when the run stops before run `repeat` of batch i (1-based).
int runs_left(const zk_batch_list* batches, int i, int repeat) {
  int left = runs_of(batches, i) - repeat + 1;
  for (int k = i + 1; k < batches->count; ++k) left += runs_of(batches, k);
  return left;
}

}  // namespace

int zk_query_split_script(const char* sql, zk_batch_list* batches) {
  const int split = zk_split_go(sql, batches);
  if (split == -2) {
    zk_seterr("GO count must be 1 to %d (line %d)", int(ZK_GO_MAX_COUNT),
              batches->bad_count_line);
    return -1;
  }
  if (split != 0) {
    zk_seterr("batch split failed");
    return -1;
  }
  if (batches->count > 0) return 0;
  // A text without batches (only GO lines and white space) is sent as it is.
  zk_batch_list_free(batches);
  char* whole = zk_strdup(sql);
  char** items = static_cast<char**>(malloc(sizeof(char*)));
  if (!whole || !items) {
    free(whole);
    free(items);
    zk_set_out_of_memory();
    return -1;
  }
  items[0] = whole;
  batches->items = items;
  batches->count = 1;
  return 0;
}

int zk_query_run_batches(DBPROCESS* dbproc, const zk_batch_list* batches, int max_rows,
                         yyjson_mut_doc* doc, zk_json_out* rows, zk_query_script_run* run) {
  run->failed = false;
  run->full = false;
  run->msg_index = 0;
  run->not_run = 0;
  int64_t dropped_before = zk_cap()->msgs_dropped;  // messages lost before this batch
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  yyjson_mut_val* out = yyjson_mut_obj_add_arr(doc, root, "batches");
  if (!out) run->full = true;
  int number = 0;
  bool stopped = false;
  for (int i = 0; i < batches->count && !stopped; ++i) {
    // "GO n": each run is a batch of its own, and a failed run does not stop the next.
    const int counted = batches->repeats ? batches->repeats[i] : 0;
    const int runs = runs_of(batches, i);
    for (int repeat = 1; repeat <= runs; ++repeat) {
      // Cancelled between batches: no later batch is sent.
      if (zk_cancel_requested()) {
        zk_seterr("%s", zk_cancelled_text);
        run->failed = true;
        run->not_run = runs_left(batches, i, repeat);
        stopped = true;
        break;
      }
      zk_batch b;
      zk_batch_init(&b, doc);
      b.rows_out = rows;
      const bool batch_failed = zk_run_batch(dbproc, batches->items[i], max_rows, &b) != 0;
      const bool cancelled = batch_failed && zk_cancel_requested();
      // A session lost in this batch (time-out, drop, reset, a reply db-lib could not read)
      // runs nothing more.
      const bool lost = batch_failed && !cancelled && DBDEAD(dbproc);
      if (batch_failed) run->failed = true;
      if (b.incomplete) run->full = true;
      // The interrupted batch shows why it stopped, as a failed batch shows its errors.
      if (cancelled) zk_add_msg("error", 0, 0, 0, 0, 0, zk_cancelled_text);
      if (lost) zk_add_msg("error", 0, 0, 0, 0, 0, zk_err());
      const int start_line = batches->first_lines ? batches->first_lines[i] : 1;
      const int64_t dropped = zk_cap()->msgs_dropped - dropped_before;
      dropped_before = zk_cap()->msgs_dropped;
      yyjson_mut_val* bo = yyjson_mut_obj(doc);
      if (!bo || !yyjson_mut_obj_add_int(doc, bo, "batch", ++number) ||
          !yyjson_mut_obj_add_val(doc, bo, "results", b.results) ||
          !zk_add_messages(doc, bo, zk_cap(), &run->msg_index, start_line) ||
          !yyjson_mut_obj_add_int(doc, bo, "rows_affected", b.rows_affected) ||
          !yyjson_mut_obj_add_val(doc, bo, "row_counts", b.row_counts) ||
          !yyjson_mut_obj_add_int(doc, bo, "start_line", start_line) ||
          (counted > 0 && !yyjson_mut_obj_add_int(doc, bo, "repeat", repeat)) ||
          (dropped > 0 && !yyjson_mut_obj_add_int(doc, bo, "messages_dropped", dropped)) ||
          !yyjson_mut_arr_append(out, bo)) {
        run->full = true;
      }
      if (cancelled) zk_seterr("%s", zk_cancelled_text);
      if (cancelled || lost) {
        run->not_run = runs_left(batches, i, repeat + 1);
        stopped = true;
        break;
      }
    }
  }
  return run->failed ? -1 : 0;
}

int zk_query_run_script(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                        zk_json_out* rows, zk_query_script_run* run) {
  run->failed = false;
  run->full = false;
  run->msg_index = 0;
  run->not_run = 0;
  zk_batch_list_guard batches;
  if (zk_query_split_script(sql, &batches.list) != 0) return -1;
  return zk_query_run_batches(dbproc, &batches.list, max_rows, doc, rows, run);
}

bool zk_query_close_answer(yyjson_mut_doc* doc, zk_query_script_run* run, int spid,
                           int64_t elapsed_ms, const char* error) {
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  if (run->msg_index == 0 && !zk_add_messages(doc, root, zk_cap(), &run->msg_index, 0)) {
    run->full = true;
  }
  return !run->full && yyjson_mut_obj_add_bool(doc, root, "ok", !error) &&
         yyjson_mut_obj_add_int(doc, root, "spid", spid) &&
         yyjson_mut_obj_add_int(doc, root, "elapsed_ms", elapsed_ms) &&
         zk_add_error(doc, root, error) &&
         (run->not_run == 0 || yyjson_mut_obj_add_int(doc, root, "batches_not_run", run->not_run));
}

const char* zk_query_script_error(const zk_query_script_run* run) {
  if (!run->failed) return nullptr;
  const char* error = zk_err_msg();
  return error[0] ? error : "one or more batches failed";
}

char* zk_impl_query(const char* conn_json, const char* database, const char* sql, int max_rows,
                    int timeout_s) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  if (timeout_s > 0) conn.query_timeout_s = zk_clamp_timeout(timeout_s);
  const char* db = zk_pick_database(database, &conn);

  zk_reset();
  // A text that cannot be run as written is refused before anything is sent.
  zk_batch_list_guard batches;
  if (zk_query_split_script(sql, &batches.list) != 0) return zk_err_json();
  zk_session_guard session(zk_open(&conn, db));
  if (!session.p) return zk_err_json();
  const int64_t start = zk_now_ms();
  const int spid = dbspid(session.p);

  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  // Every result set's rows go straight into the answer's text.
  zk_json_out_guard rows;
  zk_query_script_run run;
  zk_query_run_batches(session.p, &batches.list, max_rows, doc.d, &rows.o, &run);
  char error_text[ZK_ERR_CAP];
  const char* error = zk_query_script_error(&run);
  if (error) {
    zk_copy_text(error_text, sizeof error_text, error);
    error = error_text;
  }
  // The session ends with this call: what the script left open would be rolled back by the
  // server without a word, so the answer must not say the work was done.
  // A cancelled call has failed already and stops at once; the close undoes its work. A
  // script of plain SELECTs cannot have opened one, and saves the round trip.
  const int open = zk_cancel_requested() || zk_query_script_reads_only(&batches.list)
                       ? 0
                       : zk_query_roll_back_left_open(session.p);
  if (open > 0) {
    zk_format_text(error_text, sizeof error_text, zk_query_left_open_text, open);
  } else if (open < 0 && !error) {
    zk_format_text(error_text, sizeof error_text, "%s: %s", zk_query_tran_count_unknown_text,
                   zk_err_msg());
  }
  if (open != 0) error = error_text;
  const int64_t end = zk_now_ms();
  session.close();

  if (!zk_query_close_answer(doc.d, &run, spid, end - start, error) ||
      !yyjson_mut_obj_add_bool(doc.d, yyjson_mut_doc_get_root(doc.d), "encrypted",
                               zk_opened_encrypted())) {
    return zk_out_of_memory_json();
  }
  return zk_finish_spliced(doc.release(), &rows.o);
}
