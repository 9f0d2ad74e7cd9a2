/*
 * Starts the zelk program in a child process and collects what it prints, either through three
 * pipes or through a pseudo-terminal. With pipes, one poll loop feeds the input and drains both
 * outputs together, then the exit status is collected. With a terminal, output gathers in one
 * growing string that the wait methods search, and reading happens only inside those waits. Both
 * ways share the same exec step and the same decoding of the exit status.
 */
#include "run_zelk.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../answer_dump.h"

namespace cli_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void exec_zelk(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> all_env = env;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(keep)) all_env.push_back(std::string(keep) + "=" + v);
  // These arrays borrow the strings' memory, so all_env must be complete before its pointers are
  // taken.
  std::vector<char*> argv, envp;
  static std::string program = ZELK_CLI_PATH;
  argv.push_back(program.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : all_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
  // from the test process.
  _exit(127);
}

// A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

int wait_bounded(int pid, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie stays behind.
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return decode_status(st);
}

}  // namespace

RunResult run_zelk(const std::vector<std::string>& args, const RunOptions& opt) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  const int pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of the input's write end, or it would never see the end of its
    // own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    exec_zelk(args, opt.env);
  }
  // While the parent held these write ends, reading the outputs could never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t written = 0;
  int in_fd = in[1];
  // With a large input, a blocking write could stall while the child waits for its output to be
  // read. Non-blocking, it takes what fits and the loop returns to reading.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (opt.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < end) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // The 100 ms limit brings the loop back to check the deadline even when nothing happens.
    poll(fds, in_fd >= 0 ? 3 : 2, 100);
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      bool& open = k == 0 ? out_open : err_open;
      if (!open || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0)
        open = false;
      else
        (k == 0 ? r.out : r.err).append(buf, size_t(n));
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      const ssize_t n = write(in_fd, opt.input.data() + written, opt.input.size() - written);
      if (n > 0) written += size_t(n);
      // Closing the pipe after the last byte is what tells the child its input has ended.
      if (n < 0 || written == opt.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  // Closed outputs do not prove that the process has ended, so it gets 5 more seconds before being
  // killed, which gives status -1.
  r.status = wait_bounded(pid, 5000);
  // Minified answers on their own lines are the library's: kept for the schema check.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 1 && line.front() == '{' && line.back() == '}') answer_dump::keep(line);
  return r;
}

TerminalRun::TerminalRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) exec_zelk(args, env);
}

// Kills a child that is still running. After a successful Wait pid_ is -1, so a number the system
// may have reused is never signalled.
TerminalRun::~TerminalRun() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool TerminalRun::WaitFor(const std::string& text, int timeout_ms) {
  return WaitAfter(0, text, timeout_ms);
}

// Searches the collected output before reading more, so text that arrived earlier counts and a
// match split over two reads is found. Passing seen() as `from`, taken before typing, skips older
// output.
bool TerminalRun::WaitAfter(size_t from, const std::string& text, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(text, from) == std::string::npos) {
    if (Clock::now() > end) return false;
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[1024];
      const ssize_t n = read(master_, buf, sizeof buf);
      // The terminal has ended or failed, so no more text can come.
      if (n <= 0) return output_.find(text, from) != std::string::npos;
      output_.append(buf, size_t(n));
    }
  }
  return true;
}

void TerminalRun::Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

// On timeout it returns -1 and keeps pid_, leaving the child to the destructor.
int TerminalRun::Wait(int timeout_ms) {
  // Keep draining the terminal so that the program never blocks on a full buffer.
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (Clock::now() > end) return -1;
    // A text the program is not expected to print, so this call just reads for about 20 ms.
    WaitFor("\x01never", 20);
  }
  // Picks up what the program printed just before it exited.
  WaitFor("\x01never", 50);
  const int pid = pid_;
  pid_ = -1;
  (void)pid;
  return decode_status(st);
}

// The system separates the arguments with NUL bytes, which become spaces, the final one included.
// A process that is gone gives an empty string.
std::string command_line_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

}  // namespace cli_test
