// The table form of a streamed run: a result's headings and first rows as soon as its first
// page arrives, its later rows page by page, and the server's messages in the order it sent
// them among the results, whatever the size of the result.
#pragma once

#include <string>

#include "output.h"

namespace zelk {

// Runs `sql` on the query window's session through the stream, printing as the events arrive.
// max_rows > 0 shows at most that many rows of each result (the rest are read and left out).
// Returns the library's answer (free it with zelk_core_free; null when it gave none);
// *errors_shown tells whether the server's errors were printed (the answer's "error" then
// repeats one).
char* stream_tables(const std::string& session, const std::string& sql, int timeout_s,
                    int max_rows, const Output& out, const LineMap* lines, bool* errors_shown);

// The lines that say which values of a result were cut to fit ("values_cut" of its
// result_end event), for standard error; "" when none were.
std::string cut_values_note(const Output& out, yyjson_val* result_end);

}  // namespace zelk
