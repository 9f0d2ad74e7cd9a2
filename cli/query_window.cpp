#include "query_window.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "zelk_core.h"

namespace zelk {

namespace {

constexpr char kCancelled[] = "cancelled by request";

struct Parsed {
  yyjson_doc* d;
  explicit Parsed(const char* text) : d(text ? yyjson_read(text, strlen(text), 0) : nullptr) {}
  ~Parsed() { yyjson_doc_free(d); }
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

}  // namespace

QueryWindow::QueryWindow(const Connection& c, const Output& out) : c_(c), out_(out) {
  char* answer = zelk_core_session_open(c.settings_json.c_str(), c.database.empty() ? nullptr
                                                                                   : c.database.c_str());
  Parsed p(answer);
  id_ = p.str("session");
  if (id_.empty()) {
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

int QueryWindow::run(const std::string& sql, int max_rows, bool* cancelled,
                     const LineMap* lines) {
  char* answer = zelk_core_session_query(id_.c_str(), sql.c_str(), max_rows, c_.timeout_s);
  Parsed p(answer);
  open_transactions_ = p.integer("open_transactions", open_transactions_);
  database_ = p.get("database") ? p.str("database") : database_;
  lost_ = yyjson_get_bool(p.get("session_lost"));
  if (cancelled) *cancelled = p.str("error") == kCancelled;
  if (lost_) {
    interrupt_set_cancel_id("");
    id_.clear();
  }
  return emit_answer(answer, out_, lines);
}

int QueryWindow::close() {
  if (id_.empty()) return 0;
  char* answer = zelk_core_session_close(id_.c_str());
  id_.clear();
  interrupt_set_cancel_id("");
  Parsed p(answer);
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

}  // namespace zelk
