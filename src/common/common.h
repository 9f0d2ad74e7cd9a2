// The layer every folder stands on: bounded texts, the per-thread capture record, answer
// documents, connection settings, the batch splitter, escaping and the clock. Nothing here
// talks to a server. Functions return 0 / -1 (or a pointer, null on failure) and write the
// reason into the calling thread's capture record; nothing throws across the C boundary.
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
// A server message with the server and procedure names db-lib hands over beside it.
void sx_add_server_msg(const char* type, DBINT msgno, int severity, int state, int line,
                       const char* text, const char* server, const char* procedure);
void sx_refine_err_from_msg();
// The error text of a server message: "%s (msg %d, severity %d, state %d, line %d)".
void sx_seterr_server(const char* text, int number, int severity, int state, int line);
// The first captured server error with a text, from entry `from` on; null when there is none.
const sx_msg* sx_first_server_error(int from);
// Empties the error text: what was recovered from must not pass for the reason of what follows.
void sx_clear_error();

// While one is held the failure flag tells only of what runs meanwhile: it starts cleared, and
// a failure flagged before is flagged again when the guard ends.
struct sx_failure_scope {
  sx_failure_scope() : before(sx_cap()->failed) { sx_cap()->failed = 0; }
  ~sx_failure_scope() { sx_cap()->failed |= before; }
  bool failed() const { return sx_cap()->failed != 0; }
  sx_failure_scope(const sx_failure_scope&) = delete;
  sx_failure_scope& operator=(const sx_failure_scope&) = delete;

 private:
  int before;
};

// ---------------------------------------------------------------------------------------------
// Answers (src/common/envelope.cpp)

// The allocator every answer document uses; malloc-compatible, so answers are freed with free().
// Tests replace it to fail the Nth allocation.
const yyjson_alc* sx_alc();
void sx_set_alc(const yyjson_alc* alc);  // null restores the standard one
yyjson_mut_doc* sx_new_doc();  // a document with an empty root object, or null ("out of memory")

// {"ok":false,"error":...} from the thread's (refined) error text, or the fallback text.
char* sx_err_json();
// The error text of a document or buffer that had no room, and its envelope.
extern const char kOutOfMemory[];  // "out of memory"
void sx_set_out_of_memory();
char* sx_out_of_memory_json();
// An answer's "error" member: the text, or null when there is none. False when the document is
// full.
bool sx_add_error(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* error);
extern const char kFallbackAnswer[];
// Writes the document minified (no flags) and frees it. On failure sets a reason when the
// writer gave one (text that is not valid UTF-8) and answers the error envelope.
char* sx_finish_doc(yyjson_mut_doc* doc);
// The reason a write failed, when the writer gave one (out of memory, or kNotUtf8Answer).
extern const char kNotUtf8Answer[];  // "answer holds text that is not valid UTF-8"
void sx_set_write_error(const yyjson_write_err* err);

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

// free() for every block of the library's and every answer (zelk_core_free): a block of
// SX_RELEASE_SHRINK_FROM bytes or more is shrunk before it is freed, so that malloc returns its
// pages to the system without raising its mmap threshold (src/common/release.cpp).
void sx_release(void* p);
// malloc, realloc and sx_release, whatever allocator answers are made with: for documents read
// from the host's input, which may be big.
const yyjson_alc* sx_plain_alc();

// ---------------------------------------------------------------------------------------------
// Escaping and clock (src/common/escape.cpp, src/common/clock.cpp)

int sx_sql_escape(const char* text, char* out, size_t size);
// A name as a bracketed identifier, every "]" written "]]", so that no name can end its
// brackets early: the one quoting of identifiers. A null name is the empty one.
void sx_quote_ident(sx_text* t, const char* name);
// A name quoted as sx_quote_ident quotes it, into out[size]: 0, or -1 (the empty text) when it
// does not fit or holds a control byte (no legal name the administration commands are given
// holds one).
int sx_ident_escape(const char* name, char* out, size_t size);
int64_t sx_now_ms();

// ---------------------------------------------------------------------------------------------
// Guards: release on every path.

struct sx_doc_guard {
  yyjson_mut_doc* d = nullptr;
  explicit sx_doc_guard(yyjson_mut_doc* doc) : d(doc) {}
  ~sx_doc_guard() { yyjson_mut_doc_free(d); }
  yyjson_mut_doc* release() { yyjson_mut_doc* x = d; d = nullptr; return x; }
  sx_doc_guard(const sx_doc_guard&) = delete;
  sx_doc_guard& operator=(const sx_doc_guard&) = delete;
};

// A malloc'ed working buffer, released (sx_release) on every path.
struct sx_free_deleter {
  void operator()(void* p) const { sx_release(p); }
};
template <class T>
using sx_malloc_ptr = std::unique_ptr<T, sx_free_deleter>;

struct sx_batch_list_guard {
  sx_batch_list list{nullptr, 0, nullptr, nullptr, 0};
  ~sx_batch_list_guard() { sx_batch_list_free(&list); }
};
