/*
 * zelk core: the service core of a management console for SQL Server.
 *
 * Every command opens its own server session (TDS 7.4 through FreeTDS db-lib), does one job,
 * closes the session and returns one newly allocated, minified JSON object.
 *
 * Common rules
 * - Text arguments are NUL-terminated UTF-8; a null pointer means the argument is absent and is
 *   accepted for every text argument. A required argument that is null or empty is refused
 *   before any work with {"ok":false,"error":"missing required parameter: <name>"}; required
 *   arguments are tested in the order listed for each command, and the first missing one is
 *   reported. Integer arguments are 32-bit signed; each command applies its own defaults and
 *   limits to them.
 * - Answers: every command returns one of
 *     its own answer object (keys in a fixed order, always holding "ok" and "error", "error"
 *     null on success; a failure of the work itself is reported there with "ok" false);
 *     the error envelope {"ok":false,"error":"..."} when it stops before it has its own answer
 *     (bad arguments or settings, a session that cannot be opened, an answer that cannot be
 *     written); the error text is "unknown error" when nothing more precise was recorded;
 *     a copy of {"ok":false,"error":"json allocation failed"} when even the envelope cannot be
 *     written. NULL means not even that copy could be allocated.
 *   No answer is ever partly written, and no C++ exception leaves the library.
 * - Ownership: texts returned by the ten commands and zelk_core_cancel belong to the caller and
 *   are released with
 *   zelk_core_free() (they come from malloc). zelk_core_version() and zelk_core_last_error()
 *   return texts owned by the library: never free them.
 * - Threads: any function may be called from any thread, at any time, in any order; there is no
 *   set-up or tear-down call. Calls on different threads share no session and no error record;
 *   a call blocks its thread until the server has answered or the time-out has passed.
 * - Connection settings (conn_json) are the object
 *   {"host":"...","user":"...","password":"...","database":"...","port":1433,
 *    "timeout_s":10,"login_timeout_s":10,"query_timeout_s":10,"app_name":"...","workstation":"...","request_id":"...","dates":"iso",
 *    "encrypt":false,"trust_server_certificate":false,"ca_file":"system",
 *    "check_host_name":true}; host and user are required; app_name (default
 *   "quorvane-zelk-core") and workstation (default "quorvane") are the application and client
 *   host names the server sees; request_id names the call for zelk_core_cancel; "dates" is
 *   "iso" (the default) or "classic" (see Values below), any other value answers
 *   "conn_json.dates must be \"iso\" or \"classic\"". A port outside 1..65535
 *   means 1433; timeout_s <= 0 means 10, above 86400 means 86400, and it is this call's own
 *   login and statement time-out whatever other threads use; "login_timeout_s" (1 to 600) and
 *   "query_timeout_s" (0 to 86400, 0: none) replace it for the login or the statements, any
 *   other value answering "conn_json.login_timeout_s must be a whole number from 1 to 600" (or
 *   "... query_timeout_s ... from 0 to 86400"); a user or password longer than 128 characters
 *   answers "user is longer than 128 characters" ("password ..."), one longer than the 128
 *   bytes db-lib can send "user is longer than 128 bytes of UTF-8, more than db-lib can send",
 *   never a cut credential; other keys are ignored. Settings
 *   that cannot be used answer the error envelope with one of "conn_json is required",
 *   "conn_json is not valid JSON", "conn_json must be a JSON object",
 *   "conn_json.host is required", "conn_json.user is required", or a member of the wrong type
 *   named ("conn_json.encrypt must be true or false", "conn_json.ca_file must be a path or
 *   \"system\"" ...). A host holding blanks, control characters or any of ;#=[]\"' is refused.
 * - Encryption: "encrypt" true runs the whole session in TLS and checks the server: its
 *   certificate against "ca_file" (a PEM file of the trusted authorities, or "system" for the
 *   system's store) unless "trust_server_certificate" is true, and the host name it names unless
 *   "check_host_name" is false. A server that cannot encrypt, or fails a check, is refused with
 *   one of "the server does not support encryption", "the server's certificate is not trusted
 *   (<why>)", "the server's certificate does not name host <host>", "TLS handshake failed
 *   (<why>)". "encrypt" false (the default) encrypts the login where the server can and sends
 *   the rest in clear unless the server requires encryption. Every answer that has "spid" ends
 *   with "encrypted": true when the session ran wholly in TLS as asked, false otherwise.
 *   The library points db-lib at a freetds.conf of its own (in a private 0700 directory under
 *   $TMPDIR or /tmp, removed when the library is unloaded; it never holds a password), so
 *   settings of the user's own freetds.conf do not apply to its sessions.
 * - database: where a command takes it, NULL or "" means conn_json's "database", and when that
 *   is empty too, "master". "database": null in conn_json means the login's default database
 *   instead: the session is not switched (commands that write the database's name into their
 *   statements, such as scripts and grid edits, first ask the server for that name).
 * - Values: every column's "type" is the server's declaration, in lower case: "int",
 *   "nvarchar(100)", "varchar(max)", "varbinary(16)", "decimal(12,2)", "datetime2(3)",
 *   "time(0)", "datetimeoffset(7)", "float", "real", "money", "smallmoney", "bit",
 *   "uniqueidentifier", "xml", "sql_variant", "image", "ntext". Where db-lib holds no
 *   declaration (it names one for every type SQL Server sends but xml, which is recognised by
 *   its server type code) db-lib's own naming is the fallback ("type_N" for an unknown code).
 *   Dates and times are ISO 8601 texts with exactly the type's digits, the same in every
 *   locale and login language: date "2024-01-05"; time(n) "13:45:01" plus "." and n digits
 *   when n > 0; datetime "2023-01-09T08:15:00.003" (always 3 digits, 1/300 s rounded as SQL
 *   Server rounds it); smalldatetime "2023-01-09T08:15:00"; datetime2(n)
 *   "2023-01-09T08:15:00.1234567"; datetimeoffset(n) "2023-03-14T13:05:09.1234567+05:30" (the
 *   local time and its offset, "+00:00" included); years 0001 to 9999. With "dates":"classic"
 *   they are db-lib's own texts ("Jan  9 2023  8:15:00:003AM"), a datetimeoffset's followed by
 *   a blank and its offset. decimal, numeric, money and smallmoney are JSON numbers with
 *   exactly the column's scale ("25000.00", "12.3400"), never passed through a double.
 *   Trailing blanks are removed only from char(n) and nchar(n) values.
 * - Every answer format (the error envelope and each command's document) is described member by
 *   member, with its types and limits, by a JSON Schema (draft 2020-12) in docs/schemas/ of the
 *   source tree; the tests validate every answer they receive against it.
 */
