// Script directives as the SQL Server command-line tools read them, applied before any text
// reaches the library: :r FILE, :setvar NAME VALUE, $(NAME), :on error exit|ignore, :quit,
// :exit and GO [n]. A whole script is read, included and substituted before anything
// connects, so that a mistake in it (an undefined variable, a missing or circular :r) runs
// nothing.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"

namespace zelk {

// A mistake in a script: "FILE:LINE: what" (zelk prints it and exits with status 1).
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One batch to run: its text, where each of its lines came from, how many times GO asked for
// it, and whether a failure ends the run (:on error exit, or -b).
struct ScriptBatch {
  std::string sql;
  LineMap lines;
  long repeat = 1;
  bool exit_on_error = false;
};

struct ScriptSource {
  std::string name;  // a file's path as given, or "" for -Q's text
  std::string text;  // already decoded UTF-8
};

class ScriptReader {
 public:
  // `variables`: -v NAME=VALUE, which :setvar does not replace. Environment variables are
  // visible under their own names when no script variable of that name exists.
  explicit ScriptReader(std::map<std::string, std::string> variables, bool exit_on_error);

  // Reads one source after the others (several -i files form one script); stops taking more
  // once :quit or :exit was read. Throws ScriptError.
  void read(const ScriptSource& source);
  // Ends the script: a batch without a closing GO runs too.
  std::vector<ScriptBatch> finish();
  // The batches read so far (each source ends its last one), taken out: for text typed at a
  // prompt, read one GO at a time while the variables stay.
  std::vector<ScriptBatch> take() { return std::move(batches_); }
  bool stopped() const { return stopped_; }  // :quit or :exit was read

  // Nesting of :r files deeper than this is refused.
  static constexpr int kMaxDepth = 16;

 private:
  struct Line {
    std::string text;
    LineMap::Origin origin;
  };
  void read_text(const std::string& text, const std::string& file, const std::string& dir,
                 int depth, std::vector<std::string>& chain);
  void end_batch(long repeat);
  std::string substitute(const std::string& line, const std::string& where) const;
  const std::string* lookup(const std::string& name) const;

  std::map<std::string, std::string> fixed_;  // -v, by upper-case name
  std::map<std::string, std::string> set_;    // :setvar, by upper-case name
  bool exit_on_error_;
  bool stopped_ = false;
  bool first_ = true;
  std::vector<Line> pending_;
  std::vector<ScriptBatch> batches_;
  // Inside a block comment or a quoted text that goes on at the next line: no directive there.
  int comment_depth_ = 0;
  char open_quote_ = 0;
};

// "NAME=VALUE" of -v, checked; throws UsageError.
std::pair<std::string, std::string> parse_variable_option(const std::string& text);

}  // namespace zelk
