// The open sessions of the process. Ids are made here and never handed out twice: a counter
// that only grows, behind a prefix drawn once per process, so an id kept from another process
// (or a guessed one) finds nothing. A session is deleted only by the call that holds it, or at
// unload, so a held session's pointer stays valid without a lock.
#include "window/window.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

const char zk_window_no_such_session_text[] = "no such session";
const char zk_window_session_busy_text[] = "session is busy";
const char zk_window_too_many_sessions_text[] = "too many open sessions";

namespace {

struct registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<zk_window>> open;
  int reserved = 0;  // logins under way
  uint64_t next = 1;
  char prefix[20] = {0};

  // Sessions still open when the library goes away are closed with their work rolled back.
  // The statements run on a thread of their own: at exit the ending thread's per-thread
  // records are gone already.
  ~registry() {
    std::lock_guard<std::mutex> g(mu);
    if (open.empty()) return;
    std::thread closer([this] {
      for (auto& [id, w] : open) {
        if (w->busy) continue;  // a call still inside the library: its thread owns the session
        zk_set_session_timeout(w->dbproc, ZK_DEFAULT_TIMEOUT_S);
        zk_window_roll_back(w->dbproc);
        zk_close(w->dbproc);
      }
    });
    closer.join();
    open.clear();
  }
};

registry& reg() {
  static registry r;
  return r;
}

void make_id(registry& r, char* out) {
  if (!r.prefix[0]) {
    std::random_device rd;
    snprintf(r.prefix, sizeof r.prefix, "%08x%08x", rd(), rd());
  }
  snprintf(out, ZK_WINDOW_ID_CAP, "w%s-%010" PRIu64, r.prefix, r.next++);
}

}  // namespace

int zk_window_reserve() {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.open.size() + size_t(r.reserved) >= ZK_WINDOW_MAX_OPEN) {
    zk_seterr("%s", zk_window_too_many_sessions_text);
    return -1;
  }
  ++r.reserved;
  return 0;
}

void zk_window_unreserve() {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  --r.reserved;
}

zk_window* zk_window_add(DBPROCESS* dbproc, const char* host, const char* user,
                         const char* database, int open_transactions) {
  auto w = std::make_unique<zk_window>();
  w->dbproc = dbproc;
  w->spid = dbspid(dbproc);
  zk_copy_text(w->host, sizeof w->host, host);
  zk_copy_text(w->user, sizeof w->user, user);
  zk_copy_text(w->database, sizeof w->database, database);
  w->open_transactions = open_transactions;
  w->busy = false;
  w->opened_ms = w->last_ms = zk_now_ms();
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  make_id(r, w->id);
  --r.reserved;
  zk_window* out = w.get();
  r.open.emplace(w->id, std::move(w));
  return out;
}

zk_window* zk_window_take(const char* id) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = id && strlen(id) < ZK_WINDOW_ID_CAP ? r.open.find(id) : r.open.end();
  if (it == r.open.end()) {
    zk_seterr("%s", zk_window_no_such_session_text);
    return nullptr;
  }
  if (it->second->busy) {
    zk_seterr("%s", zk_window_session_busy_text);
    return nullptr;
  }
  it->second->busy = true;
  return it->second.get();
}

void zk_window_release(zk_window* w, const char* database, int open_transactions) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (database != w->database) zk_copy_text(w->database, sizeof w->database, database);
  w->open_transactions = open_transactions;
  w->last_ms = zk_now_ms();
  w->busy = false;
}

void zk_window_drop(zk_window* w) {
  std::unique_ptr<zk_window> gone;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.open.find(w->id);
    if (it == r.open.end()) return;
    gone = std::move(it->second);
    r.open.erase(it);
  }
  zk_close(gone->dbproc);
}

char* zk_window_list() {
  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val* list = yyjson_mut_obj_add_arr(d, root, "sessions");
  bool full = !list;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    const int64_t now = zk_now_ms();
    for (const auto& [id, w] : r.open) {
      yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, list);
      if (!o || !yyjson_mut_obj_add_strcpy(d, o, "id", w->id) ||
          !yyjson_mut_obj_add_int(d, o, "spid", w->spid) ||
          !yyjson_mut_obj_add_strcpy(d, o, "host", w->host) ||
          !yyjson_mut_obj_add_strcpy(d, o, "user", w->user) ||
          !yyjson_mut_obj_add_strcpy(d, o, "database", w->database) ||
          !yyjson_mut_obj_add_int(d, o, "open_transactions", w->open_transactions) ||
          !yyjson_mut_obj_add_bool(d, o, "busy", w->busy) ||
          !yyjson_mut_obj_add_int(d, o, "idle_ms", w->busy ? 0 : now - w->last_ms) ||
          !yyjson_mut_obj_add_int(d, o, "opened_ms", now - w->opened_ms)) {
        full = true;
        break;
      }
    }
  }
  if (full || !yyjson_mut_obj_add_bool(d, root, "ok", true) ||
      !yyjson_mut_obj_add_null(d, root, "error")) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
