// Talking to the server through db-lib: db-lib's message handlers, sessions and their
// settings, the cancel from another thread, the walk over results and rows, cells and their
// values, the answer writer and the batch runner. Every command folder builds on this.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"

// ---------------------------------------------------------------------------------------------
// db-lib's handlers (src/exec/handlers.cpp): they fill the calling thread's capture record.

int zk_err_handler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                   char* oserrstr);
int zk_msg_handler(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext,
                   char* srvname, char* procname, int line);
void zk_install_handlers();
// Called on the calling thread by the message handler after each message it records, while
// db-lib is still reading (null: none). Streaming hands messages over from here.
using zk_msg_listener = void (*)(void* context);
void zk_set_msg_listener(zk_msg_listener listener, void* context);
// Called on the calling thread by db-lib's interrupt check, which it makes after each second
// of waiting for a silent server (null: none). Streaming hands over the rows it holds from here.
void zk_set_wait_listener(zk_msg_listener listener, void* context);

// ---------------------------------------------------------------------------------------------
// Sessions (src/exec/session.cpp)

extern int zk_dbinit_done;
int zk_dbinit_once();
DBPROCESS* zk_open(const zk_conn* c, const char* database);
// Whether the session the calling thread opened last with zk_open runs wholly in TLS (the
// call asked for encryption and the opening confirmed it).
bool zk_opened_encrypted();
// For the error handler: while the calling thread's dbopen is logging in, db-lib's time-out
// 20003 comes once a second (its sections say so); answers INT_CONTINUE while the call's own
// login time-out lasts, -1 otherwise (the handler then answers as usual). The first such
// report also installs the call's interrupt check, so that a cancel acts at once from then on.
int zk_login_wait_answer(DBPROCESS* dbproc, int dberr);
// The statements every session starts with, sent as one batch on a fresh session: the options
// the SQL Server tools set, the text size and, when `database` is named, the switch to it.
// 0, or -1 with the server's or db-lib's reason (the session is then unusable for the command).
int zk_run_opening(DBPROCESS* dbproc, const char* database);
void zk_close(DBPROCESS* dbproc);
// The session's own statement time-out, which another thread's opening leaves alone.
void zk_set_session_timeout(DBPROCESS* dbproc, int seconds);
// The database a command works in: its argument, else the settings' database, else "master";
// "" with "database": null (the session then stays where the login put it).
const char* zk_pick_database(const char* database, const zk_conn* c);
// As zk_pick_database, for commands that write the database's name into their statements:
// with "database": null the login's default database is asked for by name (a session of its
// own). The text lives until the thread's next call; null on failure, with the reason.
const char* zk_name_database(const char* database, const zk_conn* c);

// The library's own freetds.conf (src/exec/tds_config.cpp): one section per distinct target,
// encryption setting and time-outs, in a private 0700 directory db-lib is pointed at once.
struct zk_tds_target {
  const char* host;
  int port;
  int encrypt;
  int trust_server_certificate;
  int check_host_name;
  const char* ca_file;  // a path or "system"; read only with encrypt and without trust
  int query_timeout_s;  // 0: none
};
// Once, under db-lib's lock after dbinit: makes the directory and the file, calls dbsetifile.
int zk_tds_config_init();
// A host name that can stand in the file unchanged (and so reaches db-lib as given).
bool zk_host_usable(const char* host);
// The section for the target, added when new, held until released: the name to give dbopen.
// -1 with the reason (a host name that cannot be used, an unreadable CA file).
int zk_tds_section_acquire(const zk_tds_target* t, char* name, size_t cap);
void zk_tds_section_release(const char* name);
size_t zk_tds_section_count();
std::string zk_tds_config_path();
// Removes the private directory, as the library does when it is unloaded or the process ends;
// only the process that made it removes it (a forked child leaves it to its parent).
void zk_tds_config_remove();

