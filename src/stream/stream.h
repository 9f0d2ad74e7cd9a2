// Streaming a query: rows and messages handed to the host's sink as they arrive, one minified
// JSON event per call, in the order the server sent them. Memory stays flat whatever the size
// of the result: one page of rows is held at a time.
#pragma once

#include "query/query.h"
#include "zelk_core.h"

enum {
  ZK_STREAM_FIRST_PAGE_ROWS = 100,   // the first rows of a result show at once
  ZK_STREAM_PAGE_ROWS = 1000,        // later pages: at most this many rows ...
  ZK_STREAM_PAGE_BYTES = 1 << 20,    // ... or about this much JSON, whichever comes first
};

extern const char zk_stream_stopped_by_host_text[];  // "stopped by the host"

// One streaming call: where events go and what has gone there.
struct zk_stream {
  zelk_core_sink sink;
  void* context;
  zk_json_out out;     // the event being written
  bool stopped;        // the sink asked to stop: nothing more is sent to it
  bool failed;         // the event could not be written (out of memory, text not UTF-8)
  int msg_index;       // the capture record's messages sent so far
  int batch;           // the running batch's number
  int start_line;      // its first line in the whole text
  int batches;         // batches sent
  int64_t rows;        // rows sent, every result
  bool page_open;      // a "rows" event is being written: `{...,"rows":[` and page_rows rows
  int page_rows;
};

void zk_stream_init(zk_stream* s, zelk_core_sink sink, void* context);
void zk_stream_free(zk_stream* s);

// Sends the event written in s->out (then empties it): false when the call must end (the sink
// stopped it, or the event is incomplete).
bool zk_stream_emit(zk_stream* s);
// Sends the messages the capture record gained since the last call as "message" events.
bool zk_stream_messages(zk_stream* s);
// Ends and sends the rows event under way, if any.
bool zk_stream_flush_page(zk_stream* s);

// While one is held, every message db-lib hands over goes to the sink at once (after the rows
// page under way), even while db-lib still waits for the rest of the batch.
struct zk_stream_listening {
  explicit zk_stream_listening(zk_stream* s);
  ~zk_stream_listening();
  zk_stream_listening(const zk_stream_listening&) = delete;
  zk_stream_listening& operator=(const zk_stream_listening&) = delete;
};

// Runs the text batch by batch on the session, streaming every event. Returns 0 when every
// batch succeeded, -1 otherwise (the error text says why: a failed batch, a cancel, the sink's
// stop, a dead session).
int zk_stream_script(DBPROCESS* dbproc, const char* sql, zk_stream* s);

// The return answer's first members: "ok", "spid", "elapsed_ms", "batches", "rows", "error".
bool zk_stream_answer(yyjson_mut_doc* doc, const zk_stream* s, int spid, int64_t elapsed_ms,
                      const char* error);