#ifndef ZELK_CORE_H
#define ZELK_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, "1.0.0". Static and owned by the library: never free it.
 * Any thread. */
ZELK_API const char* zelk_core_version(void);

/* The calling thread's error text from its most recent command (already refined to the first
 * server error where the command reported one); "" when that command left no error, and when
 * the thread never called the library. At most 2047 bytes. Owned by the library (it lives in
 * the thread's own record): never free it; it stays valid until this thread's next command. */
ZELK_API const char* zelk_core_last_error(void);

/* Releases a text returned by one of the ten commands or zelk_core_cancel. NULL is allowed. Any thread may release
 * any answer. Never pass the texts of zelk_core_version or zelk_core_last_error. An answer of
 * 128 KiB or more is shrunk before it is freed, so that its pages go back to the system and
 * glibc's malloc keeps mapping the next big answers (its mmap threshold is not raised, as a plain
 * free() of the answer raises it; see the README, "Memory a host gets back"). */
ZELK_API void zelk_core_free(char* p);

/* Tests a connection to host:port as user/password, on `database` (NULL or "" = "master");
 * encrypt non-zero means conn_json's "encrypt" true with the other encryption members at their
 * defaults (the system's authorities, the host name checked). port <= 0 means 1433;
 * timeout_s <= 0 means 10, above 86400 means 86400 (login and statements). A user or password
 * too long answers the envelope as conn_json's would.
 * Answers {"ok","server_version","spid","database","elapsed_ms","error","encrypted"}; a
 * session that cannot be opened is an ordinary answer with "ok":false.
 * Required: host and user; null or empty gives the envelope "host and user are required".
 * Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_connect_test(const char* host, int32_t port, const char* user,
                                      const char* password, const char* database,
                                      int32_t encrypt, int32_t timeout_s);

/* Lists one level of the object explorer: the children of the node named by `node_kind`
 * ("databases", "tables", "columns", ... or "server") in `database`; `schema` and `obj` name
 * the table or function whose children are listed where the kind needs them.
 * Answers an object whose "nodes" array holds the explorer nodes, with "ok" and "error".
 * Each node's "meta" names what it stands for, every name whole and as stored, keys in a
 * fixed order per kind: databases {"database"}; tables, views, procedures, functions
 * {"database","schema","name"}; columns {"database","schema","table","name","column","type",
 * "nullable","key"}; keys, constraints, triggers, indexes, statistics
 * {"database","schema","table","name"}; parameters {"database","schema","object","name"};
 * users, roles, schemas {"database","name"}; logins, server roles {"name"}; jobs
 * {"name","job_id"}; the server node {}. Pass meta's database, schema and name (or table,
 * object) as the next call's arguments; never split a label. "has_children" is true only where
 * a listing lies under the node (server, databases, tables, views, procedures and functions
 * with parameters).
 * Required, in order: conn_json, node_kind. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_tree(const char* conn_json, const char* node_kind, const char* database,
                              const char* schema, const char* obj);

/* Runs `sql`, split into batches at GO lines, in `database`. Answers
 * {"batches":[{"batch","results","messages","rows_affected","row_counts","start_line"
 *  [,"repeat"][,"messages_dropped"]}...],["messages",]"ok","spid","elapsed_ms","error",
 *  ["batches_not_run",]"encrypted"}
 * with every result set (columns, typed rows, truncation flag, and "values_cut" naming the
 * columns whose values were cut to fit) and every server message per batch; a batch whose
 * messages found no room says how many it lost in "messages_dropped" (errors are kept before
 * informational messages). A lost session (time-out, dropped connection, a reply db-lib
 * could not read) or a cancel ends the run: its batch ends with an "error" message giving the
 * reason, and "batches_not_run" counts the batches (runs of "GO n") never sent.
 * "rows_affected" sums the row counts of the batch's statements without columns;
 * "row_counts" lists each such count that a statement reported (0 included), in order;
 * "start_line" is the 1-based line of `sql` on which the batch begins. Each message carries
 * "script_line", its line in the whole of `sql` (null when the server gave no line, and for
 * the root's messages), then "server" and "procedure", the names the server gave with the
 * message (null when it gave none). "GO n" (n 1 to 1000000) runs its batch n times, each run a batch of the
 * answer with "repeat" (1..n) after "start_line"; another count answers the error envelope
 * "GO count must be 1 to 1000000 (line N)" before anything is sent. A batch fails, and with
 * it "ok", when the server sent an error above severity 10 while it ran, whichever statement
 * raised it; a failed batch (or run) does not stop the next. max_rows caps each result set
 * (<= 0 means 1000, at most 100000); timeout_s > 0 overrides conn_json's statement time-out
 * (at most 86400).
 * The session closes when the call returns, so transactions the text left open are rolled
 * back first (IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION) and the answer has "ok":false with the
 * error "the script left N open transaction(s); they were rolled back when its session closed";
 * its batches, results and messages stay as they ran. A query window keeps them open instead
 * (zelk_core_session_open).
 * Required, in order: conn_json, sql. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_query(const char* conn_json, const char* database, const char* sql,
                               int32_t max_rows, int32_t timeout_s);

/* Ends server session `spid` (1..32767) with KILL, from a session opened on "master".
 * Answers {"ok","spid","elapsed_ms","error","encrypted","messages"} ("messages": the server's
 * informational messages, errors being in "error").
 * Required: conn_json. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_kill_spid(const char* conn_json, int32_t spid);

/* Generates the script of `action` (SELECT TOP, CREATE, ALTER, DROP, DROP and CREATE, INSERT,
 * UPDATE, DELETE, EXECUTE templates or properties) for object `schema`.`obj` of kind `kind`
 * in `database`. Answers the script document with "ok" and "error"; nothing is run. A table's
 * CREATE script carries its whole definition (columns as declared, keys, defaults, checks,
 * indexes, foreign keys last); a module's ALTER script rewrites the statement's own CREATE.
 * Required, in order: conn_json, kind, obj, action. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_script_object(const char* conn_json, const char* database,
                                       const char* kind, const char* schema, const char* obj,
                                       const char* action);

/* Loads table `schema`.`table` of `database` into an edit grid: answers
 * {"ok","columns","pk_columns","rows","read_only_reason","error"}; max_rows caps the rows
 * (<= 0 means the command's default). The rows are read by the listed columns' names, hidden
 * ones (a temporal table's period) included; a column set is in neither list. A catalogue or
 * row read that fails part-way (a server error among or after its rows, a lost connection)
 * fails the load with the reason: no answer holds part of a column list, key or row set.
 * Required, in order: conn_json, table. Free the answer with zelk_core_free. */