// Why an encrypted login failed, found by a short TLS handshake of its own against the server
// (src/exec/tls_probe.cpp): 0 with the reason as the error text, or -1 when the probe found
// nothing wrong (db-lib's own text then stands).
int zk_tls_explain_refusal(const zk_tds_target* t, int wait_ms);

// ---------------------------------------------------------------------------------------------
// Cancel from another thread (src/exec/cancel.cpp). A call is listed under its request id from
// its session's opening until the call returns; zelk_core_cancel only raises the call's flag.
// The calling thread acts on it: db-lib's interrupt check (after each second of server
// silence) and the walk's checks between rows, results and statements.

extern const char zk_cancelled_text[];  // "cancelled by request"
enum { ZK_REQUEST_ID_CAP = 64 };

// Raises the flag of every running call listed under the id; returns how many there were.
int zk_cancel_request(const char* request_id);
// Lists the calling thread's call under the id (an empty id lists nothing). A call already
// listed under the same id stays as it is, flag included.
void zk_cancel_enter(const char* request_id);
// Ends the calling thread's listing; called when the exported call returns.
void zk_cancel_leave();
// 1 when the calling thread's call has been cancelled.
int zk_cancel_requested();
// After the login: -1 with the cancel text when the call was cancelled meanwhile; otherwise
// installs the interrupt check on the session of a listed call and returns 0.
int zk_cancel_watch(DBPROCESS* dbproc);
// Installs the interrupt check on a session that outlives its opening call (a query window),
// whose later calls are listed under the session's id.
void zk_cancel_install(DBPROCESS* dbproc);
// The same for a session still logging in, when the calling thread's call is listed.
void zk_cancel_watch_login(DBPROCESS* dbproc);
// Marks the calling thread's dbopen as logging in (db-lib's time-out then cannot be answered
// with an attention: nothing has been sent that the server could acknowledge).
void zk_cancel_set_logging_in(bool on);
// The signal that wakes a call's thread at once (0: none, db-lib's once-a-second poll only):
// chosen and installed once, on the first opening (see zelk_core.h, ZELK_CANCEL_SIGNAL).
int zk_cancel_signal();
void zk_cancel_signal_init();
// For the error handler: db-lib's answer to error `dberr` on a cancelled call (the time-out
// 20003 that the interrupt check provoked sends the attention), or -1 when the call was not
// cancelled and the handler answers as usual.
int zk_cancel_on_error(DBPROCESS* dbproc, int dberr);
// For the walk: 1 when the call was cancelled. The error text is then the cancel text and the
// server has been told to stop what it was sending (dbcancel, once, on this thread).
int zk_cancel_check(DBPROCESS* dbproc);
// While one is held, the calling thread's cancel is not acted upon, so that the statement that
// undoes a cancelled call's work (a ROLLBACK) still runs; a time-out still ends it.
struct zk_cancel_pause {
  zk_cancel_pause();
  ~zk_cancel_pause();
  zk_cancel_pause(const zk_cancel_pause&) = delete;
  zk_cancel_pause& operator=(const zk_cancel_pause&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The walk over a sent command's results and rows (src/exec/walk.cpp). Every reader of results
// goes through these: on a connection db-lib reports dead each db-lib call answers FAIL, so
// every step checks DBDEAD and ends with -1 and the text db-lib's handler left.

// dbfreebuf, dbcmd, dbsqlexec: 0, or -1 with "dbcmd() failed" / "dbsqlexec() failed" (the
// latter only when no text exists). After -1 nothing is pending on the session. A text that is
// not valid UTF-8 is never sent ("statement text is not valid UTF-8"): db-lib would send it cut
// at the first bad byte, which can be another statement.
int zk_send(DBPROCESS* dbproc, const char* sql);
// As zk_send, but when the first statement failed on a live session (dbsqlexec FAIL) the
// results of the later statements stay for the caller to walk: answers 1 then.
int zk_send_keep(DBPROCESS* dbproc, const char* sql);
// The next result: 1 (dbresults SUCCEED), 0 when no result is left, -1 when the connection is
// dead. A failed statement's FAIL is passed over. The rows of the result before must be read.
int zk_next_result(DBPROCESS* dbproc);
// The next row of the current result: 1, 0 when there is none left, -1 when the connection is
// dead or a row could not be fetched (the result's other rows are then dropped; the session
// goes on with its next result).
int zk_next_row(DBPROCESS* dbproc);
// A walk through one result's rows that looks at the cancel mark once every
// ZK_CANCEL_ROW_STRIDE rows instead of before each: rows read as fast as db-lib decodes them
// run a few microseconds past a cancel at most, and a wait for the server still ends at once
// (db-lib's interrupt check). Zero-initialise one per walk, on the walking thread.
enum { ZK_CANCEL_ROW_STRIDE = 64 };
struct zk_row_walk {
  zk_capture* cap;    // the thread's capture record, looked up at the first row
  unsigned unchecked;  // rows left before the cancel mark is looked at again
};
// As zk_next_row, within the walk w.
int zk_walk_row(DBPROCESS* dbproc, zk_row_walk* w);
// Reads and drops the remaining rows of the current result: 0, or -1 (as zk_next_row).
int zk_skip_rows(DBPROCESS* dbproc);
// Reads and drops every remaining result and row: 0, or -1 (connection dead, or a row that
// could not be fetched).
int zk_skip_results(DBPROCESS* dbproc);

// One statement's result read the library's way: open, rows (zk_next_row), close.
// The next result with columns (passing over those without): 1, 0 when none is left, -1 when
// the connection is dead. The rows of the result before must be read.
int zk_next_result_with_columns(DBPROCESS* dbproc);
// How a read takes a failure that is not its own row fetch. `lenient`: a statement that failed
// among the results is passed over (its error is recorded). `strict`: any failure during the
// read fails it at its close (a server error above severity 10 before, among or after the rows,
// a row that could not be fetched, a dead connection), so rows cut short never pass for all of
// them. A strict read clears the capture record's failure flag when it opens.
enum class zk_fetch { lenient, strict };
// Sends sql and moves to its first result with columns: 1, or 0 when it gave none (then close
// the read); -1 when the send failed or the connection died (nothing is left to close).
int zk_open_result(DBPROCESS* dbproc, const char* sql, zk_fetch fetch = zk_fetch::lenient);
// The end of a read: the results left are read off the wire so that the session takes its next
// statement. Returns rc, or -1 when that failed, the connection is dead or (strict) the read met
// a failure; the error text is the one db-lib's or the server's handler left, if any.
int zk_close_result(DBPROCESS* dbproc, int rc, zk_fetch fetch = zk_fetch::lenient);

// ---------------------------------------------------------------------------------------------
// The table catalogue (src/exec/table_catalogue.cpp): a user table's columns and primary key,
// read strictly for the edit grid and the scripts alike. An empty list is an answer (no such
// table, no key, or names no table can have); a read that went wrong in any way is a failure,
// never a list cut short.

// A type as the catalogue writes it: its name and "(n)", "(max)" or "(p,s)".
enum { ZK_TYPE_TEXT_CAP = ZK_NAME_MAX_BYTES + 32 };
struct zk_table_column {
  char name[ZK_NAME_MAX_BYTES + 1];
  char type[ZK_TYPE_TEXT_CAP];
  bool is_identity;
  bool is_computed;  // the server computes it: no edit or template assigns it
  bool nullable;
};
using zk_table_columns = std::vector<zk_table_column>;
// How much the column list tells. `brief`: every column, its type's length, precision and scale.
// `full`: also the fraction digits of time, datetime2 and datetimeoffset ("datetime2(3)"), and a
// column set left out (an XML view of the sparse columns, which are listed themselves).
enum class zk_column_detail { brief, full };
// The columns of schema.table in column order: 0 (empty: no such table), or -1 with the reason
// (db-lib's, the server's, or what was wrong with the catalogue's answer).
int zk_read_table_columns(DBPROCESS* dbproc, const char* schema, const char* table,
                          zk_column_detail detail, zk_table_columns* out);
// The primary-key column names in key order: 0 (empty: no key), or -1 as above.
int zk_read_primary_key(DBPROCESS* dbproc, const char* schema, const char* table,
                        std::vector<std::string>* out);
// The whole text of a catalogue cell into out[cap] (the empty text, *is_null set, for NULL): 0,
// or -1 when it does not fit or holds a NUL. Character data arrives in the client's character
// set, so its bytes are the text, never cut; other types are rendered as every cell is.
int zk_cell_whole_text(DBPROCESS* dbproc, int col, char* out, size_t cap, int* is_null);
// A flag cell (bit, or 0/1): true when it is not NULL and its text begins with "1". Column 0
// (a column the result lacks) reads false.
bool zk_cell_flag(DBPROCESS* dbproc, int col);

// ---------------------------------------------------------------------------------------------
// Columns and cells (src/exec/coltype.cpp, src/exec/cell.cpp)

// db-lib's binary types, and its character types (char, varchar, nchar, nvarchar, text, ntext).
inline bool zk_is_byte_type(int code) {
  return code == SYBIMAGE || code == SYBVARBINARY || code == SYBBINARY;
}
inline bool zk_is_char_type(int code) {
  return code == SYBCHAR || code == SYBVARCHAR || code == SYBNVARCHAR || code == SYBTEXT ||
         code == SYBNTEXT;
}

// Typed JSON values (src/exec/typed_value.cpp), chosen by the column's type name, in this
// order: a name holding "int", the name "bit", one holding "float" or "real", one holding
// "numeric", "decimal" or "money" (written with db-lib's exact digits); anything else is text.
enum class zk_kind { integer, bit, real, exact, text };
zk_kind zk_kind_of(const char* type_name);

// How a column's cells are read (src/exec/cell_bytes.cpp), worked out once per result set:
// the value's kind and, where the bytes db-lib holds give the same value as its conversion to
// text, the direct reading of them.
struct zk_cell_plan {
  int ready;  // 0: not worked out (zk_append_row then works it out for each cell)
  zk_kind kind;
  int code;   // db-lib's type code
  int form;   // the direct reading (0: db-lib's conversion)
  int trim;   // declared char(n) or nchar(n): trailing blanks are padding, removed
  int fraction_digits;  // of a date or time type: the digits after the second's point
  int classic;          // the session asked for db-lib's own date texts
  int fixed_len;        // bytes of every non-NULL value of a direct fixed-width form, else 0
};


struct zk_col {
  char name[ZK_COL_NAME_CAP];
  char type[64];
  int nullable;
  int type_code;
  zk_cell_plan plan;  // filled by zk_describe_cols
};

void zk_col_type_name(DBPROCESS* dbproc, int col, char* out /* 64 bytes */);
int zk_col_idx(DBPROCESS* dbproc, const char* name);
// Fills cols[0..n) for the current result: name ("" for an unnamed column), type name and
// code; nullable from db-lib's column info when asked, 1 otherwise.
void zk_describe_cols(DBPROCESS* dbproc, zk_col* cols, int n, bool ask_nullable);
int zk_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null);
// The rendering of a non-NULL value's bytes through db-lib (dbproc may be null), as the plan's
// column declares it: 0 with the text's length, or -1 when db-lib cannot convert the value.
// Dates and times are ISO 8601 texts from db-lib's date cracking, or db-lib's own texts
// (a datetimeoffset's with its offset after a blank) when the plan says classic.
int zk_render_data(DBPROCESS* dbproc, const zk_cell_plan* plan, const BYTE* data, DBINT len,
                   char* buf, size_t size, size_t* out_len);

// Date and time texts (src/exec/date_text.cpp).
struct zk_moment {
  int year, month, day;  // month 1..12
  int hour, minute, second;
  uint32_t frac;   // of the second, in 100 ns units
  int offset_min;  // datetimeoffset: the offset from UTC; the other fields are local time
};
enum class zk_date_shape { date, time, datetime, offset };
// The shape of db-lib's date and time type codes; false for any other code.
bool zk_date_shape_of(int code, zk_date_shape* shape);
// "2024-01-05", "13:45:01.1234567", "2023-01-09T08:15:00.003", "...T13:05:09+05:30" with
// `fraction_digits` (0..7) after the point; out holds at least 48 bytes; returns the length.
size_t zk_iso_text(const zk_moment* m, zk_date_shape shape, int fraction_digits, char* out);
size_t zk_offset_text(int offset_min, char* out);  // "+05:30", "-14:00", "+00:00"
bool zk_moment_valid(const zk_moment* m);  // every field in its range, years 1 to 9999
// Civil date of a day count from 1900-01-01 (negative before it).
void zk_civil_from_days(long days, int* year, int* month, int* day);
// The session's date texts: ISO 8601 (the default) or db-lib's own.
void zk_set_date_form(DBPROCESS* dbproc, int classic);
int zk_classic_dates(DBPROCESS* dbproc);
// Returns 0, or -1 when the document had no room for a value (that value is left out).
int zk_append_row(DBPROCESS* dbproc, yyjson_mut_doc* doc, yyjson_mut_val* row, const zk_col* cols,
                  int ncols, char* buf, size_t size);

// One cell as a typed value, on its way to a yyjson document or to an answer text. Texts are
// not owned: they point at db-lib's row data or at the caller's rendering buffer.
struct zk_value {
  enum class tag { null, conv_err, boolean, uint, sint, real, number, text, hex } t;
  bool b;
  uint64_t u;
  int64_t i;
  double d;
  const char* s;  // text, or the bytes of hex ("0x" and two digits per byte)
  size_t n;       // length of s
  char num[100];  // number: a decimal's exact digits, written as they stand
};
// The value of a rendered cell's text; text that is no number of its kind stays a string.
void zk_value_of_text(zk_kind kind, const char* text, size_t len, zk_value* v);
// The same as a yyjson value; null when the document has no room.
yyjson_mut_val* zk_typed_value(yyjson_mut_doc* doc, zk_kind kind, const char* text, size_t len);
yyjson_mut_val* zk_value_to_doc(yyjson_mut_doc* doc, const zk_value* v, char* buf, size_t size);

// The plan of a column of type code `code` named `type_name` (zk_col_type_name's name). With
// dbproc, db-lib's date-time texts are checked once against the direct form (db-lib's own
// configuration may set another); without, dates go through db-lib's conversion.
// `classic` chooses the date texts; -1 takes the session's choice.
zk_cell_plan zk_plan_cell(DBPROCESS* dbproc, int code, const char* type_name, int classic = -1);
// One cell from its bytes: the direct reading where the plan has one, otherwise db-lib's
// conversion into buf (dbproc may be null) read back as the plan's kind. A value of the
// byte types keeps as many bytes as fit buf in hexadecimal. Returns 0, or -1 when db-lib
// cannot convert the type (then v is conv_err).
int zk_cell_from_data(DBPROCESS* dbproc, const zk_cell_plan* plan, const BYTE* data, DBINT len,
                      char* buf, size_t size, zk_value* v);
// The current row's cell `col` (1-based) as zk_cell_from_data gives it; NULL as null.
int zk_cell_value(DBPROCESS* dbproc, int col, const zk_cell_plan* plan, char* buf, size_t size,
                  zk_value* v);
// Tests: every cell through db-lib's conversion and every row into the document, as the
// library did before it read values directly (the reference the direct readings must equal).
void zk_set_reference_cells(bool on);
bool zk_reference_cells();

// ---------------------------------------------------------------------------------------------
// An answer text written straight into one growing buffer (src/exec/json_out.cpp). Numbers and
// strings come out byte for byte as yyjson writes them without flags; a string that is not
// valid UTF-8 is refused as yyjson refuses it. Memory comes from zk_alc().

struct zk_json_out {
  char* buf;
  size_t len;
  size_t cap;
  int oom;      // an allocation failed: the text is incomplete
  int invalid;  // a string was not valid UTF-8 (nothing was written for it)
  size_t* segs;  // ends of the row arrays written by the batch runner, in order
  int nsegs;
  int segs_cap;
};
void zk_out_init(zk_json_out* o);
void zk_out_free(zk_json_out* o);
// A text being written, freed on every path (zk_finish_spliced takes its buffer).
struct zk_json_out_guard {
  zk_json_out o;
  zk_json_out_guard() { zk_out_init(&o); }
  ~zk_json_out_guard() { zk_out_free(&o); }
  zk_json_out_guard(const zk_json_out_guard&) = delete;
  zk_json_out_guard& operator=(const zk_json_out_guard&) = delete;
};
void zk_out_raw(zk_json_out* o, const char* s, size_t n);
// One byte: inline while the buffer has room, as a row writes one or two for every cell.
inline void zk_out_char(zk_json_out* o, char c) {
  if (o->len < o->cap && !o->oom) {
    o->buf[o->len++] = c;
    return;
  }
  zk_out_raw(o, &c, 1);
}
void zk_out_str(zk_json_out* o, const char* s, size_t n);
void zk_out_value(zk_json_out* o, const zk_value* v);
// An integer, JSON text already written (a literal such as `{"event":`), and a NUL-terminated
// text as a JSON string: what the stream's events are made of.
void zk_out_int(zk_json_out* o, int64_t v);
inline void zk_out_json(zk_json_out* o, const char* s) { zk_out_raw(o, s, strlen(s)); }
inline void zk_out_text(zk_json_out* o, const char* s) { zk_out_str(o, s, strlen(s)); }
// The current row as a JSON array of its typed values (after a ',' when comma), as the query
// answer and the stream both write it; its cut cells are added to cuts[0..n), counted from the
// lengths the cells were read with (buf: ZK_RENDER_CAP bytes).
void zk_write_row(DBPROCESS* dbproc, zk_json_out* out, const zk_col* cols, int n, char* buf,
                  bool comma, int64_t* cuts);
// Marks the end of one result set's row array (see zk_finish_spliced).
void zk_out_end_segment(zk_json_out* o);
// A finite double as yyjson writes it (shortest text that reads back the same): its length;
// out holds at least 40 bytes.
size_t zk_json_real(double v, char* out);
// Whether yyjson would write s[0..n) as a string (valid UTF-8).
bool zk_json_str_valid(const char* s, size_t n);
// The raw value that stands for one row array in the document until zk_finish_spliced.
extern const char zk_rows_marker[2];
// Writes the document as zk_finish_doc does, with each row marker replaced by the next row
// array of `rows`, in order; frees the document and the rows buffer.
char* zk_finish_spliced(yyjson_mut_doc* doc, zk_json_out* rows);

// ---------------------------------------------------------------------------------------------
// Batch runner and statement helpers (src/exec/batch.cpp, src/exec/helpers.cpp)

struct zk_batch {
  yyjson_mut_doc* doc;
  yyjson_mut_val* results;
  int64_t rows_total;
  int64_t rows_affected;
  // The count of each statement without columns that reported one (0 included), in order;
  // null without a document.
  yyjson_mut_val* row_counts;
  int incomplete;  // 1 when the document had no room for some value (the run then fails)
  // When set, each result set's rows are written here as text and its "rows" holds
  // zk_rows_marker (the answer is then written with zk_finish_spliced). Null: rows in `doc`.
  zk_json_out* rows_out;
};
void zk_batch_init(zk_batch* b, yyjson_mut_doc* doc);
// Why a batch ended when a result without columns carried rows (db-lib closes the connection).
extern const char zk_rows_without_columns_text[];
// Reads off the rows of a result without columns: 0, or -1 (a row could not be read; when
// db-lib closed the connection over it, the error text says why).
int zk_skip_columnless_rows(DBPROCESS* dbproc);
// Whether cell `v`, read from a value of `len` bytes of type code `code`, holds less than the
// value: the rendering buffer has room for ZK_RENDER_CAP - 1 bytes of text (half as many bytes
// as hexadecimal), and what does not fit is cut. Only a value longer than
// (ZK_RENDER_CAP - 3) / 2 bytes can be.
bool zk_value_cut(int code, DBINT len, const zk_value& v);
int zk_run_batch(DBPROCESS* dbproc, const char* sql, int max_rows, zk_batch* b);

// The walk over one batch's results in the server's order, shared by the batch runner and the
// stream. Each result with columns goes to the visitor; the others' rows are read off and their
// counts added up.
struct zk_batch_visitor {
  void* context;
  // Before each result is read (may be null): false fails the batch and ends the walk.
  bool (*before_result)(void* context);
  // A result with ncols > 0 columns, whose rows are the visitor's to read: 0, or -1 to end the
  // walk; what is left is then read off, so the session stays in step.
  int (*result)(DBPROCESS* dbproc, int ncols, void* context);
  // The count of a statement without columns that reported one, 0 included (may be null).
  void (*count)(DBINT count, void* context);
  // Whether the visitor stopped the server's answer itself (may be null): nothing is read off.
  bool (*stopped)(void* context);
};
// 0, or -1 when the batch failed: a statement's error above severity 10, a row that could not
// be read, a dead connection, the visitor's -1. *sent: whether the batch reached the server.
// The counts above 0 are added to *rows_affected.
int zk_walk_batch(DBPROCESS* dbproc, const char* sql, const zk_batch_visitor* v, bool* sent,
                  int64_t* rows_affected);

int zk_scalar(DBPROCESS* dbproc, const char* sql, char* out, size_t size);
int zk_exec_simple(DBPROCESS* dbproc, const char* sql);
// `incomplete`, when given, is set to 1 when the document had no room for some column or row
// (the call then fails with "out of memory" and the arrays are not to be answered).
int zk_select_to_json(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                      yyjson_mut_val* cols, yyjson_mut_val* rows, int* row_count,
                      int* incomplete = nullptr);
// As zk_select_to_json without the columns; `fetch` as for zk_open_result.
int zk_select_rows_only(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                        yyjson_mut_val* rows, int* row_count,
                        zk_fetch fetch = zk_fetch::lenient);

// A statement run for its effect on a session of its own, opened in `database` and closed
// before the answer is written (src/exec/effect.cpp).
struct zk_effect_run {
  bool ok;             // it ran, and nothing failed on the way
  const char* error;   // null when ok: the thread's error text, else `fallback`
  int message_index;   // the statement's first message in the capture record
  int64_t elapsed_ms;  // the statement's own time, the opening left out
  bool encrypted;      // the session ran wholly in TLS
};
// 0 with *out filled, or -1 when the session could not be opened (the error text says why).
int zk_run_for_effect(const zk_conn* conn, const char* database, const char* statement,
                      const char* fallback, zk_effect_run* out);

// Appends the record's messages from *index on to a "messages" array of `target` (consumed
// even when there is no target) and moves *index past them. Each message's "script_line" is its
// line in the whole text, counted from `start_line`, the batch's first line (0 for messages
// outside any batch: null). `informational`: errors are left out (the answer's "error" has
// them). False when the document is full (src/exec/messages_json.cpp).
bool zk_add_messages(yyjson_mut_doc* doc, yyjson_mut_val* target, const zk_capture* cap,
                     int* index, int start_line, bool informational = false);

// ---------------------------------------------------------------------------------------------
// Guards: release on every path.

struct zk_session_guard {
  DBPROCESS* p = nullptr;
  explicit zk_session_guard(DBPROCESS* s) : p(s) {}
  ~zk_session_guard() { zk_close(p); }
  void close() { zk_close(p); p = nullptr; }
  zk_session_guard(const zk_session_guard&) = delete;
  zk_session_guard& operator=(const zk_session_guard&) = delete;
};
