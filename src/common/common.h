// The layer every folder stands on: bounded texts, the per-thread capture record, answer
// documents, connection settings, the batch splitter, escaping and the clock. Nothing here
// talks to a server. Functions return 0 / -1 (or a pointer, null on failure) and write the
// reason into the calling thread's capture record; nothing throws across the C boundary.
//
// Names: every function, type and variable that one file of the library shares with another
// starts with zk_, every macro and enumerator with ZK_. A command folder's own names carry its
// word after the prefix (zk_query_, zk_tree_, zk_script_, zk_grid_, zk_admin_, zk_window_,
// zk_stream_); common's and exec's have none; a command body is zk_impl_ and the command's name
// (src/commands.h). Names kept inside one file (static, or in an anonymous namespace) need no
// prefix, nor compile-time constants of a folder's header (constexpr, the k mark). Only the
// zelk_core_ functions of include/zelk_core.h leave the shared library.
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
size_t zk_utf8_fit(const char* s, size_t len, size_t max);

// Replaces, in place, every byte of s that is not part of a valid UTF-8 sequence by '?'.
// Returns the number of bytes replaced.
size_t zk_utf8_scrub(char* s);

// True when the whole NUL-terminated text is valid UTF-8 (null counts as valid).
bool zk_utf8_valid(const char* s);

// The text's length as SQL Server counts characters: UTF-16 code units.
size_t zk_utf16_length(const char* s);

