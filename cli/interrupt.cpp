#include "interrupt.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "zelk_core.h"

namespace zelk {

namespace {

// The cancel function of libraries that have it; looked up at run time so that this host
// works with libraries built before it existed.
using cancel_fn = char* (*)(const char* request_id);

cancel_fn find_cancel() {
  return reinterpret_cast<cancel_fn>(dlsym(RTLD_DEFAULT, "zelk_core_cancel"));
}

std::atomic<int> g_tty_fd{-1};
termios g_tty_saved;

std::mutex g_id_mu;  // g_request_id changes once a session is open
char g_request_id[64];
std::atomic<bool> g_cancellable{false};  // a running command carries g_request_id
std::atomic<void (*)()> g_handler{nullptr};

[[noreturn]] void end_now(int sig) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_tty_saved);
  static const char kLine[] = "\nzelk: interrupted\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  _exit(128 + sig);
}

void watch(sigset_t set) {
  bool cancel_sent = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (void (*handler)() = g_handler.load(); sig == SIGINT && handler) {
      handler();
      continue;
    }
    const cancel_fn cancel = find_cancel();
    if (sig == SIGINT && cancel && !cancel_sent && g_cancellable.load() && g_tty_fd.load() < 0) {
      // The one place a cancel plugs in: the library stops the call and answers it.
      cancel_sent = true;
      // Said before the cancel: the call may answer (and zelk end) as soon as it is made.
      static const char kLine[] = "\nzelk: cancelling (Ctrl-C again ends zelk at once)\n";
      (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
      {
        std::lock_guard<std::mutex> g(g_id_mu);
        zelk_core_free(cancel(g_request_id));
      }
      continue;
    }
    end_now(sig);
  }
}

}  // namespace

void interrupt_start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread(watch, set).detach();
  if (find_cancel()) snprintf(g_request_id, sizeof g_request_id, "zelk-%ld", long(getpid()));
}

std::string interrupt_request_id() {
  if (g_request_id[0]) g_cancellable.store(true);
  return g_request_id;
}

void interrupt_set_cancel_id(const std::string& id) {
  std::lock_guard<std::mutex> g(g_id_mu);
  snprintf(g_request_id, sizeof g_request_id, "%s", id.c_str());
  g_cancellable.store(!id.empty());
}

void interrupt_set_handler(void (*on_ctrl_c)()) { g_handler.store(on_ctrl_c); }

void interrupt_guard_terminal(int fd, const void* saved_termios) {
  g_tty_saved = *static_cast<const termios*>(saved_termios);
  g_tty_fd.store(fd);
}

void interrupt_release_terminal() { g_tty_fd.store(-1); }

}  // namespace zelk