/* The rows a grid load keeps: this many when max_rows <= 0, and at most the second. Every row
 * is a form the user may edit. */
#define ZELK_CORE_GRID_DEFAULT_ROWS 200
#define ZELK_CORE_GRID_MAX_ROWS 5000
ZELK_API char* zelk_core_editgrid_load(const char* conn_json, const char* database,
                                       const char* schema, const char* table, int32_t max_rows);

/* Turns the grid edits of `ops_json` (a JSON array of update, insert and delete operations)
 * into statements on `schema`.`table` and runs them in one transaction; with dry_run non-zero
 * they are only built. Answers {"ok","rows_affected","statements","dry_run","error"}. Every
 * statement must change a row, and an update or delete exactly one: otherwise all are rolled
 * back and "error" names the statement and its count.
 * Every value is written for its column's declared type, so that a value exactly as the load
 * answered it (in either date form), sent back as a key or as a new value, selects and stores
 * exactly that value: numbers keep the host's digits (never a double; a float column's get an
 * exponent), date and time texts become ISO 8601 literals SQL Server reads alike in every login
 * language ("2023-01-09T08:15:00.003" for datetime), "0x..." texts become binary literals. A
 * value the column cannot hold (a fraction for an integer, more fraction digits than the
 * scale, an impossible date, a text longer than the column ...) answers the error envelope
 * "value for column 'c' does not fit its type t" before any edit is sent.
 * Required, in order: conn_json, table, ops_json. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_editgrid_apply(const char* conn_json, const char* database,
                                        const char* schema, const char* table,
                                        const char* ops_json, int32_t dry_run);

/* Shows one activity view: "sessions", "waits", "expensive" or "blocking". Answers the row set
 * {"ok","columns","rows","row_count","error"}.
 * Required, in order: conn_json, view. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_activity(const char* conn_json, const char* view);

/* Storage views and actions on `database`: "files", "shrink", "backup" or "history"; `arg`
 * carries the action's own argument where it takes one. Answers a row set or the action's
 * document; backup and shrink end with "messages" (the server's informational messages: a
 * backup's progress and its closing line) and run without a statement time-out unless
 * conn_json names "query_timeout_s" (zelk_core_cancel stops them). Any legal database name
 * works ("]" and "'" included: they are doubled where the name is quoted); one holding a control
 * character or longer than a name can be answers "invalid database".
 * Required, in order: conn_json, action. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_storage(const char* conn_json, const char* database, const char* action,
                                 const char* arg);

/* Administration views and actions: `kind` is "jobs", "job_control", "logins", "db_users",
 * "errorlog" or "querystore"; `arg` carries the kind's own argument (for job_control the
 * object {"job_id":...,"action":...}). Answers a row set or the action's document (job_control's
 * ends with the server's informational "messages"). The database of db_users and querystore is
 * quoted as for zelk_core_storage.
 * Required, in order: conn_json, kind. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_admin(const char* conn_json, const char* kind, const char* database,
                               const char* arg);

/* Cancels the running call whose conn_json carried "request_id": request_id (a string of 1 to
 * 63 bytes that the host chooses; a longer or non-string value makes that call answer the
 * envelope "conn_json.request_id must be a string of 1 to 63 bytes"). Callable from any thread
 * at any time; it marks the call, wakes the call's thread (below) and returns with
 * {"ok":true,"found":true|false,"error":null}, "found" false when no running call has that id
 * (every running call with that id is marked). The marked call stops as soon as the server lets
 * it, on its own thread: within milliseconds while the server is silent, within about a
 * packet while rows stream. The server is told to stop (an attention) and its acknowledgement
 * is read; the call then answers its own document with "ok":false and the error
 * "cancelled by request" (zelk_core_query keeps the batches already run and runs no later one);
 * a call cancelled during its login ends with the envelope
 * {"ok":false,"error":"cancelled by request"}: right after the login when the server answers
 * it, and when it does not, at once after the login's first second and at that second before.
 * An id is known only while its call runs, so it may be used again for a later call.
 * The wake-up: a real-time signal, SIGRTMIN+5 by default, sent (with pthread_kill) only to a
 * thread that is inside a call under the id, again every 2 ms until the call has seen the mark
 * (zelk_core_cancel waits for that, at most 100 ms). Its handler does nothing (SA_RESTART): a
 * blocking poll(2) in db-lib returns early, other system calls resume. The library installs it
 * on its first session opening, and only when that signal's handler is still the default; the
 * environment variable ZELK_CANCEL_SIGNAL, read then, chooses another real-time signal
 * ("RTMIN+N" or its number) or "none" (any other value means none). Without the signal a cancel
 * waits for db-lib's own check of the mark, once a second while the server is silent.
 * Required: request_id. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_cancel(const char* request_id);

/* Query windows: a session that stays open between calls, so temporary tables, open
 * transactions, SET options and the current database carry over from one run to the next.
 * A session runs one call at a time: a call on a session that is running one answers at once
 * with the envelope {"ok":false,"error":"session is busy"} (it never waits). Between calls any
 * thread may use it. An unknown, empty or malformed id, or the id of a closed or lost session,
 * answers {"ok":false,"error":"no such session"}; ids are never handed out twice in a process.
 * zelk_core_cancel(session id) cancels the session's running call, which answers as a cancelled
 * zelk_core_query does; the session stays open and usable. Sessions still open when the
 * library is unloaded are closed, their transactions rolled back. */

