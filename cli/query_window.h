// A query window's session as zelk uses it: several -i files, or the interactive mode, run on
// one session, in order, as one user at a console would.
#pragma once

#include <string>

#include "connection.h"
#include "output.h"

namespace zelk {

class QueryWindow {
 public:
  // Opens the session; on failure prints the answer and leaves id() empty.
  QueryWindow(const Connection& c, const Output& out);
  // Closes the session if still open (its open transactions are rolled back).
  ~QueryWindow();
  QueryWindow(const QueryWindow&) = delete;
  QueryWindow& operator=(const QueryWindow&) = delete;

  const std::string& id() const { return id_; }
  int spid() const { return spid_; }
  const std::string& database() const { return database_; }
  int open_transactions() const { return open_transactions_; }
  bool lost() const { return lost_; }

  // Runs the text and prints the answer; returns its exit status (0 when "ok" is true).
  // *cancelled, when given, tells whether Ctrl-C stopped it.
  // `lines`, when given, names the user's file and line in the messages.
  int run(const std::string& sql, int max_rows, bool* cancelled = nullptr,
          const LineMap* lines = nullptr);
  // Closes the session: the transactions rolled back, or -1 when the close failed.
  int close();

 private:
  const Connection& c_;
  const Output& out_;
  std::string id_;
  int spid_ = 0;
  std::string database_;
  int open_transactions_ = 0;
  bool lost_ = false;
};

class ScriptReader;

// The interactive mode: prompt, GO [n], :quit / exit / quit / Ctrl-D, Ctrl-C; the lines of each
// batch pass through `script` (:setvar, $(NAME), :r, :on error) when GO runs them. Returns the
// exit status.
int run_interactive(const Connection& c, const Output& out, int max_rows, ScriptReader& script);

}  // namespace zelk
