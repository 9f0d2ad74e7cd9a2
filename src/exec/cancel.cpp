// Cancel from another thread. The cancelling thread raises an atomic flag in the registry and
// wakes the call's thread; it never touches the other thread's session, because db-lib's
// dbcancel races with the thread that owns the session. The owning thread notices the flag:
// - while the server is silent, db-lib waits in poll(2) and calls the session's interrupt check
//   after each second, or at once when a signal interrupts the wait; so the cancelling thread
//   sends the call's thread a real-time signal (its handler does nothing), again every 2 ms
//   until the call has seen the flag. A raised flag makes db-lib report its time-out 20003, and
//   answering that with INT_TIMEOUT sends the attention and reads the server's
//   acknowledgement, leaving the session in step;
// - during the login nothing can be acknowledged: the report ends the login (INT_CANCEL);
// - between rows, results and statements the walk checks the flag and calls dbcancel itself.
// The signal goes only to a thread listed under the id, under the registry's lock: a thread
// unlists itself under that lock before it leaves the call. It is installed once, and only
// where its handler is the default; otherwise, or when the host chose none, db-lib's
// once-a-second poll is the only wake-up.
// No handler here ever answers INT_EXIT: db-lib would end the process.
#include "exec/exec.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

const char zk_cancelled_text[] = "cancelled by request";

namespace {

// How long an attention may go unacknowledged before the socket is closed instead.
constexpr int64_t kAckWaitMs = 2500;
// The wake-up is sent again this often until the call has seen its flag, for at most this long
// (a call that is not waiting yet, or is connecting, sees the flag at its next check instead).
constexpr auto kRekickEvery = std::chrono::milliseconds(2);
constexpr auto kRekickFor = std::chrono::milliseconds(100);
constexpr char kSignalVariable[] = "ZELK_CANCEL_SIGNAL";

// One running call. Lives in the owning thread's storage; listed in the registry (under the
// registry's lock) while the call runs.
struct call_entry {
  char id[ZK_REQUEST_ID_CAP] = {0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> seen{false};  // the owner has acted on the flag: no more wake-ups
  pthread_t thread{};             // the owner, while listed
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
thread_local int t_paused = 0;  // zk_cancel_pause guards held
thread_local bool t_logging_in = false;

// The calling thread's call when it is listed and cancelled (and not paused), else null; the
// flag counts as seen from then on.
call_entry* cancelled_call() {
  call_entry* e = &t_call;
  if (!e->listed || t_paused || !e->cancelled.load(std::memory_order_acquire)) return nullptr;
  e->seen.store(true, std::memory_order_release);
  return e;
}

thread_local zk_msg_listener t_wait_listener = nullptr;
thread_local void* t_wait_context = nullptr;

// db-lib's interrupt check, called after each second without data from the server and after
// a signal interrupted the wait.
int check_interrupt(void* /*dbproc*/) {
  if (t_wait_listener) t_wait_listener(t_wait_context);
  return cancelled_call() ? 1 : 0;
}

// The wake-up signal: chosen once, installed once.
std::once_flag g_signal_once;
std::atomic<int> g_signal{0};

extern "C" void zk_on_wake_signal(int) {}  // only there to make a blocking poll(2) return EINTR

// SIGRTMIN+5 unless ZELK_CANCEL_SIGNAL says "none", a real-time signal "RTMIN+N", or its
// number; anything else means none.
int chosen_signal() {
  const char* v = getenv(kSignalVariable);
  if (!v || !*v) return SIGRTMIN + 5;
  if (strcmp(v, "none") == 0) return 0;
  char* end = nullptr;
  long n;
  if (strncmp(v, "RTMIN+", 6) == 0 || strncmp(v, "SIGRTMIN+", 9) == 0) {
    n = strtol(strchr(v, '+') + 1, &end, 10) + SIGRTMIN;
  } else {
    n = strtol(v, &end, 10);
  }
  if (!end || *end || n < SIGRTMIN || n > SIGRTMAX) return 0;
  return int(n);
}

void install_signal() {
  const int sig = chosen_signal();
  if (sig == 0) return;
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) return;
  // The host's own use of the signal wins: the poll alone then wakes the calls.
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = zk_on_wake_signal;
  sa.sa_flags = SA_RESTART | SA_ONSTACK;  // other calls resume; poll(2) returns EINTR
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) == 0) g_signal.store(sig, std::memory_order_release);
}