/* Logs in with conn_json's settings (as every command does, the same session options) into
 * `database` (null or empty: conn_json's database, else "master") and keeps the session.
 * Answers {"ok":true,"session":"<id>","spid":53,"database":"Sales","error":null}, the id an
 * opaque text of at most 47 bytes; a failed login answers the error envelope. At most 1,024
 * sessions are open at once: one more answers {"ok":false,"error":"too many open sessions"}.
 * Required: conn_json. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_session_open(const char* conn_json, const char* database);

/* Runs `sql` on the session exactly as zelk_core_query runs it (GO splitting, results,
 * messages, rows affected, script lines, max_rows), but leaves what it opened open. The answer
 * is the query answer followed by "session", "database" (the session's database after the run)
 * and "open_transactions" (@@TRANCOUNT after the run). timeout_s 0 or less: no statement
 * time-out; above 0 it applies to this call (at most 86400). When the server dropped or killed the
 * session, the answer has "ok":false with the reason and "session_lost":true, and the session
 * is forgotten: nothing reconnects behind the window's back.
 * Required, in order: session, sql. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_session_query(const char* session, const char* sql, int32_t max_rows,
                                       int32_t timeout_s);

/* Closes the session. When transactions are open it sends ROLLBACK TRANSACTION first (never a
 * COMMIT); ask the user before, from the last answer's "open_transactions". Answers
 * {"ok":true,"rolled_back":N,"error":null}, N the transactions rolled back (0 usually).
 * Required: session. Free the answer with zelk_core_free. */
