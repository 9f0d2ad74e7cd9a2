// The command bodies behind the exported functions (src/core/exports.cpp), one folder each.
#pragma once

#include "zelk_core.h"

// Declares one function per command, each answering with a char* text. Those given conn_json
// receive their connection settings with the call, while those given a session name it instead and
// take no settings. The two stream functions take a sink and its context and, unlike zk_impl_query
// and zk_impl_session_query, no max_rows.
char* zk_impl_connect_test(const char* host, int port, const char* user, const char* password,
                           const char* database, int encrypt, int timeout_s);
char* zk_impl_tree(const char* conn_json, const char* node_kind, const char* database,
                   const char* schema, const char* obj);
char* zk_impl_query(const char* conn_json, const char* database, const char* sql, int max_rows,
                    int timeout_s);
char* zk_impl_kill_spid(const char* conn_json, int spid);
char* zk_impl_script_object(const char* conn_json, const char* database, const char* kind,
                            const char* schema, const char* obj, const char* action);
char* zk_impl_editgrid_load(const char* conn_json, const char* database, const char* schema,
                            const char* table, int max_rows);
char* zk_impl_editgrid_apply(const char* conn_json, const char* database, const char* schema,
                             const char* table, const char* ops_json, int dry_run);
char* zk_impl_activity(const char* conn_json, const char* view);
// The action is files, shrink, backup or history, compared case-sensitively. For shrink, arg is
// the logical file name and must not be empty; for history, a null or empty database lists the
// backups of all databases.
char* zk_impl_storage(const char* conn_json, const char* database, const char* action,
                      const char* arg);
char* zk_impl_admin(const char* conn_json, const char* kind, const char* database,
                    const char* arg);

char* zk_impl_session_open(const char* conn_json, const char* database);
char* zk_impl_session_query(const char* session, const char* sql, int max_rows, int timeout_s);
char* zk_impl_session_close(const char* session);
char* zk_impl_sessions();

char* zk_impl_query_stream(const char* conn_json, const char* database, const char* sql,
                           int timeout_s, zelk_core_sink sink, void* context);
char* zk_impl_session_stream(const char* session, const char* sql, int timeout_s,
                             zelk_core_sink sink, void* context);
