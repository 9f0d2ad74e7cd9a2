/*
 * Keeps one library session open and runs script batches on it in order. Each batch's answer
 * passes through keep_state, which updates the database, the transaction count and the loss of the
 * session before run_batch returns. JSON output prints the whole answer, while the other formats
 * go through the streaming functions. An empty id_ means no open session, and the cancel id given
 * to the interrupt code is set and cleared along with it.
 */
#include "query_window.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "stream_export.h"
#include "stream_table.h"
#include "zelk_core.h"

namespace zelk {

namespace {

constexpr char kCancelled[] = "cancelled by request";

}  // namespace

// An answer of the library, read once.
struct ParsedAnswer {
  // Owned here, which is why copying is deleted: two owners would free it twice. yyjson_read
  // parses its own copy of the text, so the answer may be freed while this lives.
  yyjson_doc* d;
  explicit ParsedAnswer(const char* text)
      : d(text ? yyjson_read(text, strlen(text), 0) : nullptr) {}
  ~ParsedAnswer() { yyjson_doc_free(d); }
  ParsedAnswer(const ParsedAnswer&) = delete;
  ParsedAnswer& operator=(const ParsedAnswer&) = delete;
  yyjson_val* get(const char* key) const {
    return d ? yyjson_obj_get(yyjson_doc_get_root(d), key) : nullptr;
  }
  std::string str(const char* key) const {
    const char* s = yyjson_get_str(get(key));
    return s ? s : "";
  }
  int integer(const char* key, int def) const {
    yyjson_val* v = get(key);
    return yyjson_is_int(v) ? int(yyjson_get_sint(v)) : def;
  }
};

// Only references to c and out are kept, so both must outlive the window; the destructor's close
// still reads out_.
QueryWindow::QueryWindow(const Connection& c, const Output& out) : c_(c), out_(out) {
  char* answer = zelk_core_session_open(c.settings_json.c_str(), c.database.empty() ? nullptr
                                                                                   : c.database.c_str());
  ParsedAnswer p(answer);
  id_ = p.str("session");
  if (id_.empty()) {
    // emit_answer frees the answer, so this path must not reach the zelk_core_free below.
    emit_answer(answer, out);
    return;
  }
  spid_ = p.integer("spid", 0);
  database_ = p.str("database");
  zelk_core_free(answer);
  interrupt_set_cancel_id(id_);
}

QueryWindow::~QueryWindow() {
  if (!id_.empty()) close();
}

bool QueryWindow::keep_state(const ParsedAnswer& p) {
  open_transactions_ = p.integer("open_transactions", open_transactions_);
  database_ = p.get("database") ? p.str("database") : database_;
  lost_ = yyjson_get_bool(p.get("session_lost"));
  // A lost session has nothing left to close: with id_ empty, close and the destructor do nothing.
  if (lost_) {
    interrupt_set_cancel_id("");
    id_.clear();
  }
  return p.str("error") == kCancelled;
}

int QueryWindow::run_batch(const ScriptBatch& batch, int max_rows, bool* cancelled,
                           long* not_run) {
  // "SELECT 1" with repeat 3 goes out in one call as "SELECT 1", a line break and "GO 3".
  const std::string sql =
      batch.repeat > 1 ? batch.sql + "\nGO " + std::to_string(batch.repeat) : batch.sql;
  *not_run = 0;
  if (out_.format == Format::kJson) {
    char* answer = zelk_core_session_query(id_.c_str(), sql.c_str(), max_rows, c_.timeout_s);
    {
      const ParsedAnswer p(answer);  // a whole answer, rows and all: read once here
      *cancelled = keep_state(p);
      *not_run = p.integer("batches_not_run", 0);
    }
    return emit_answer(answer, out_, &batch.lines);
  }
  bool errors_shown = false;
  char* answer =
      out_.format == Format::kTable
          ? stream_tables(id_, sql, c_.timeout_s, max_rows, out_, &batch.lines, &errors_shown)
          : stream_batch(id_, sql, c_.timeout_s, max_rows, out_, &batch.lines, &errors_shown);
  if (!answer) {
    fprintf(stderr, "%s: the library returned no answer (out of memory)\n", out_.command.c_str());
    return 1;
  }
  const ParsedAnswer p(answer);
  *cancelled = keep_state(p);
  // After a failure, repeat 5 with "batches" 2 gives 3 runs not sent; without that member all 5
  // count, and the max keeps the result from going below 0.
  const bool ok = yyjson_is_true(p.get("ok"));
  // The runs of GO n that a cancel, a lost session or a stop left unsent.
  if (!ok) *not_run = std::max(0L, batch.repeat - long(p.integer("batches", 0)));
  const std::string error = p.str("error");
  if (!ok && !output_failed() && !errors_shown && !error.empty())
    fprintf(stderr, "%s: %s\n", out_.command.c_str(), plain_error(error).c_str());
  zelk_core_free(answer);
  return ok ? 0 : 1;
}

int QueryWindow::close() {
  if (id_.empty()) return 0;
  char* answer = zelk_core_session_close(id_.c_str());
  // Cleared before the result is known, so the destructor does not try a failed close again.
  id_.clear();
  interrupt_set_cancel_id("");
  ParsedAnswer p(answer);
  const int rolled_back = yyjson_get_bool(p.get("ok")) ? p.integer("rolled_back", 0) : -1;
  if (rolled_back < 0) {
    fprintf(stderr, "%s: closing the session failed: %s\n", out_.command.c_str(),
            p.str("error").c_str());
  } else if (rolled_back > 0) {
    fprintf(stderr, "%s: %d open transaction(s) rolled back\n", out_.command.c_str(),
            rolled_back);
  }
  zelk_core_free(answer);
  open_transactions_ = 0;
  return rolled_back;
}

const char* stop_reason(const QueryWindow& window, bool cancelled) {
  // Loss is tested first, since a cancelled run may also have lost its session. The last text is
  // the fallback, so this is meant to be called only once a script has stopped.
  if (window.lost()) return "the session was lost";
  if (cancelled) return "the run was cancelled";
  if (output_failed()) return "the output could not be written";
  return "-b (or :on error exit) stops the script at a failing batch";
}

void report_not_run(const Output& out, long count, const char* why) {
  if (count <= 0) return;
  fprintf(stderr, "%s: %ld %s not run: %s\n", out.command.c_str(), count,
          count == 1 ? "batch was" : "batches were", why);
}

}  // namespace zelk
