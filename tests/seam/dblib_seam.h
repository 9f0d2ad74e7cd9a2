// A seam in front of a few db-lib functions, for faults db-lib cannot be made to show on
// demand: a failing dbinit, a row fetch that fails on a live session, calls that write
// db-lib's process-wide settings at the same moment, and a cancel that lands between two
// batches. Each replacement forwards to db-lib.
#pragma once

#include <atomic>

namespace seam {

// dbinit: this many calls fail before db-lib's own is reached; counts of db-lib's own calls
// and of calls that overlapped another one.
extern std::atomic<int> dbinit_failures;
extern std::atomic<int> dbinit_real_calls;
extern std::atomic<int> dbinit_overlaps;

// dbsetlogintime, dbsettime and dbsetopt: calls that ran while another one was inside.
// Each stays inside a little while, so that calls made without a lock overlap.
extern std::atomic<int> settings_overlaps;
extern std::atomic<int> settings_calls;

// dbnextrow: the call with this number (1 the next one; 0 off), counting calls on results with
// columns, answers FAIL without reading,
// after reporting `row_failure_text` through the library's error handler when it is set.
extern std::atomic<int> fail_row_call;
extern const char* row_failure_text;

// dbresults: when it answers NO_MORE_RESULTS for the batch whose text is `cancel_after_text`,
// zelk_core_cancel(`cancel_request_id`) runs first: a cancel that lands between two batches.
extern std::atomic<const char*> cancel_after_text;
extern const char* cancel_request_id;

}  // namespace seam
