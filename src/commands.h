// The command bodies behind the exported functions (src/core/exports.cpp), one folder each.
#pragma once

#include "zelk_core.h"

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

char* sx_impl_query_stream(const char* conn_json, const char* database, const char* sql,
                           int timeout_s, zelk_core_sink sink, void* context);
char* sx_impl_session_stream(const char* session, const char* sql, int timeout_s,
                             zelk_core_sink sink, void* context);
