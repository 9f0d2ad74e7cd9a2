// The interactive mode: lines typed at a numbered prompt (1>, 2>, ... as the batch grows)
// collect into a batch that GO [n] runs on the window's session; Ctrl-C cancels the running
// batch or, at the prompt, clears the lines typed; :quit, exit, quit or Ctrl-D leave, asking
// first when transactions are open, since leaving rolls them back.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "interrupt.h"
#include "line_editor.h"
#include "query_window.h"
#include "script.h"
#include "zelk_core.h"

namespace zelk {

namespace {

std::atomic<bool> g_running{false};
std::string g_session;  // set before the handler is installed, unchanged while it is

// Ctrl-C on the signal watcher's thread.
void on_ctrl_c() {
  if (g_running.load()) {
    static const char kLine[] = "\nzelk: cancelling the batch\n";
    (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    zelk_core_free(zelk_core_cancel(g_session.c_str()));
    return;
  }
  line_editor_interrupt();
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// GO, GO n: "" for a bare GO, the count's digits for GO n (the library checks its range), or
// null when the line is no GO.
const char* go_count(const std::string& line, std::string* count) {
  const std::string t = trimmed(line);
  if (t.size() < 2 || strncasecmp(t.c_str(), "go", 2) != 0) return nullptr;
  *count = trimmed(t.substr(2));
  if (count->find_first_not_of("0123456789") != std::string::npos) return nullptr;
  return count->c_str();
}

bool is_leave(const std::string& line) {
  const std::string t = trimmed(line);
  return strcasecmp(t.c_str(), ":quit") == 0 || strcasecmp(t.c_str(), ":exit") == 0 ||
         strcasecmp(t.c_str(), "exit") == 0 || strcasecmp(t.c_str(), "quit") == 0;
}

// True when the user agrees to leave (or can no longer answer).
bool agree_to_leave(LineEditor& ed, int open_transactions) {
  if (open_transactions <= 0) return true;
  for (;;) {
    std::string answer;
    const auto r = ed.read(std::to_string(open_transactions) +
                               " transaction(s) are open; leaving rolls them back. Leave? [y/N] ",
                           &answer);
    if (r == LineEditor::Read::kEnd) return true;  // no one left to ask
    if (r == LineEditor::Read::kInterrupted) return false;
    const std::string t = trimmed(answer);
    if (t == "y" || t == "Y" || strcasecmp(t.c_str(), "yes") == 0) return true;
    if (t.empty() || t == "n" || t == "N" || strcasecmp(t.c_str(), "no") == 0) return false;
  }
}

}  // namespace

int run_interactive(const Connection& c, const Output& out, int max_rows, ScriptReader& script) {
  QueryWindow window(c, out);
  if (window.id().empty()) return 1;
  fprintf(stderr, "%s: connected to %s (spid %d, database %s); GO runs a batch, :quit leaves\n",
          out.command.c_str(), c.host.c_str(), window.spid(), window.database().c_str());
  // The editor (and the pipe Ctrl-C wakes it through) exists before Ctrl-C is routed to it.
  LineEditor ed(default_history_path());
  g_session = window.id();
  interrupt_set_handler(on_ctrl_c);

  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    const auto r = ed.read(std::to_string(lines.size() + 1) + "> ", &line);
    if (r == LineEditor::Read::kInterrupted) {
      lines.clear();
      fputs("^C\n", stdout);
      fflush(stdout);
      continue;
    }
    if (r == LineEditor::Read::kEnd || (lines.empty() && is_leave(line))) {
      if (r == LineEditor::Read::kEnd) fputc('\n', stdout);
      if (agree_to_leave(ed, window.open_transactions())) break;
      continue;
    }
    ed.remember(line);
    std::string repeat;
    if (!go_count(line, &repeat)) {
      lines.push_back(line);
      continue;
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    lines.clear();
    // The typed lines as a script: variables set, files taken in, then the batches to run (GO
    // n, checked here, is run n times by the library, each run a batch of the one answer).
    if (!repeat.empty()) text += "GO " + repeat + "\n";
    std::vector<ScriptBatch> batches;
    try {
      script.read({"", text});
      batches = script.take();
    } catch (const ScriptError& e) {
      fprintf(stderr, "%s: %s\n", out.command.c_str(), e.what());
      continue;
    }
    bool stop = false;
    for (size_t i = 0; i < batches.size(); ++i) {
      const ScriptBatch& b = batches[i];
      bool cancelled = false;
      long not_run = 0;
      g_running.store(true);
      const int status = window.run_batch(b, max_rows, &cancelled, &not_run);
      g_running.store(false);
      const bool quit = status != 0 && b.exit_on_error;  // :on error exit, -b
      if (window.lost() || cancelled || quit) {
        for (size_t k = i + 1; k < batches.size(); ++k) not_run += batches[k].repeat;
      }
      report_not_run(out, not_run, stop_reason(window, cancelled));
      if (window.lost()) {
        fprintf(stderr, "%s: the session was lost; its state is gone\n", out.command.c_str());
        interrupt_set_handler(nullptr);
        return 1;
      }
      if (cancelled) break;
      if (quit) {
        stop = true;
        break;
      }
    }
    if (stop || script.stopped()) {
      if (agree_to_leave(ed, window.open_transactions())) break;
    }
  }
  interrupt_set_handler(nullptr);
  window.close();
  return 0;
}

}  // namespace zelk
