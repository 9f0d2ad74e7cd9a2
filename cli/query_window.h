// A query window's session as zelk uses it: several -i files, or the interactive mode, run on
// one session, in order, as one user at a console would.
#pragma once

#include <string>

#include "connection.h"
#include "output.h"
#include "script.h"

namespace zelk {

struct ParsedAnswer;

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

  // Runs one batch of the script (GO n: its n runs) and prints what it gives as the output's
  // format asks: tables, csv, tsv and jsonl as the rows arrive (the stream), JSON as the
  // library's whole answer. Returns the exit status (0 when the answer's "ok" is true).
  // *cancelled tells whether Ctrl-C stopped it; *not_run counts its runs never sent (after a
  // cancel, a lost session or a failed write).
  int run_batch(const ScriptBatch& batch, int max_rows, bool* cancelled, long* not_run);
  // Closes the session: the transactions rolled back, or -1 when the close failed.
  int close();

 private:
  // Keeps what the answer says of the session; true when it says the run was cancelled.
  bool keep_state(const ParsedAnswer& answer);

  const Connection& c_;
  const Output& out_;
  std::string id_;
  int spid_ = 0;
  std::string database_;
  int open_transactions_ = 0;
  bool lost_ = false;
};

// Why the rest of a script was not run, for the line that says so.
const char* stop_reason(const QueryWindow& window, bool cancelled);

// "zelk query: 2 batches were not run: the session was lost" on standard error; nothing for 0.
void report_not_run(const Output& out, long count, const char* why);

// The interactive mode: prompt, GO [n], :quit / exit / quit / Ctrl-D, Ctrl-C; the lines of each
// batch pass through `script` (:setvar, $(NAME), :r, :on error) when GO runs them. Returns the
// exit status.
int run_interactive(const Connection& c, const Output& out, int max_rows, ScriptReader& script);

}  // namespace zelk