// Wakes every listed call under the id whose owner has not yet seen its flag; true when one
// still waits for it. Under the registry's lock, so the owner is still inside the call.
bool wake_locked(const char* request_id, int sig) {
  bool waiting = false;
  for (call_entry* e = g_registry; e; e = e->next) {
    if (strcmp(e->id, request_id) != 0 || e->seen.load(std::memory_order_acquire)) continue;
    pthread_kill(e->thread, sig);
    waiting = true;
  }
  return waiting;
}

// Asked what to do once the check said yes: give up waiting, which db-lib reports as 20003.
int handle_interrupt(void* /*dbproc*/) { return INT_CANCEL; }

}  // namespace

void zk_set_wait_listener(zk_msg_listener listener, void* context) {
  t_wait_listener = listener;
  t_wait_context = context;
}

void zk_cancel_signal_init() { std::call_once(g_signal_once, install_signal); }

int zk_cancel_signal() { return g_signal.load(std::memory_order_acquire); }

int zk_cancel_request(const char* request_id) {
  if (!request_id || !*request_id) return 0;
  int found = 0;
  const int sig = zk_cancel_signal();
  bool waiting = false;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    for (call_entry* e = g_registry; e; e = e->next) {
      if (strcmp(e->id, request_id) == 0) {
        e->cancelled.store(true, std::memory_order_release);
        ++found;
      }
    }
    if (found && sig) waiting = wake_locked(request_id, sig);
  }
  // A signal that lands just before the owner enters its wait is lost: send it again until the
  // owner has seen the flag (or is not waiting where a signal helps).
  const auto until = std::chrono::steady_clock::now() + kRekickFor;
  while (waiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRekickEvery);
    std::lock_guard<std::mutex> g(g_registry_mu);
    waiting = wake_locked(request_id, sig);
  }
  return found;
}

void zk_cancel_enter(const char* request_id) {
  call_entry* e = &t_call;
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (e->listed && request_id && strcmp(e->id, request_id) == 0) return;
  unlist_locked(e);
  if (!request_id || !*request_id) return;
  zk_copy_text(e->id, sizeof e->id, request_id);
  e->cancelled.store(false, std::memory_order_relaxed);
  e->seen.store(false, std::memory_order_relaxed);
  e->thread = pthread_self();
  e->attention_ms = 0;
  e->next = g_registry;
  if (g_registry) g_registry->prev = e;
  g_registry = e;
  e->listed = true;
}

void zk_cancel_leave() {
  call_entry* e = &t_call;
  if (!e->listed) return;  // no lock for the calls that never gave an id
  std::lock_guard<std::mutex> g(g_registry_mu);
  unlist_locked(e);
}

int zk_cancel_requested() { return cancelled_call() ? 1 : 0; }

int zk_cancel_watch(DBPROCESS* dbproc) {
  if (!t_call.listed) return 0;
  if (cancelled_call()) {
    zk_seterr("%s", zk_cancelled_text);
    return -1;
  }
  dbsetinterrupt(dbproc, check_interrupt, handle_interrupt);
  return 0;
}

void zk_cancel_install(DBPROCESS* dbproc) { dbsetinterrupt(dbproc, check_interrupt, handle_interrupt); }

void zk_cancel_watch_login(DBPROCESS* dbproc) {
  if (t_call.listed) dbsetinterrupt(dbproc, check_interrupt, handle_interrupt);
}

void zk_cancel_set_logging_in(bool on) { t_logging_in = on; }

int zk_cancel_on_error(DBPROCESS* dbproc, int dberr) {
  call_entry* e = cancelled_call();
  if (!e) return -1;
  zk_seterr("%s", zk_cancelled_text);
  // A login has nothing to acknowledge: an attention would only wait out another time-out.
  if (dberr != SYBETIME || !dbproc || t_logging_in) return INT_CANCEL;
  const int64_t now = zk_now_ms();
  if (e->attention_ms == 0) {
    e->attention_ms = now;
    return INT_TIMEOUT;  // db-lib sends the attention and waits for its acknowledgement
  }
  // A server that never acknowledges: close the socket rather than wait on.
  return now - e->attention_ms < kAckWaitMs ? INT_TIMEOUT : INT_CANCEL;
}

int zk_cancel_check(DBPROCESS* dbproc) {
  call_entry* e = cancelled_call();
  if (!e) return 0;
  if (e->attention_ms == 0 && dbproc && !DBDEAD(dbproc)) {
    e->attention_ms = zk_now_ms();
    // Sends the attention only when the server still owes an answer, and reads up to its
    // acknowledgement; rows that were on their way are dropped.
    dbcancel(dbproc);
  }
  zk_seterr("%s", zk_cancelled_text);
  return 1;
}

zk_cancel_pause::zk_cancel_pause() { ++t_paused; }
zk_cancel_pause::~zk_cancel_pause() { --t_paused; }
