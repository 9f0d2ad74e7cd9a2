// Line editing and history for the interactive mode, through libedit. A read ends with the
// line, with the end of input (Ctrl-D on an empty line), or when Ctrl-C arrives: the signal
// watcher wakes it through line_editor_interrupt().
#pragma once

#include <string>

struct editline;
struct history;

namespace zelk {

class LineEditor {
 public:
  // history_path: the file lines are loaded from and saved to ("" keeps no history).
  explicit LineEditor(std::string history_path);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Read { kLine, kEnd, kInterrupted };
  Read read(const std::string& prompt, std::string* line);
  // Remembers a line in the history (and its file), unless it could hold a password.
  void remember(const std::string& line);

 private:
  editline* el_ = nullptr;
  history* hist_ = nullptr;
  std::string path_;
};

// Safe from any thread: the read under way (or the next one) ends as kInterrupted.
void line_editor_interrupt();

// The history file: $ZELK_HISTORY, else ~/.zelk_history; "" when neither can be told.
std::string default_history_path();

}  // namespace zelk
