// Shared by the activity, storage and administration commands: name capacities, statement
// filling and the answer of a statement run for its effect.
#pragma once

#include "exec/exec.h"

// Room for the longest listing statement with its names at their longest.
constexpr size_t kStatementCap = 4096;

// Fills a statement from its format; 0, or -1 with "statement too long" when it would be cut
// (a statement is never sent cut).
int zk_admin_fill_statement(char* out, size_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// A database name bracket-quoted into out[ZK_NAME_IDENT_CAP] for a statement: 0, or -1 with
// "invalid database" when no legal name could be it (too long, a control byte).
int zk_admin_database_ident(const char* database, char* out);

// Opens a session in `database`, runs `statement` for its effect and answers
// {"ok",["columns":[],"rows":[],]"sql","error","messages"}; "error" is the thread's error text
// or `fallback` when there is none; "messages" are the server's (a backup's progress). A
// session that cannot be opened answers the error envelope.
char* zk_admin_effect_answer(const zk_conn* conn, const char* database, const char* statement,
                             bool with_arrays, const char* fallback);

// zk_admin_rows_json's answer from parsed settings; with_messages adds the server's "messages" last
// (the answer of a statement run for its effect that also returns rows: a shrink).
char* zk_admin_rows_answer(const zk_conn* conn, const char* database, const char* sql, int max_rows,
                           bool with_messages);

// Work that may rightly run for hours (a backup, a shrink) gets no statement time-out unless
// the caller named one ("query_timeout_s"); a cancel still stops it.
zk_conn zk_admin_long_work_settings(const zk_conn* conn);

// The storage command's backup of `database` to `path` on the server (backup.cpp).
char* zk_admin_storage_backup(const zk_conn* conn, const char* database, const char* path);

// The statement of a job-control argument ({"job_id":"...","action":"..."}) into sql: 0, or -1
// with the error text set. Checks only: no session is opened.
constexpr size_t kJobStatementCap = 512;
int zk_admin_job_control_statement(const char* arg, char* sql, size_t cap);

// The administration command's start, stop, enable or disable of one agent job (job_control.cpp).
char* zk_admin_job_control(const zk_conn* conn, const char* arg);

// The row-set answer {"ok","columns","rows","row_count","error"} of one statement's first
// result set, from a session opened in `database` (src/admin/rows_json.cpp); a failure before
// the statement runs answers the error envelope.
char* zk_admin_rows_json(const char* conn_json, const char* database, const char* sql,
                         int max_rows);
