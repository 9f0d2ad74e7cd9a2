// Runs the zelk program as a user would: its own process, chosen environment, standard input
// from a text or a pseudo-terminal, every wait bounded.
#pragma once

#include <string>
#include <vector>

namespace cli_test {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value added to a clean environment (PATH, HOME kept)
  std::string input;             // standard input (a pipe); ignored with a terminal
  int timeout_ms = 20000;
};

RunResult run_zelk(const std::vector<std::string>& args, const RunOptions& opt = {});

// A zelk process on a pseudo-terminal (standard input, output and error): the test reads
// what it prints and types into it.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~TerminalRun();
  // Reads until `text` has appeared in the output (true), or the time limit passed.
  bool WaitFor(const std::string& text, int timeout_ms = 10000);
  // As WaitFor, for text printed after the first `from` bytes of the output.
  bool WaitAfter(size_t from, const std::string& text, int timeout_ms = 10000);
  size_t seen() const { return output_.size(); }
  void Type(const std::string& keys);
  int Wait(int timeout_ms = 20000);  // the exit status
  int pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  int pid_ = -1, master_ = -1;
  std::string output_;
};

// The process's argument list as the system shows it to other users (/proc/PID/cmdline).
std::string command_line_of(int pid);

}  // namespace cli_test