ZELK_API char* zelk_core_session_close(const char* session);

/* Every open session: {"ok":true,"sessions":[{"id","spid","host","user","database",
 * "open_transactions","busy","idle_ms","opened_ms"}...],"error":null}; "database" and
 * "open_transactions" as of the session's last run, "idle_ms" the time since its last call
 * ended (0 while busy), "opened_ms" the time since it was opened. Free the answer with
 * zelk_core_free. */
ZELK_API char* zelk_core_sessions(void);

/* Streaming: rows and messages handed over as they arrive, whatever the size of the result.
 * The sink is called on the calling thread only, once per event, with one minified JSON object
 * (valid UTF-8, `length` bytes, not NUL-terminated, valid only during the call), in the order
 * the server sent things (the sink may call zelk_core_cancel, and no other function of the
 * library, which would overwrite the running call's record of messages):
 *   {"event":"batch","batch":1,"start_line":1}   with "repeat":k for the k-th run of a GO n
 *       batch (each run is a batch of its own, numbered on)
 *   {"event":"columns","batch":1,"result":1,"columns":[{"name","type","nullable"}...]}
 *   {"event":"rows","batch":1,"result":1,"rows":[[...],...]}   the first of a result holds at
 *       most 100 rows; later ones at most 1,000 rows or about 1 MiB of JSON; the rows held
 *       are also handed over after each second of waiting for a silent server (in a call
 *       that can be cancelled: with a "request_id", or on a session)
 *   {"event":"message","batch":1,"type","rows_affected","line","number","severity","state",
 *       "text","script_line"}   as soon as db-lib hands the message over (a PRINT or RAISERROR
 *       ... WITH NOWAIT the server flushes mid-batch arrives before the batch ends)
 *   {"event":"result_end","batch":1,"result":1,"rows":N,"truncated":false}   truncated: the
 *       connection ended inside the result; "values_cut" follows, as in the query answer's
 *       result set, when some values sent were cut to fit
 *   {"event":"batch_end","batch":1,"ok":true,"rows_affected":N,"row_counts":[...],"error":null}
 *       "row_counts" as in the query answer's batch
 * Cells are rendered exactly as zelk_core_query renders them; no row cap applies. A sink that
 * returns non-zero stops the call as a cancel does: it is not called again, the rest of the
 * work is discarded on the server (an attention), and the answer has "ok":false and the error
 * "stopped by the host". zelk_core_cancel (request id, or session id for the session form)
 * works as for zelk_core_query; the cancelled batch ends with a "cancelled by request" message
 * and its batch_end.
 * Return answer: {"ok","spid","elapsed_ms","batches":N,"rows":total,"error","encrypted"} (N
 * the batches sent; "encrypted" as in the query answer). Free it with zelk_core_free. */
typedef int32_t (*zelk_core_sink)(void* context, const char* event, size_t length);

/* Streams `sql` on a session of its own in `database`, as zelk_core_query runs it; transactions
 * the text left open are rolled back and fail the answer as zelk_core_query says. timeout_s > 0
 * is this call's statement time-out, as for zelk_core_query.
 * Required, in order: conn_json, sql, sink (null answers "missing required parameter: sink"). */
ZELK_API char* zelk_core_query_stream(const char* conn_json, const char* database,
                                      const char* sql, int32_t timeout_s, zelk_core_sink sink,
                                      void* context);

/* Streams `sql` on a query window's session (zelk_core_session_open), as
 * zelk_core_session_query runs it: the answer has "session", "database" and
 * "open_transactions" before "encrypted" (and "session_lost":true when the server dropped it). After a stop or a
 * cancel the session stays open and usable. timeout_s 0 or less: no statement time-out.
 * Required, in order: session, sql, sink. */
ZELK_API char* zelk_core_session_stream(const char* session, const char* sql, int32_t timeout_s,
                                        zelk_core_sink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_CORE_H */
