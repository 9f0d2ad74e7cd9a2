#include "line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace zelk {

namespace {

constexpr int kHistorySize = 1000;

// Ctrl-C reaches the read through a pipe: the watcher thread writes a byte, the read's poll
// wakes. Made once, never closed (the watcher may write at any time). The write end is handed
// to the watcher through an atomic, published once the pipe is set up.
int g_wake[2] = {-1, -1};
std::atomic<int> g_wake_write{-1};
std::atomic<bool> g_interrupted{false};
std::string g_prompt;

void make_wake_pipe() {
  if (g_wake[0] >= 0) return;
  if (pipe(g_wake) != 0) return;
  for (int fd : g_wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(g_wake[0], F_SETFD, FD_CLOEXEC);
  fcntl(g_wake[1], F_SETFD, FD_CLOEXEC);
  g_wake_write.store(g_wake[1], std::memory_order_release);
}

char* prompt_of(EditLine*) { return const_cast<char*>(g_prompt.c_str()); }

// libedit's character reader: standard input's bytes as wide characters, or -1 (the read
// ends) when Ctrl-C woke the pipe.
int read_char(EditLine*, wchar_t* out) {
  static mbstate_t state;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(fds, g_wake[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents) {
      char drain[16];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
      if (g_interrupted.load()) return -1;
      continue;
    }
    char byte;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    wchar_t wc;
    const size_t r = mbrtowc(&wc, &byte, 1, &state);
    if (r == size_t(-2)) continue;  // inside a multi-byte character
    if (r == size_t(-1)) {
      memset(&state, 0, sizeof state);
      wc = L'?';
    }
    *out = wc;
    return 1;
  }
}

bool could_hold_password(const std::string& line) {
  std::string lower(line);
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("pwd") != std::string::npos;
}

}  // namespace

void line_editor_interrupt() {
  g_interrupted.store(true);
  const int fd = g_wake_write.load(std::memory_order_acquire);
  if (fd >= 0) (void)!write(fd, "x", 1);
}

std::string default_history_path() {
  if (const char* p = getenv("ZELK_HISTORY")) return p;
  if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.zelk_history";
  return "";
}

LineEditor::LineEditor(std::string history_path) : path_(std::move(history_path)) {
  setlocale(LC_CTYPE, "");
  make_wake_pipe();
  el_ = el_init("zelk", stdin, stdout, stderr);
  hist_ = history_init();
  HistEvent ev;
  history(hist_, &ev, H_SETSIZE, kHistorySize);
  history(hist_, &ev, H_SETUNIQUE, 1);
  if (!path_.empty()) history(hist_, &ev, H_LOAD, path_.c_str());
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_PROMPT, prompt_of);
  el_set(el_, EL_HIST, history, hist_);
  el_set(el_, EL_GETCFN, read_char);
  el_source(el_, nullptr);  // the user's ~/.editrc, as every libedit program reads it
}

LineEditor::~LineEditor() {
  if (el_) el_end(el_);
  if (hist_) history_end(hist_);
}

LineEditor::Read LineEditor::read(const std::string& prompt, std::string* line) {
  g_prompt = prompt;
  g_interrupted.store(false);
  int count = 0;
  const char* text = el_gets(el_, &count);
  if (g_interrupted.exchange(false)) {
    el_reset(el_);
    return Read::kInterrupted;
  }
  if (!text || count <= 0) return Read::kEnd;
  line->assign(text, size_t(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Read::kLine;
}

void LineEditor::remember(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos || could_hold_password(line)) return;
  HistEvent ev;
  history(hist_, &ev, H_ENTER, line.c_str());
  if (path_.empty()) return;
  // The file is the user's alone: SQL text can name what others should not read.
  const mode_t old = umask(077);
  history(hist_, &ev, H_SAVE, path_.c_str());
  umask(old);
}

}  // namespace zelk
