// csv, tsv and jsonl: a batch's rows written as the library streams them, whatever the size of
// the result; its messages, in console form, on standard error.
#pragma once

#include <string>

#include "output.h"

namespace zelk {

// Runs `sql` on the query window's session through the stream. Returns the library's answer
// (free it with zelk_core_free; null when it gave none); *errors_shown tells whether the
// server's errors were printed. `lines` names the user's lines in messages. max_rows > 0
// writes at most that many rows of each result (the rest are read and left out, and said).
char* stream_batch(const std::string& session, const std::string& sql, int timeout_s,
                   int max_rows, const Output& out, const LineMap* lines, bool* errors_shown);

// One field as csv writes it (RFC 4180: quoted when it holds a comma, a quote, CR or LF, the
// quotes doubled; an empty text quoted, so that it differs from NULL) and as tsv writes it
// (backslash escapes for tab, CR, LF and backslash).
std::string csv_field(const std::string& text);
std::string tsv_field(const std::string& text);

}  // namespace zelk
