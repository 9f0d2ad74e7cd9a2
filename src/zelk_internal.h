// Private header of zelk core: every shared type and every internal function.
// Internal functions return 0 / -1 (or a pointer, null on failure) and write the reason into the
// calling thread's capture record; nothing here throws across the C boundary.
#pragma once

#include <sybfront.h>
#include <sybdb.h>
#include <yyjson.h>

#include "common/limits.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------------------------
// Bounded text (src/common/text.cpp): every fixed capacity and its cut goes through here.
// A cut never splits a UTF-8 character: it falls at the last whole character that fits.

// Length of the longest prefix of s[0..len) that fits `max` bytes without ending inside a
// multi-byte character. Bytes that are not valid UTF-8 are left as they are.
size_t sx_utf8_fit(const char* s, size_t len, size_t max);

// Replaces, in place, every byte of s that is not part of a valid UTF-8 sequence by '?'.
// Returns the number of bytes replaced.
size_t sx_utf8_scrub(char* s);

// True when the whole NUL-terminated text is valid UTF-8 (null counts as valid).
bool sx_utf8_valid(const char* s);

// The text's length as SQL Server counts characters: UTF-16 code units.
size_t sx_utf16_length(const char* s);

// A text being built in a caller's buffer of `cap` bytes (at most cap-1 bytes and a NUL).
// Once a piece did not fit, the text is marked cut and later pieces are ignored.
struct sx_text {
  char* buf;
  size_t cap;
  size_t len;
  bool cut;
};
void sx_text_init(sx_text* t, char* buf, size_t cap);
void sx_text_append(sx_text* t, const char* s, size_t n);
void sx_text_puts(sx_text* t, const char* s);
void sx_text_printf(sx_text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sx_text_vprintf(sx_text* t, const char* fmt, va_list ap);

// Copies src (null counts as empty) into dst of `cap` bytes, cut as above.
void sx_copy_text(char* dst, size_t cap, const char* src);
void sx_format_text(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------------------------
// Capture record (src/common/capture.cpp)


// Server message numbers the library acts on.
enum sx_server_msgno {
  // Notices of a changed database context and language: every login and USE sends them, so
  // they are not captured.
  SX_MSG_DATABASE_CHANGED = 5701,
  SX_MSG_LANGUAGE_CHANGED = 5703,
};

struct sx_msg {
  char type[SX_MSG_TYPE_CAP];  // "error", "info" or "print"
  int number;
  int severity;
  int state;
  int line;
  int64_t rows_affected;
  char text[SX_MSG_TEXT_CAP];
  // Where the server says the message comes from; empty when it names none.
  char server[SX_MSG_NAME_CAP];
  char procedure[SX_MSG_NAME_CAP];
};

struct sx_capture {
  char error[SX_ERR_CAP];
  int has_error;
  int failed;
  sx_msg msgs[SX_MAX_MSGS];
  int msg_count;
  int64_t msgs_dropped;  // messages that found no room, counted so that answers can say so
  int info_count;        // informational entries among msgs
  // The numbers of the last db-lib error and the last server message the handlers saw (0 when
  // none): the library decides by these, never by the wording of a formatted text.
  int last_dberr;
  int last_msgno;
  int last_oserr;  // the system's error number that came with the last db-lib error
  // The db-lib error number that wrote `error` (0 when the library or a server message did).
  int error_dberr;
  // Server messages of severity above 10 since the record was reset, counted even when the
  // message list is full: any of them fails the batch it came in.
  int server_errors;
};

// Each thread's record is allocated on its first use and freed when the thread ends, so a
// thread that never calls the library pays nothing for it.
sx_capture* sx_cap();
void sx_reset();
void sx_seterr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* sx_err();
const char* sx_err_msg();
void sx_add_msg(const char* type, int number, int severity, int state, int line,
                int64_t rows_affected, const char* text);
int sx_err_handler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                   char* oserrstr);
int sx_msg_handler(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext,
                   char* srvname, char* procname, int line);
void sx_install_handlers();
// Called on the calling thread by the message handler after each message it records, while
// db-lib is still reading (null: none). Streaming hands messages over from here.
using sx_msg_listener = void (*)(void* context);
void sx_set_msg_listener(sx_msg_listener listener, void* context);
void sx_refine_err_from_msg();
// The error text of a server message: "%s (msg %d, severity %d, state %d, line %d)".
void sx_seterr_server(const char* text, int number, int severity, int state, int line);
// The first captured server error with a text, from entry `from` on; null when there is none.
const sx_msg* sx_first_server_error(int from);

// ---------------------------------------------------------------------------------------------
// Answers (src/common/envelope.cpp)

// The allocator every answer document uses; malloc-compatible, so answers are freed with free().
// Tests replace it to fail the Nth allocation.
const yyjson_alc* sx_alc();
void sx_set_alc(const yyjson_alc* alc);  // null restores the standard one
yyjson_mut_doc* sx_new_doc();  // a document with an empty root object, or null ("out of memory")

// {"ok":false,"error":...} from the thread's (refined) error text, or the fallback text.
char* sx_err_json();
extern const char kFallbackAnswer[];
// Writes the document minified (no flags) and frees it. On failure sets a reason when the
// writer gave one (text that is not valid UTF-8) and answers the error envelope.
char* sx_finish_doc(yyjson_mut_doc* doc);

// ---------------------------------------------------------------------------------------------
// Connection settings (src/common/conn.cpp, src/common/json_members.cpp)

// A time-out in seconds: 0 or less gives the default, more than the longest gives the longest.
int sx_clamp_timeout(int seconds);

struct sx_conn {
  char host[256];
  int port;
  char user[SX_MAX_LOGIN_FIELD_BYTES + 1];
  char password[SX_MAX_LOGIN_FIELD_BYTES + 1];
  // Room for every legal name (128 UTF-16 code units, at most 384 bytes of UTF-8): a cut name
  // would open another database; a longer one is refused by the opening.
  char database[512];
  int encrypt;  // the whole session in TLS, the server checked as below; a server that cannot is refused
  int login_timeout_s;    // "login_timeout_s", else "timeout_s", else 10
  int query_timeout_s;    // "query_timeout_s" (0: none), else "timeout_s", else 10
  int query_timeout_set;  // the caller named the statement time-out itself ("query_timeout_s")
  char app_name[64];
  char workstation[128];  // the client host name sent at login; empty: kDefaultWorkstation
  // "database": null: a command without a database argument stays in the login's default
  // database instead of switching to master.
  int login_database;
  char request_id[64];  // the host's name for this call, for zelk_core_cancel; empty: none
  int trust_server_certificate;  // with encrypt: the server's certificate is not checked
  int check_host_name;           // with encrypt: the certificate must name the host
  char ca_file[1024];            // with encrypt: the authorities trusted, a path or "system"
  int classic_dates;    // "dates":"classic": db-lib's own date texts instead of ISO 8601
};
extern const char kDefaultAppName[];      // "quorvane-zelk-core"
extern const char kDefaultWorkstation[];  // "quorvane"

void sx_conn_defaults(sx_conn* c);
// A user name or password is never cut nor left out of the login: one longer than SQL Server
// allows, or than db-lib can send, is refused with the reason in msg. 0 or -1.
int sx_check_credentials(const char* user, const char* password, char* msg, size_t msg_size);
int sx_conn_parse(const char* conn_json, sx_conn* c, char* msg, size_t msg_size);
const char* sx_json_str(yyjson_val* obj, const char* key, const char* def);
int sx_json_int(yyjson_val* obj, const char* key, int def);

// Parses conn_json for a command body: on failure the parser's message becomes the error text.
int sx_conn_from_json(const char* conn_json, sx_conn* c);

// ---------------------------------------------------------------------------------------------
// Batch splitter (src/common/split_go.cpp)

struct sx_batch_list {
  char** items;
  int count;
  int* first_lines;  // per batch: the 1-based line of the text on which it begins
  int* repeats;      // per batch: the count of the GO after it, 0 when none was written
  int bad_count_line;  // after -2: the line of the GO whose count is out of range
};
// The most runs one "GO n" asks for.
enum { SX_GO_MAX_COUNT = 1000000 };
// 0; -1 when memory ran out; -2 when a GO's count is 0 or above SX_GO_MAX_COUNT (the list is
// then empty and bad_count_line names the line).
int sx_split_go(const char* text, sx_batch_list* out);
void sx_batch_list_free(sx_batch_list* list);
char* sx_strdup(const char* s);

// ---------------------------------------------------------------------------------------------
// Escaping and clock (src/common/escape.cpp, src/common/clock.cpp)

int sx_sql_escape(const char* text, char* out, size_t size);
int sx_ident_escape(const char* name, char* out, size_t size);
int64_t sx_now_ms();

// ---------------------------------------------------------------------------------------------
// Sessions (src/exec/session.cpp)

extern int g_dbinit_done;
int sx_dbinit_once();
DBPROCESS* sx_open(const sx_conn* c, const char* database);
// Whether the session the calling thread opened last with sx_open runs wholly in TLS (the
// call asked for encryption and the opening confirmed it).
bool sx_opened_encrypted();
// For the error handler: while the calling thread's dbopen is logging in, db-lib's time-out
// 20003 comes once a second (its sections say so); answers INT_CONTINUE while the call's own
// login time-out lasts, -1 otherwise (the handler then answers as usual). The first such
// report also installs the call's interrupt check, so that a cancel acts at once from then on.
int sx_login_wait_answer(DBPROCESS* dbproc, int dberr);
// The statements every session starts with, sent as one batch on a fresh session: the options
// the SQL Server tools set, the text size and, when `database` is named, the switch to it.
// 0, or -1 with the server's or db-lib's reason (the session is then unusable for the command).
int sx_run_opening(DBPROCESS* dbproc, const char* database);
void sx_close(DBPROCESS* dbproc);
// The session's own statement time-out, which another thread's opening leaves alone.
void sx_set_session_timeout(DBPROCESS* dbproc, int seconds);
// The database a command works in: its argument, else the settings' database, else "master";
// "" with "database": null (the session then stays where the login put it).
const char* sx_pick_database(const char* database, const sx_conn* c);
// As sx_pick_database, for commands that write the database's name into their statements:
// with "database": null the login's default database is asked for by name (a session of its
// own). The text lives until the thread's next call; null on failure, with the reason.
const char* sx_name_database(const char* database, const sx_conn* c);

// The library's own freetds.conf (src/exec/tds_config.cpp): one section per distinct target,
// encryption setting and time-outs, in a private 0700 directory db-lib is pointed at once.
struct sx_tds_target {
  const char* host;
  int port;
  int encrypt;
  int trust_server_certificate;
  int check_host_name;
  const char* ca_file;  // a path or "system"; read only with encrypt and without trust
  int query_timeout_s;  // 0: none
};
// Once, under db-lib's lock after dbinit: makes the directory and the file, calls dbsetifile.
int sx_tds_config_init();
// A host name that can stand in the file unchanged (and so reaches db-lib as given).
bool sx_host_usable(const char* host);
// The section for the target, added when new, held until released: the name to give dbopen.
// -1 with the reason (a host name that cannot be used, an unreadable CA file).
int sx_tds_section_acquire(const sx_tds_target* t, char* name, size_t cap);
void sx_tds_section_release(const char* name);
size_t sx_tds_section_count();
std::string sx_tds_config_path();
// Removes the private directory, as the library does when it is unloaded or the process ends;
// only the process that made it removes it (a forked child leaves it to its parent).
void sx_tds_config_remove();

// Why an encrypted login failed, found by a short TLS handshake of its own against the server
// (src/exec/tls_probe.cpp): 0 with the reason as the error text, or -1 when the probe found
// nothing wrong (db-lib's own text then stands).
int sx_tls_explain_refusal(const sx_tds_target* t, int wait_ms);

// ---------------------------------------------------------------------------------------------
// Cancel from another thread (src/exec/cancel.cpp). A call is listed under its request id from
// its session's opening until the call returns; zelk_core_cancel only raises the call's flag.
// The calling thread acts on it: db-lib's interrupt check (after each second of server
// silence) and the walk's checks between rows, results and statements.

extern const char kCancelledText[];  // "cancelled by request"
enum { SX_REQUEST_ID_CAP = 64 };

// Raises the flag of every running call listed under the id; returns how many there were.
int sx_cancel_request(const char* request_id);
// Lists the calling thread's call under the id (an empty id lists nothing). A call already
// listed under the same id stays as it is, flag included.
void sx_cancel_enter(const char* request_id);
// Ends the calling thread's listing; called when the exported call returns.
void sx_cancel_leave();
// 1 when the calling thread's call has been cancelled.
int sx_cancel_requested();
// After the login: -1 with the cancel text when the call was cancelled meanwhile; otherwise
// installs the interrupt check on the session of a listed call and returns 0.
int sx_cancel_watch(DBPROCESS* dbproc);
// Installs the interrupt check on a session that outlives its opening call (a query window),
// whose later calls are listed under the session's id.
void sx_cancel_install(DBPROCESS* dbproc);
// The same for a session still logging in, when the calling thread's call is listed.
void sx_cancel_watch_login(DBPROCESS* dbproc);
// Marks the calling thread's dbopen as logging in (db-lib's time-out then cannot be answered
// with an attention: nothing has been sent that the server could acknowledge).
void sx_cancel_set_logging_in(bool on);
// The signal that wakes a call's thread at once (0: none, db-lib's once-a-second poll only):
// chosen and installed once, on the first opening (see zelk_core.h, ZELK_CANCEL_SIGNAL).
int sx_cancel_signal();
void sx_cancel_signal_init();
// For the error handler: db-lib's answer to error `dberr` on a cancelled call (the time-out
// 20003 that the interrupt check provoked sends the attention), or -1 when the call was not
// cancelled and the handler answers as usual.
int sx_cancel_on_error(DBPROCESS* dbproc, int dberr);
// For the walk: 1 when the call was cancelled. The error text is then the cancel text and the
// server has been told to stop what it was sending (dbcancel, once, on this thread).
int sx_cancel_check(DBPROCESS* dbproc);
// While one is held, the calling thread's cancel is not acted upon, so that the statement that
// undoes a cancelled call's work (a ROLLBACK) still runs; a time-out still ends it.
struct sx_cancel_pause {
  sx_cancel_pause();
  ~sx_cancel_pause();
  sx_cancel_pause(const sx_cancel_pause&) = delete;
  sx_cancel_pause& operator=(const sx_cancel_pause&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The walk over a sent command's results and rows (src/exec/walk.cpp). Every reader of results
// goes through these: on a connection db-lib reports dead each db-lib call answers FAIL, so
// every step checks DBDEAD and ends with -1 and the text db-lib's handler left.

// dbfreebuf, dbcmd, dbsqlexec: 0, or -1 with "dbcmd() failed" / "dbsqlexec() failed" (the
// latter only when no text exists). After -1 nothing is pending on the session. A text that is
// not valid UTF-8 is never sent ("statement text is not valid UTF-8"): db-lib would send it cut
// at the first bad byte, which can be another statement.
int sx_send(DBPROCESS* dbproc, const char* sql);
// As sx_send, but when the first statement failed on a live session (dbsqlexec FAIL) the
// results of the later statements stay for the caller to walk: answers 1 then.
int sx_send_keep(DBPROCESS* dbproc, const char* sql);
// The next result: 1 (dbresults SUCCEED), 0 when no result is left, -1 when the connection is
// dead. A failed statement's FAIL is passed over. The rows of the result before must be read.
int sx_next_result(DBPROCESS* dbproc);
// The next row of the current result: 1, 0 when there is none left, -1 when the connection is
// dead or a row could not be fetched (the result's other rows are then dropped; the session
// goes on with its next result).
int sx_next_row(DBPROCESS* dbproc);
// Reads and drops the remaining rows of the current result: 0, or -1 (as sx_next_row).
int sx_skip_rows(DBPROCESS* dbproc);
// Reads and drops every remaining result and row: 0, or -1 (connection dead, or a row that
// could not be fetched).
int sx_skip_results(DBPROCESS* dbproc);

// ---------------------------------------------------------------------------------------------
// Columns and cells (src/exec/coltype.cpp, src/exec/cell.cpp)


// Typed JSON values (src/exec/typed_value.cpp), chosen by the column's type name, in this
// order: a name holding "int", the name "bit", one holding "float" or "real", one holding
// "numeric", "decimal" or "money" (written with db-lib's exact digits); anything else is text.
enum class sx_kind { integer, bit, real, exact, text };
sx_kind sx_kind_of(const char* type_name);

// How a column's cells are read (src/exec/fast_cell.cpp), worked out once per result set:
// the value's kind and, where the bytes db-lib holds give the same value as its conversion to
// text, the direct reading of them.
struct sx_cell_plan {
  int ready;  // 0: not worked out (sx_append_row then works it out for each cell)
  sx_kind kind;
  int code;   // db-lib's type code
  int form;   // the direct reading (0: db-lib's conversion)
  int trim;   // declared char(n) or nchar(n): trailing blanks are padding, removed
  int fraction_digits;  // of a date or time type: the digits after the second's point
  int classic;          // the session asked for db-lib's own date texts
};


struct sx_col {
  char name[SX_COL_NAME_CAP];
  char type[64];
  int nullable;
  int type_code;
  sx_cell_plan plan;  // filled by sx_describe_cols
};

void col_type_name(DBPROCESS* dbproc, int col, char* out /* 64 bytes */);
int sx_col_idx(DBPROCESS* dbproc, const char* name);
// Fills cols[0..n) for the current result: name ("" for an unnamed column), type name and
// code; nullable from db-lib's column info when asked, 1 otherwise.
void sx_describe_cols(DBPROCESS* dbproc, sx_col* cols, int n, bool ask_nullable);
int sx_cell(DBPROCESS* dbproc, int col, char* buf, size_t size, int* is_null);
// The rendering of a non-NULL value's bytes through db-lib (dbproc may be null), as the plan's
// column declares it: 0 with the text's length, or -1 when db-lib cannot convert the value.
// Dates and times are ISO 8601 texts from db-lib's date cracking, or db-lib's own texts
// (a datetimeoffset's with its offset after a blank) when the plan says classic.
int sx_render_data(DBPROCESS* dbproc, const sx_cell_plan* plan, const BYTE* data, DBINT len,
                   char* buf, size_t size, size_t* out_len);

// Date and time texts (src/exec/date_text.cpp).
struct sx_moment {
  int year, month, day;  // month 1..12
  int hour, minute, second;
  uint32_t frac;   // of the second, in 100 ns units
  int offset_min;  // datetimeoffset: the offset from UTC; the other fields are local time
};
enum class sx_date_shape { date, time, datetime, offset };
// The shape of db-lib's date and time type codes; false for any other code.
bool sx_date_shape_of(int code, sx_date_shape* shape);
// "2024-01-05", "13:45:01.1234567", "2023-01-09T08:15:00.003", "...T13:05:09+05:30" with
// `fraction_digits` (0..7) after the point; out holds at least 48 bytes; returns the length.
size_t sx_iso_text(const sx_moment* m, sx_date_shape shape, int fraction_digits, char* out);
size_t sx_offset_text(int offset_min, char* out);  // "+05:30", "-14:00", "+00:00"
bool sx_moment_valid(const sx_moment* m);  // every field in its range, years 1 to 9999
// Civil date of a day count from 1900-01-01 (negative before it).
void sx_civil_from_days(long days, int* year, int* month, int* day);
// The session's date texts: ISO 8601 (the default) or db-lib's own.
void sx_set_date_form(DBPROCESS* dbproc, int classic);
int sx_classic_dates(DBPROCESS* dbproc);
// Returns 0, or -1 when the document had no room for a value (that value is left out).
int sx_append_row(DBPROCESS* dbproc, yyjson_mut_doc* doc, yyjson_mut_val* row, const sx_col* cols,
                  int ncols, char* buf, size_t size);

// One cell as a typed value, on its way to a yyjson document or to an answer text. Texts are
// not owned: they point at db-lib's row data or at the caller's rendering buffer.
struct sx_value {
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
void sx_value_of_text(sx_kind kind, const char* text, size_t len, sx_value* v);
// The same as a yyjson value; null when the document has no room.
yyjson_mut_val* sx_typed_value(yyjson_mut_doc* doc, sx_kind kind, const char* text, size_t len);
yyjson_mut_val* sx_value_to_doc(yyjson_mut_doc* doc, const sx_value* v, char* buf, size_t size);

// The plan of a column of type code `code` named `type_name` (col_type_name's name). With
// dbproc, db-lib's date-time texts are checked once against the direct form (db-lib's own
// configuration may set another); without, dates go through db-lib's conversion.
// `classic` chooses the date texts; -1 takes the session's choice.
sx_cell_plan sx_plan_cell(DBPROCESS* dbproc, int code, const char* type_name, int classic = -1);
// One cell from its bytes: the direct reading where the plan has one, otherwise db-lib's
// conversion into buf (dbproc may be null) read back as the plan's kind. A value of the
// byte types keeps as many bytes as fit buf in hexadecimal. Returns 0, or -1 when db-lib
// cannot convert the type (then v is conv_err).
int sx_cell_from_data(DBPROCESS* dbproc, const sx_cell_plan* plan, const BYTE* data, DBINT len,
                      char* buf, size_t size, sx_value* v);
// The current row's cell `col` (1-based) as sx_cell_from_data gives it; NULL as null.
int sx_cell_value(DBPROCESS* dbproc, int col, const sx_cell_plan* plan, char* buf, size_t size,
                  sx_value* v);
// Tests: every cell through db-lib's conversion and every row into the document, as the
// library did before it read values directly (the reference the direct readings must equal).
void sx_set_reference_cells(bool on);
bool sx_reference_cells();

// ---------------------------------------------------------------------------------------------
// An answer text written straight into one growing buffer (src/exec/json_out.cpp). Numbers and
// strings come out byte for byte as yyjson writes them without flags; a string that is not
// valid UTF-8 is refused as yyjson refuses it. Memory comes from sx_alc().

struct sx_json_out {
  char* buf;
  size_t len;
  size_t cap;
  int oom;      // an allocation failed: the text is incomplete
  int invalid;  // a string was not valid UTF-8 (nothing was written for it)
  size_t* segs;  // ends of the row arrays written by the batch runner, in order
  int nsegs;
  int segs_cap;
};
void sx_out_init(sx_json_out* o);
void sx_out_free(sx_json_out* o);
void sx_out_raw(sx_json_out* o, const char* s, size_t n);
// One byte: inline while the buffer has room, as a row writes one or two for every cell.
inline void sx_out_char(sx_json_out* o, char c) {
  if (o->len < o->cap && !o->oom) {
    o->buf[o->len++] = c;
    return;
  }
  sx_out_raw(o, &c, 1);
}
void sx_out_str(sx_json_out* o, const char* s, size_t n);
void sx_out_value(sx_json_out* o, const sx_value* v);
// Marks the end of one result set's row array (see sx_finish_spliced).
void sx_out_end_segment(sx_json_out* o);
// A finite double as yyjson writes it (shortest text that reads back the same): its length;
// out holds at least 40 bytes.
size_t sx_json_real(double v, char* out);
// Whether yyjson would write s[0..n) as a string (valid UTF-8).
bool sx_json_str_valid(const char* s, size_t n);
// The raw value that stands for one row array in the document until sx_finish_spliced.
extern const char kRowsMarker[2];
// Writes the document as sx_finish_doc does, with each row marker replaced by the next row
// array of `rows`, in order; frees the document and the rows buffer.
char* sx_finish_spliced(yyjson_mut_doc* doc, sx_json_out* rows);

// ---------------------------------------------------------------------------------------------
// Batch runner and statement helpers (src/exec/batch.cpp, src/exec/helpers.cpp)

struct sx_batch {
  yyjson_mut_doc* doc;
  yyjson_mut_val* results;
  int64_t rows_total;
  int64_t rows_affected;
  // The count of each statement without columns that reported one (0 included), in order;
  // null without a document.
  yyjson_mut_val* row_counts;
  int incomplete;  // 1 when the document had no room for some value (the run then fails)
  // When set, each result set's rows are written here as text and its "rows" holds
  // kRowsMarker (the answer is then written with sx_finish_spliced). Null: rows in `doc`.
  sx_json_out* rows_out;
};
void sx_batch_init(sx_batch* b, yyjson_mut_doc* doc);
// Why a batch ended when a result without columns carried rows (db-lib closes the connection).
extern const char kRowsWithoutColumns[];
// Reads off the rows of a result without columns: 0, or -1 (a row could not be read; when
// db-lib closed the connection over it, the error text says why).
int sx_skip_columnless_rows(DBPROCESS* dbproc);
int sx_run_batch(DBPROCESS* dbproc, const char* sql, int max_rows, sx_batch* b);

int sx_scalar(DBPROCESS* dbproc, const char* sql, char* out, size_t size);
int sx_exec_simple(DBPROCESS* dbproc, const char* sql);
// `incomplete`, when given, is set to 1 when the document had no room for some column or row
// (the call then fails with "out of memory" and the arrays are not to be answered).
int sx_select_to_json(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                      yyjson_mut_val* cols, yyjson_mut_val* rows, int* row_count,
                      int* incomplete = nullptr);
int sx_select_rows_only(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                        yyjson_mut_val* rows, int* row_count);

// ---------------------------------------------------------------------------------------------
// The query command's run of a whole SQL text on an open session (src/query/query.cpp), shared
// by the per-call query and the query windows.

// Appends the record's messages from *index on to a "messages" array of `target` (consumed
// even when there is no target) and moves *index past them. Each message's "script_line" is its
// line in the whole text, counted from `start_line`, the batch's first line (0 for messages
// outside any batch: null). `informational`: errors are left out (the answer's "error" has
// them). False when the document is full (src/exec/messages_json.cpp).
bool sx_add_messages(yyjson_mut_doc* doc, yyjson_mut_val* target, const sx_capture* cap,
                     int* index, int start_line, bool informational = false);

struct sx_script_run {
  bool failed;    // some batch failed (the error text says why)
  bool full;      // the document had no room for some value
  int msg_index;  // the capture record's messages handed to the batches so far
  int not_run;    // batches never sent: the run stopped at a lost session or a cancel
};
// Splits the text at GO and runs it batch by batch into the root's "batches" array, rows into
// `rows`. Returns 0, or -1 when a batch failed; when the text could not be split at all (out of
// memory) nothing ran and the root has no "batches".
int sx_run_script(DBPROCESS* dbproc, const char* sql, int max_rows, yyjson_mut_doc* doc,
                  sx_json_out* rows, sx_script_run* run);
// The two halves of sx_run_script. The split: 0, or -1 with the reason ("GO count must be 1 to
// 1000000 (line N)", out of memory); a text without batches becomes one batch of the whole.
int sx_split_script(const char* sql, sx_batch_list* batches);
// Runs the batches, each "GO n" batch n times (each run a batch of the answer with "repeat").
int sx_run_batches(DBPROCESS* dbproc, const sx_batch_list* batches, int max_rows,
                   yyjson_mut_doc* doc, sx_json_out* rows, sx_script_run* run);
// The run's error for the answer, or null when every batch succeeded.
const char* sx_script_error(const sx_script_run* run);
// The query answer's closing members: "messages" (when no batch took them), "ok" (no error),
// "spid", "elapsed_ms", "error", then "batches_not_run" when some were. False when the document
// is full.
bool sx_close_query_answer(yyjson_mut_doc* doc, sx_script_run* run, int spid, int64_t elapsed_ms,
                           const char* error);

// Transactions a script left open on a session about to close (src/window/transactions.cpp):
// sends the rollback and answers how many there were; 0 on a dead session; -1 when the count
// could not be read.
int sx_roll_back_left_open(DBPROCESS* dbproc);
extern const char kLeftOpenText[];  // printf form with the count
extern const char kTranCountUnknownText[];

// ---------------------------------------------------------------------------------------------
// Object explorer (src/tree): one listing of explorer nodes per call.

struct sx_tree_ctx {
  yyjson_mut_doc* doc;    // the answer; every node and copied text lives in it
  yyjson_mut_val* nodes;  // the answer's "nodes" array
  DBPROCESS* session;
  int incomplete;         // 1 when the document had no room for some node (the listing fails)
};

// A node {"id","kind","label","sub","has_children","meta":{}} in ctx->doc, texts copied; a
// null or empty sub gives "sub": null. Null when the document is full.
yyjson_mut_val* node_new(sx_tree_ctx* ctx, const char* id, const char* kind, const char* label,
                         const char* sub, bool has_children);
// Appends node to arr: 0, or -1 (nothing appended) when either is absent or arr is no array.
int node_add(yyjson_mut_val* arr, yyjson_mut_val* node);

// ---------------------------------------------------------------------------------------------
// Command bodies (one folder each)

char* sx_impl_connect_test(const char* host, int port, const char* user, const char* password,
                           const char* database, int encrypt, int timeout_s);
char* sx_impl_tree(const char* conn_json, const char* node_kind, const char* database,
                   const char* schema, const char* obj);
char* sx_impl_query(const char* conn_json, const char* database, const char* sql, int max_rows,
                    int timeout_s);
char* sx_impl_kill_spid(const char* conn_json, int spid);
char* sx_impl_script_object(const char* conn_json, const char* database, const char* kind,
                            const char* schema, const char* obj, const char* action);
char* sx_impl_editgrid_load(const char* conn_json, const char* database, const char* schema,
                            const char* table, int max_rows);
char* sx_impl_editgrid_apply(const char* conn_json, const char* database, const char* schema,
                             const char* table, const char* ops_json, int dry_run);
char* sx_impl_activity(const char* conn_json, const char* view);
char* sx_impl_storage(const char* conn_json, const char* database, const char* action,
                      const char* arg);
char* sx_impl_admin(const char* conn_json, const char* kind, const char* database,
                    const char* arg);

char* sx_impl_session_open(const char* conn_json, const char* database);
char* sx_impl_session_query(const char* session, const char* sql, int max_rows, int timeout_s);
char* sx_impl_session_close(const char* session);
char* sx_impl_sessions();

// The row-set answer {"ok","columns","rows","row_count","error"} of one statement's first
// result set, from a session opened in `database` (src/admin/rows_json.cpp); a failure before
// the statement runs answers the error envelope.
char* rows_json(const char* conn_json, const char* database, const char* sql, int max_rows);


// ---------------------------------------------------------------------------------------------
// Guards: release on every path.

struct sx_session_guard {
  DBPROCESS* p = nullptr;
  explicit sx_session_guard(DBPROCESS* s) : p(s) {}
  ~sx_session_guard() { sx_close(p); }
  void close() { sx_close(p); p = nullptr; }
  sx_session_guard(const sx_session_guard&) = delete;
  sx_session_guard& operator=(const sx_session_guard&) = delete;
};

struct sx_doc_guard {
  yyjson_mut_doc* d = nullptr;
  explicit sx_doc_guard(yyjson_mut_doc* doc) : d(doc) {}
  ~sx_doc_guard() { yyjson_mut_doc_free(d); }
  yyjson_mut_doc* release() { yyjson_mut_doc* x = d; d = nullptr; return x; }
  sx_doc_guard(const sx_doc_guard&) = delete;
  sx_doc_guard& operator=(const sx_doc_guard&) = delete;
};

// A malloc'ed working buffer, freed on every path.
struct sx_free_deleter {
  void operator()(void* p) const { free(p); }
};
template <class T>
using sx_malloc_ptr = std::unique_ptr<T, sx_free_deleter>;

struct sx_batch_list_guard {
  sx_batch_list list{nullptr, 0, nullptr, nullptr, 0};
  ~sx_batch_list_guard() { sx_batch_list_free(&list); }
};
