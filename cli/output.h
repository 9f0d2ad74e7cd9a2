// Where and how answers are printed: tables and console messages (the default), the library's
// JSON, or indented JSON. Every write is checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "table.h"

struct yyjson_val;
struct yyjson_doc;

namespace zelk {

// A value of an answer as a console shows it: NULL as nullopt, bits as 1 and 0, numbers as the
// library wrote them. Answers shown as tables are read with their numbers kept as written
// (read_keeping_numbers), so that a decimal's digits (0.0500, 12.3400) reach the screen.
std::optional<std::string> cell_text(yyjson_val* v);

// An answer or event read with every number kept as the text the library wrote, never through
// a double; null when it is not JSON.
yyjson_doc* read_keeping_numbers(const char* text, size_t length);
// Whether a value of such a document is a number, and its integer value (0 when it is none).
bool is_number(yyjson_val* v);
int64_t number_value(yyjson_val* v);

// csv, tsv and jsonl are written as the rows arrive (the stream); their messages go to
// standard error, so that the data stays clean.
enum class Format { kTable, kJson, kCsv, kTsv, kJsonl };

// Where the lines of the text sent to the library came from, so that a message's line names
// the user's own file and line (0-based index: the line of the text sent, less one).
struct LineMap {
  struct Origin {
    std::string file;  // "" for the text the user gave first (-Q, the first -i file)
    int64_t line;
  };
  std::vector<Origin> lines;
  int64_t offset = 0;  // lines of the text sent that came before the batch being shown
  // "12", or "4 (lib/part.sql)" for a line of another file; the number itself when unknown.
  std::string describe(int64_t line) const;
};

struct Output {
  FILE* out = stdout;
  std::string path;  // -o FILE, or "" for standard output
  Format format = Format::kTable;
  bool pretty = false;
  std::string null_text;  // --null: how csv and tsv write NULL (default: an empty field)
  TextStyle style;
  std::string command;  // "zelk query": the prefix of this run's messages
  // Each write reaches the file at once: on a terminal, and for tables and JSON (whose messages
  // share the output). Rows streamed as csv, tsv or jsonl into a file or pipe are buffered.
  bool flush_each = true;
};

// --format, --pretty, --max-width, -o and the text output options.
const std::vector<OptionDef>& output_options();

// Reads the output options; opens -o's file. Throws UsageError.
Output read_output(const ParsedArgs& args, const std::string& command);

// Writes text; a failed write is remembered (output_failed) and said once on standard error.
void write_out(const Output& o, const std::string& text);
void write_out(const Output& o, const char* data, size_t size);
// Flushes and closes the output: false, with the reason said, when any write or the close
// failed. The exit status is then 1.
bool finish_output(const Output& o);
bool output_failed();

// Prints one answer the chosen way and releases it. Returns the exit status: 0 when the
// answer's "ok" is true, 1 otherwise (an error envelope, a failed command, no answer).
int emit_answer(char* answer, const Output& out, const LineMap* lines = nullptr);
// The same for an answer's text.
int emit_answer_text(const std::string& text, const Output& out, const LineMap* lines = nullptr);

// The server this run connects to, for the plain words of a connection failure.
void set_connection_label(const std::string& host, int port, int timeout_s);
// db-lib's connection errors ("... (dberr=20009, oserr=111: Connection refused)") said plainly
// with their cause, db-lib's own text and numbers kept after it; other texts unchanged.
std::string plain_error(const std::string& error);

// "(1 row affected)\n", "(3 rows affected)\n": n and the word for its number.
std::string plural(int64_t n, const char* one, const char* many);

// "Msg 547, Level 16, State 0, Server S, Procedure P, Line 7" (server and procedure only when
// given).
std::string message_heading(int64_t number, int64_t severity, int64_t state,
                            const std::string& server, const std::string& procedure,
                            const std::string& line);

// One server message as a console shows it, added to `out`: "Query cancelled." for a cancel,
// "Msg 208, Level 16, State 1, Server S, Line 3" and the text for an error (the line as
// LineMap names it where the message has a script line), the text alone otherwise. Returns
// true for an error.
bool console_message(yyjson_val* message, const LineMap* lines, std::string& out);
// "(N rows affected)" for each count a statement of the batch (or batch_end event) reported;
// answers without the list give their sum when it is above 0.
void row_counts(yyjson_val* batch, std::string& out);

// The table form of an answer (what --format table prints); false for a text that is not an
// answer of a known shape. Error texts of failed answers go to `err`.
bool render_answer(const std::string& answer, const TextStyle& style, std::string* out,
                   std::string* err, const LineMap* lines = nullptr);
inline bool render_answer(const std::string& answer, int max_width, std::string* out,
                          std::string* err) {
  TextStyle s;
  s.max_width = max_width;
  return render_answer(answer, s, out, err);
}

}  // namespace zelk