// A text being built in a caller's buffer of `cap` bytes (at most cap-1 bytes and a NUL).
// Once a piece did not fit, the text is marked cut and later pieces are ignored.
struct zk_text {
  char* buf;
  size_t cap;
  size_t len;
  bool cut;
};
void zk_text_init(zk_text* t, char* buf, size_t cap);
void zk_text_append(zk_text* t, const char* s, size_t n);
void zk_text_puts(zk_text* t, const char* s);
void zk_text_printf(zk_text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void zk_text_vprintf(zk_text* t, const char* fmt, va_list ap);

// Copies src (null counts as empty) into dst of `cap` bytes, cut as above.
void zk_copy_text(char* dst, size_t cap, const char* src);
void zk_format_text(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------------------------
// Capture record (src/common/capture.cpp)


// Server message numbers the library acts on.
enum zk_server_msgno {
  // Notices of a changed database context and language: every login and USE sends them, so
  // they are not captured.
  ZK_MSG_DATABASE_CHANGED = 5701,
  ZK_MSG_LANGUAGE_CHANGED = 5703,
};

struct zk_msg {
  char type[ZK_MSG_TYPE_CAP];  // "error", "info" or "print"
  int number;
  int severity;
  int state;
  int line;
  int64_t rows_affected;
  char text[ZK_MSG_TEXT_CAP];
  // Where the server says the message comes from; empty when it names none.
  char server[ZK_MSG_NAME_CAP];
  char procedure[ZK_MSG_NAME_CAP];
};

struct zk_capture {
  char error[ZK_ERR_CAP];
  int has_error;
  int failed;
  zk_msg msgs[ZK_MAX_MSGS];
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
zk_capture* zk_cap();
void zk_reset();
void zk_seterr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* zk_err();
const char* zk_err_msg();
void zk_add_msg(const char* type, int number, int severity, int state, int line,
                int64_t rows_affected, const char* text);
// A server message with the server and procedure names db-lib hands over beside it.
void zk_add_server_msg(const char* type, DBINT msgno, int severity, int state, int line,
                       const char* text, const char* server, const char* procedure);
void zk_refine_err_from_msg();
// The error text of a server message: "%s (msg %d, severity %d, state %d, line %d)".
void zk_seterr_server(const char* text, int number, int severity, int state, int line);
// The first captured server error with a text, from entry `from` on; null when there is none.
const zk_msg* zk_first_server_error(int from);
// Empties the error text: what was recovered from must not pass for the reason of what follows.
void zk_clear_error();

// While one is held the failure flag tells only of what runs meanwhile: it starts cleared, and
// a failure flagged before is flagged again when the guard ends.
struct zk_failure_scope {
  zk_failure_scope() : before(zk_cap()->failed) { zk_cap()->failed = 0; }
  ~zk_failure_scope() { zk_cap()->failed |= before; }
  bool failed() const { return zk_cap()->failed != 0; }
  zk_failure_scope(const zk_failure_scope&) = delete;
  zk_failure_scope& operator=(const zk_failure_scope&) = delete;

 private:
  int before;
};

// ---------------------------------------------------------------------------------------------
// Answers (src/common/envelope.cpp)

// The allocator every answer document uses; malloc-compatible, so answers are freed with free().
// Tests replace it to fail the Nth allocation.
const yyjson_alc* zk_alc();
void zk_set_alc(const yyjson_alc* alc);  // null restores the standard one
yyjson_mut_doc* zk_new_doc();  // a document with an empty root object, or null ("out of memory")

// {"ok":false,"error":...} from the thread's (refined) error text, or the fallback text.
char* zk_err_json();
// The error text of a document or buffer that had no room, and its envelope.
extern const char zk_out_of_memory_text[];  // "out of memory"
void zk_set_out_of_memory();
char* zk_out_of_memory_json();
// An answer's "error" member: the text, or null when there is none. False when the document is
// full.
bool zk_add_error(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* error);
extern const char zk_fallback_answer[];
// Writes the document minified (no flags) and frees it. On failure sets a reason when the
// writer gave one (text that is not valid UTF-8) and answers the error envelope.
char* zk_finish_doc(yyjson_mut_doc* doc);
// The reason a write failed, when the writer gave one (out of memory, or zk_not_utf8_text).
extern const char zk_not_utf8_text[];  // "answer holds text that is not valid UTF-8"
void zk_set_write_error(const yyjson_write_err* err);

// ---------------------------------------------------------------------------------------------
// Connection settings (src/common/conn.cpp, src/common/json_members.cpp)

// A time-out in seconds: 0 or less gives the default, more than the longest gives the longest.
int zk_clamp_timeout(int seconds);

struct zk_conn {
  char host[256];
  int port;
  char user[ZK_MAX_LOGIN_FIELD_BYTES + 1];
  char password[ZK_MAX_LOGIN_FIELD_BYTES + 1];
  // Room for every legal name (128 UTF-16 code units, at most 384 bytes of UTF-8): a cut name
  // would open another database; a longer one is refused by the opening.
  char database[512];
  int encrypt;  // the whole session in TLS, the server checked as below; a server that cannot is refused
  int login_timeout_s;    // "login_timeout_s", else "timeout_s", else 10
  int query_timeout_s;    // "query_timeout_s" (0: none), else "timeout_s", else 10
  int query_timeout_set;  // the caller named the statement time-out itself ("query_timeout_s")
  char app_name[64];
  char workstation[128];  // the client host name sent at login; empty: zk_default_workstation
  // "database": null: a command without a database argument stays in the login's default
  // database instead of switching to master.
  int login_database;
  char request_id[64];  // the host's name for this call, for zelk_core_cancel; empty: none
  int trust_server_certificate;  // with encrypt: the server's certificate is not checked
  int check_host_name;           // with encrypt: the certificate must name the host
  char ca_file[1024];            // with encrypt: the authorities trusted, a path or "system"
  int classic_dates;    // "dates":"classic": db-lib's own date texts instead of ISO 8601
};
extern const char zk_default_app_name[];      // "quorvane-zelk-core"
extern const char zk_default_workstation[];  // "quorvane"

void zk_conn_defaults(zk_conn* c);
// A user name or password is never cut nor left out of the login: one longer than SQL Server
// allows, or than db-lib can send, is refused with the reason in msg. 0 or -1.
int zk_check_credentials(const char* user, const char* password, char* msg, size_t msg_size);
int zk_conn_parse(const char* conn_json, zk_conn* c, char* msg, size_t msg_size);
const char* zk_json_str(yyjson_val* obj, const char* key, const char* def);
int zk_json_int(yyjson_val* obj, const char* key, int def);

// Parses conn_json for a command body: on failure the parser's message becomes the error text.
int zk_conn_from_json(const char* conn_json, zk_conn* c);

// ---------------------------------------------------------------------------------------------
// Batch splitter (src/common/split_go.cpp)

struct zk_batch_list {
  char** items;
  int count;
  int* first_lines;  // per batch: the 1-based line of the text on which it begins
  int* repeats;      // per batch: the count of the GO after it, 0 when none was written
  int bad_count_line;  // after -2: the line of the GO whose count is out of range
};
// The most runs one "GO n" asks for.
enum { ZK_GO_MAX_COUNT = 1000000 };
// 0; -1 when memory ran out; -2 when a GO's count is 0 or above ZK_GO_MAX_COUNT (the list is
// then empty and bad_count_line names the line).
int zk_split_go(const char* text, zk_batch_list* out);
void zk_batch_list_free(zk_batch_list* list);
char* zk_strdup(const char* s);

// free() for every block of the library's and every answer (zelk_core_free): a block of
// ZK_RELEASE_SHRINK_FROM bytes or more is shrunk before it is freed, so that malloc returns its
// pages to the system without raising its mmap threshold (src/common/release.cpp).
void zk_release(void* p);
// malloc, realloc and zk_release, whatever allocator answers are made with: for documents read
// from the host's input, which may be big.
const yyjson_alc* zk_plain_alc();

// ---------------------------------------------------------------------------------------------
// Escaping and clock (src/common/escape.cpp, src/common/clock.cpp)

int zk_sql_escape(const char* text, char* out, size_t size);
// A name as a bracketed identifier, every "]" written "]]", so that no name can end its
// brackets early: the one quoting of identifiers. A null name is the empty one.
void zk_quote_ident(zk_text* t, const char* name);
// A name quoted as zk_quote_ident quotes it, into out[size]: 0, or -1 (the empty text) when it
// does not fit or holds a control byte (no legal name the administration commands are given
// holds one).
int zk_ident_escape(const char* name, char* out, size_t size);
int64_t zk_now_ms();

// ---------------------------------------------------------------------------------------------
// Guards: release on every path.

struct zk_doc_guard {
  yyjson_mut_doc* d = nullptr;
  explicit zk_doc_guard(yyjson_mut_doc* doc) : d(doc) {}
  ~zk_doc_guard() { yyjson_mut_doc_free(d); }
  yyjson_mut_doc* release() { yyjson_mut_doc* x = d; d = nullptr; return x; }
  zk_doc_guard(const zk_doc_guard&) = delete;
  zk_doc_guard& operator=(const zk_doc_guard&) = delete;
};

// A malloc'ed working buffer, released (zk_release) on every path.
struct zk_free_deleter {
  void operator()(void* p) const { zk_release(p); }
};
template <class T>
using zk_malloc_ptr = std::unique_ptr<T, zk_free_deleter>;

struct zk_batch_list_guard {
  zk_batch_list list{nullptr, 0, nullptr, nullptr, 0};
  ~zk_batch_list_guard() { zk_batch_list_free(&list); }
};
