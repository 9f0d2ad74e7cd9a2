// The query command's run of a whole SQL text on an open session, shared by the per-call query
// and the query windows, and what a closing session leaves behind.
#pragma once

#include "exec/exec.h"

struct zk_query_script_run {
  bool failed;    // some batch failed (the error text says why)
  bool full;      // the document had no room for some value
  int msg_index;  // the capture record's messages handed to the batches so far
  int not_run;    // batches never sent: the run stopped at a lost session or a cancel
};
// Splits the text at GO and runs it batch by batch into the root's "batches" array, rows into
// `rows`. Returns 0, or -1 when a batch failed; when the text could not be split at all (out of
// memory) nothing ran and the root has no "batches".
int zk_query_run_script(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                        zk_json_out* rows, zk_query_script_run* run);
// The two halves of zk_query_run_script. The split: 0, or -1 with the reason ("GO count must be 1
// to 1000000 (line N)", out of memory); a text without batches becomes one batch of the whole.
int zk_query_split_script(const char* sql, zk_batch_list* batches);
// Runs the batches, each "GO n" batch n times (each run a batch of the answer with "repeat").
int zk_query_run_batches(DBPROCESS* dbproc, const zk_batch_list* batches, int max_rows,
                         yyjson_mut_doc* doc, zk_json_out* rows, zk_query_script_run* run);
// The run's error for the answer, or null when every batch succeeded.
const char* zk_query_script_error(const zk_query_script_run* run);
// The query answer's closing members: "messages" (when no batch took them), "ok" (no error),
// "spid", "elapsed_ms", "error", then "batches_not_run" when some were. False when the document
// is full.
bool zk_query_close_answer(yyjson_mut_doc* doc, zk_query_script_run* run, int spid,
                           int64_t elapsed_ms, const char* error);

// Transactions a script left open on a session about to close (src/query/left_open.cpp):
// sends the rollback and answers how many there were; 0 on a dead session; -1 when the count
// could not be read.
int zk_query_roll_back_left_open(DBPROCESS* dbproc);
extern const char zk_query_left_open_text[];  // printf form with the count
extern const char zk_query_tran_count_unknown_text[];
// Whether every batch is a plain SELECT that can neither open a transaction nor run code that
// could (src/query/reads_only.cpp); false whenever that is not plain from the text alone.
bool zk_query_script_reads_only(const zk_batch_list* batches);
// The session's @@TRANCOUNT, or -1 when it could not be read (a dead session, a failed statement).
int zk_query_tran_count(DBPROCESS* dbproc);
