// Where and how answers are printed: JSON as the library wrote it, indented JSON, or tables.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "args.h"

namespace zelk {

enum class Format { kTable, kJson };

struct Output {
  FILE* out = stdout;
  Format format = Format::kJson;
  bool pretty = false;
  int max_width = 40;  // widest table column, in terminal columns
  std::string command;  // "zelk query": the prefix of this run's messages
};

// --format, --pretty, --max-width and -o.
const std::vector<OptionSpec>& output_options();

// Reads the output options; opens -o's file. The default format is table when the output is
// a terminal and JSON otherwise. Throws UsageError.
Output read_output(const ParsedArgs& args, const std::string& command);

// Prints one answer the chosen way and releases it. Returns the exit status: 0 when the
// answer's "ok" is true, 1 otherwise (an error envelope, a failed command, no answer).
int emit_answer(char* answer, const Output& out);

// The table form of an answer (what --format table prints); false for a text that is not an
// answer of a known shape. Error texts of failed answers go to `err`.
bool render_answer(const std::string& answer, int max_width, std::string* out, std::string* err);

}  // namespace zelk
