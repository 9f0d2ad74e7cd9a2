/*
 * zelk core: the service core of a management console for SQL Server.
 *
 * Every command opens its own server session (TDS 7.4 through FreeTDS db-lib), does one job,
 * closes the session and returns one newly allocated, minified JSON object.
 *
 * Common rules
 * - Text arguments are NUL-terminated UTF-8; a null pointer means the argument is absent.
 *   Integer arguments are 32-bit signed; each command applies its own defaults and limits.
 * - Every command returns either its own answer, or the error envelope
 *   {"ok":false,"error":"..."}, or (only when even that cannot be written) a copy of
 *   {"ok":false,"error":"json allocation failed"}. NULL means not even that copy was allocated.
 * - Ownership: texts returned by the ten commands belong to the caller and are released with
 *   zelk_core_free(). zelk_core_version() and zelk_core_last_error() return texts owned by the
 *   library: never free them.
 * - Threads: any function may be called from any thread, at any time, in any order; there is no
 *   set-up or tear-down call. Calls on different threads share no session and no error record.
 *   Connection settings (conn_json) are the object
 *   {"host":"...","user":"...","password":"...","database":"...","port":1433,
 *    "timeout_s":10,"app_name":"..."}; host and user are required.
 */
#ifndef ZELK_CORE_H
#define ZELK_CORE_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, "1.0.0". Static; never free it. */
ZELK_API const char* zelk_core_version(void);

/* The calling thread's error text from its most recent command (already refined to the first
 * server error where that applies); "" when that command left no error or the thread never
 * called the library. Owned by the library; valid until this thread's next call. */
ZELK_API const char* zelk_core_last_error(void);

/* Releases a text returned by one of the ten commands. NULL is allowed. */
ZELK_API void zelk_core_free(char* p);

/* Tests a connection: opens a session on `database` (NULL or "" = "master") and answers
 * {"ok","server_version","spid","database","elapsed_ms","error"}. A failed connection is an
 * ordinary answer with "ok":false. port <= 0 means 1433; timeout_s <= 0 means 10, > 120 means 120.
 * Required: host and user ("host and user are required"). Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_connect_test(const char* host, int32_t port, const char* user,
                                      const char* password, const char* database,
                                      int32_t encrypt, int32_t timeout_s);

/* Lists one level of the object explorer below `node_kind`.
 * Required: conn_json, node_kind. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_tree(const char* conn_json, const char* node_kind, const char* database,
                              const char* schema, const char* obj);

/* Runs `sql`, split into batches at GO lines, in `database` (else conn_json's, else "master").
 * Answers {"batches":[{"batch","results","messages"}...],["messages",]"ok","spid",
 * "elapsed_ms","error"}. max_rows caps each result set (<= 0 means 1000, at most 100000);
 * timeout_s > 0 overrides conn_json's time-out (at most 120).
 * Required: conn_json, sql. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_query(const char* conn_json, const char* database, const char* sql,
                               int32_t max_rows, int32_t timeout_s);

/* Ends server session `spid` (1..32767) with KILL, from a session opened on "master".
 * Answers {"ok","spid","elapsed_ms","error"}.
 * Required: conn_json. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_kill_spid(const char* conn_json, int32_t spid);

/* Scripts an action on an object. Required: conn_json, kind, obj, action.
 * Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_script_object(const char* conn_json, const char* database,
                                       const char* kind, const char* schema, const char* obj,
                                       const char* action);

/* Loads a table into an edit grid. Required: conn_json, table. Free with zelk_core_free. */
ZELK_API char* zelk_core_editgrid_load(const char* conn_json, const char* database,
                                       const char* schema, const char* table, int32_t max_rows);

/* Applies (or, with dry_run, only builds) grid edits in one transaction.
 * Required: conn_json, table, ops_json. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_editgrid_apply(const char* conn_json, const char* database,
                                        const char* schema, const char* table,
                                        const char* ops_json, int32_t dry_run);

/* Shows one activity view. Required: conn_json, view. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_activity(const char* conn_json, const char* view);

/* Storage views and actions. Required: conn_json, action. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_storage(const char* conn_json, const char* database, const char* action,
                                 const char* arg);

/* Administration views and actions. Required: conn_json, kind.
 * Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_admin(const char* conn_json, const char* kind, const char* database,
                               const char* arg);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_CORE_H */
