// Cancel from another thread. The cancelling thread only raises an atomic flag in the registry;
// it never touches the other thread's session, because db-lib's dbcancel races with the thread
// that owns the session. The owning thread notices the flag in two places:
// - while the server is silent, db-lib calls the session's interrupt check once a second; a
//   raised flag makes db-lib report its time-out 20003, and answering that with INT_TIMEOUT
//   sends the attention and reads the server's acknowledgement, leaving the session in step;
// - between rows, results and statements the walk checks the flag and calls dbcancel itself.
// No handler here ever answers INT_EXIT: db-lib would end the process.
#include "zelk_internal.h"

#include <atomic>
#include <cstring>
#include <mutex>

const char kCancelledText[] = "cancelled by request";

namespace {

// How long an attention may go unacknowledged before the socket is closed instead.
constexpr int64_t kAckWaitMs = 2500;

// One running call. Lives in the owning thread's storage; listed in the registry (under the
// registry's lock) while the call runs.
struct call_entry {
  char id[SX_REQUEST_ID_CAP] = {0};
  std::atomic<bool> cancelled{false};
  bool listed = false;
  call_entry* prev = nullptr;
  call_entry* next = nullptr;
  // Owner thread only: when the attention went out (0: not yet).
  int64_t attention_ms = 0;

  ~call_entry();
};

std::mutex g_registry_mu;
call_entry* g_registry = nullptr;  // the listed calls, newest first

void unlist_locked(call_entry* e) {
  if (!e->listed) return;
  if (e->prev) e->prev->next = e->next;
  else g_registry = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
  e->listed = false;
}

call_entry::~call_entry() {
  // A thread that ends with its call still listed must not leave a dangling entry behind.
  std::lock_guard<std::mutex> g(g_registry_mu);
  unlist_locked(this);
}

thread_local call_entry t_call;
thread_local int t_paused = 0;  // sx_cancel_pause guards held

// The calling thread's call when it is listed and cancelled (and not paused), else null.
call_entry* cancelled_call() {
  call_entry* e = &t_call;
  if (!e->listed || t_paused || !e->cancelled.load(std::memory_order_acquire)) return nullptr;
  return e;
}

// db-lib's interrupt check, called after each second without data from the server.
int check_interrupt(void* /*dbproc*/) { return cancelled_call() ? 1 : 0; }

// Asked what to do once the check said yes: give up waiting, which db-lib reports as 20003.
int handle_interrupt(void* /*dbproc*/) { return INT_CANCEL; }

}  // namespace

int sx_cancel_request(const char* request_id) {
  if (!request_id || !*request_id) return 0;
  int found = 0;
  std::lock_guard<std::mutex> g(g_registry_mu);
  for (call_entry* e = g_registry; e; e = e->next) {
    if (strcmp(e->id, request_id) == 0) {
      e->cancelled.store(true, std::memory_order_release);
      ++found;
    }
  }
  return found;
}

void sx_cancel_enter(const char* request_id) {
  call_entry* e = &t_call;
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (e->listed && request_id && strcmp(e->id, request_id) == 0) return;
  unlist_locked(e);
  if (!request_id || !*request_id) return;
  sx_copy_text(e->id, sizeof e->id, request_id);
  e->cancelled.store(false, std::memory_order_relaxed);
  e->attention_ms = 0;
  e->next = g_registry;
  if (g_registry) g_registry->prev = e;
  g_registry = e;
  e->listed = true;
}

void sx_cancel_leave() {
  call_entry* e = &t_call;
  if (!e->listed) return;  // no lock for the calls that never gave an id
  std::lock_guard<std::mutex> g(g_registry_mu);
  unlist_locked(e);
}

int sx_cancel_requested() { return cancelled_call() ? 1 : 0; }

int sx_cancel_watch(DBPROCESS* dbproc) {
  if (!t_call.listed) return 0;
  if (cancelled_call()) {
    sx_seterr("%s", kCancelledText);
    return -1;
  }
  dbsetinterrupt(dbproc, check_interrupt, handle_interrupt);
  return 0;
}

void sx_cancel_install(DBPROCESS* dbproc) { dbsetinterrupt(dbproc, check_interrupt, handle_interrupt); }

int sx_cancel_on_error(DBPROCESS* dbproc, int dberr) {
  call_entry* e = cancelled_call();
  if (!e) return -1;
  sx_seterr("%s", kCancelledText);
  if (dberr != SYBETIME || !dbproc) return INT_CANCEL;
  const int64_t now = sx_now_ms();
  if (e->attention_ms == 0) {
    e->attention_ms = now;
    return INT_TIMEOUT;  // db-lib sends the attention and waits for its acknowledgement
  }
  // A server that never acknowledges: close the socket rather than wait on.
  return now - e->attention_ms < kAckWaitMs ? INT_TIMEOUT : INT_CANCEL;
}

int sx_cancel_check(DBPROCESS* dbproc) {
  call_entry* e = cancelled_call();
  if (!e) return 0;
  if (e->attention_ms == 0 && dbproc && !DBDEAD(dbproc)) {
    e->attention_ms = sx_now_ms();
    // Sends the attention only when the server still owes an answer, and reads up to its
    // acknowledgement; rows that were on their way are dropped.
    dbcancel(dbproc);
  }
  sx_seterr("%s", kCancelledText);
  return 1;
}

sx_cancel_pause::sx_cancel_pause() { ++t_paused; }
sx_cancel_pause::~sx_cancel_pause() { --t_paused; }
