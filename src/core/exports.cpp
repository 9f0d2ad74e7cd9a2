// The exported commands: each runs the call frame (clear the record, check the required
// arguments in order) and hands every argument unchanged to its command body. Nothing thrown
// and no failed allocation gets past this layer.
#include "exec/exec.h"
#include "commands.h"
#include "zelk_core.h"

#include <cstdlib>
#include <new>

namespace {

// Null and the empty text both count as missing; a text of blanks passes and is left to the
// command body.
bool missing(const char* s) { return !s || !*s; }

// The error text is set before zk_err_json runs, because the envelope takes its "error" from the
// record: a null sql is reported as "missing required parameter: sql".
char* missing_parameter(const char* name) {
  zk_seterr("missing required parameter: %s", name);
  return zk_err_json();
}

// Turns whatever the body throws into an error envelope. The function is noexcept, so an exception
// that left it would end the process. The handlers only store an error text; the envelope is built
// after them, once the exception is gone.
template <class Body>
char* run_body_inner(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    zk_set_out_of_memory();
  } catch (...) {
    // The exception's own message is not carried over; the catch-all has no object to read it
    // from.
    zk_seterr("internal error");
  }
  // Reached only through a handler, since a body that finishes returns its own answer from inside
  // the try block, unchanged.
  return zk_err_json();
}

// The call's request id is listed by its session's opening and unlisted here, on every path.
template <class Body>
char* run_body(Body&& body) noexcept {
  // Held in a local so that zk_cancel_leave runs after the body has ended. An exception has become
  // an envelope by then, so plain sequence is enough and no guard object is needed.
  char* answer = run_body_inner(body);
  zk_cancel_leave();
  return answer;
}

// Complete answers, so a cancel builds no JSON document. An id that matches nothing is still
// "ok":true; only "found" differs.
constexpr char kCancelFound[] = "{\"ok\":true,\"found\":true,\"error\":null}";
constexpr char kCancelNotFound[] = "{\"ok\":true,\"found\":false,\"error\":null}";

}  // namespace

extern "C" {

// Does not call zk_reset, which would wipe the very text being asked for. The pointer is not a
// copy, so it must not go to zelk_core_free.
ZELK_API const char* zelk_core_last_error(void) { return zk_err(); }

// Null is accepted: zk_release returns at once. Blocks of 128 KiB or more are shrunk before they
// are freed.
ZELK_API void zelk_core_free(char* p) { zk_release(p); }

ZELK_API char* zelk_core_connect_test(const char* host, int32_t port, const char* user,
                                      const char* password, const char* database,
                                      int32_t encrypt, int32_t timeout_s) {
  zk_reset();
  // Only null is tested here; the body refuses empty texts with the same words.
  if (!host || !user) {
    // One text covers both arguments, so the host learns the same whether one or both are null.
    zk_seterr("host and user are required");
    return zk_err_json();
  }
  // Capturing by reference is enough here and in the other commands: run_body calls the lambda
  // before it returns, while the parameters still exist.
  return run_body([&] {
    return zk_impl_connect_test(host, port, user, password, database, encrypt, timeout_s);
  });
}

ZELK_API char* zelk_core_tree(const char* conn_json, const char* node_kind, const char* database,
                              const char* schema, const char* obj) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(node_kind)) return missing_parameter("node_kind");
  // Database, schema and obj are not checked, so the body must cope with null or empty ones.
  return run_body([&] { return zk_impl_tree(conn_json, node_kind, database, schema, obj); });
}

ZELK_API char* zelk_core_query(const char* conn_json, const char* database, const char* sql,
                               int32_t max_rows, int32_t timeout_s) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(sql)) return missing_parameter("sql");
  // Neither number is range-checked here; zero and negative values reach the body as given.
  return run_body([&] { return zk_impl_query(conn_json, database, sql, max_rows, timeout_s); });
}

ZELK_API char* zelk_core_kill_spid(const char* conn_json, int32_t spid) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  return run_body([&] { return zk_impl_kill_spid(conn_json, spid); });
}

ZELK_API char* zelk_core_script_object(const char* conn_json, const char* database,
                                       const char* kind, const char* schema, const char* obj,
                                       const char* action) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(kind)) return missing_parameter("kind");
  // The first missing argument decides the answer: with obj and action both null, only obj is
  // named.
  if (missing(obj)) return missing_parameter("obj");
  if (missing(action)) return missing_parameter("action");
  return run_body(
      [&] { return zk_impl_script_object(conn_json, database, kind, schema, obj, action); });
}

ZELK_API char* zelk_core_editgrid_load(const char* conn_json, const char* database,
                                       const char* schema, const char* table, int32_t max_rows) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(table)) return missing_parameter("table");
  return run_body(
      [&] { return zk_impl_editgrid_load(conn_json, database, schema, table, max_rows); });
}

ZELK_API char* zelk_core_editgrid_apply(const char* conn_json, const char* database,
                                        const char* schema, const char* table,
                                        const char* ops_json, int32_t dry_run) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(table)) return missing_parameter("table");
  // Only presence is tested; text that is not valid JSON gets past this check.
  if (missing(ops_json)) return missing_parameter("ops_json");
  return run_body([&] {
    return zk_impl_editgrid_apply(conn_json, database, schema, table, ops_json, dry_run);
  });
}

ZELK_API char* zelk_core_activity(const char* conn_json, const char* view) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(view)) return missing_parameter("view");
  return run_body([&] { return zk_impl_activity(conn_json, view); });
}

ZELK_API char* zelk_core_storage(const char* conn_json, const char* database, const char* action,
                                 const char* arg) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(action)) return missing_parameter("action");
  return run_body([&] { return zk_impl_storage(conn_json, database, action, arg); });
}

ZELK_API char* zelk_core_admin(const char* conn_json, const char* kind, const char* database,
                               const char* arg) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(kind)) return missing_parameter("kind");
  return run_body([&] { return zk_impl_admin(conn_json, kind, database, arg); });
}

ZELK_API char* zelk_core_cancel(const char* request_id) {
  zk_reset();
  if (missing(request_id)) return missing_parameter("request_id");
  // Copied to the heap because the host frees every answer, and a constant must never reach
  // free(). Any count above zero means found. As run_body is not used, no zk_cancel_leave follows.
  char* answer = zk_strdup(zk_cancel_request(request_id) > 0 ? kCancelFound : kCancelNotFound);
  if (answer) return answer;
  // A failed zk_strdup leaves no error text, so this helper sets one before it builds the
  // envelope.
  return zk_out_of_memory_json();
}

ZELK_API char* zelk_core_session_open(const char* conn_json, const char* database) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  return run_body([&] { return zk_impl_session_open(conn_json, database); });
}

ZELK_API char* zelk_core_session_query(const char* session, const char* sql, int32_t max_rows,
                                       int32_t timeout_s) {
  zk_reset();
  if (missing(session)) return missing_parameter("session");
  if (missing(sql)) return missing_parameter("sql");
  return run_body([&] { return zk_impl_session_query(session, sql, max_rows, timeout_s); });
}

ZELK_API char* zelk_core_session_close(const char* session) {
  zk_reset();
  if (missing(session)) return missing_parameter("session");
  return run_body([&] { return zk_impl_session_close(session); });
}

ZELK_API char* zelk_core_sessions(void) {
  zk_reset();
  // Takes no arguments to check, yet still goes through run_body so that a throw becomes an
  // envelope.
  return run_body([&] { return zk_impl_sessions(); });
}

ZELK_API char* zelk_core_query_stream(const char* conn_json, const char* database,
                                      const char* sql, int32_t timeout_s, zelk_core_sink sink,
                                      void* context) {
  zk_reset();
  if (missing(conn_json)) return missing_parameter("conn_json");
  if (missing(sql)) return missing_parameter("sql");
  // A function pointer, so a plain null test replaces missing(). A null context is allowed and
  // passed on untouched.
  if (!sink) return missing_parameter("sink");
  return run_body(
      [&] { return zk_impl_query_stream(conn_json, database, sql, timeout_s, sink, context); });
}

ZELK_API char* zelk_core_session_stream(const char* session, const char* sql, int32_t timeout_s,
                                        zelk_core_sink sink, void* context) {
  zk_reset();
  // Tests only that the text is there; whether it names an open session is left to the body.
  if (missing(session)) return missing_parameter("session");
  if (missing(sql)) return missing_parameter("sql");
  if (!sink) return missing_parameter("sink");
  return run_body(
      [&] { return zk_impl_session_stream(session, sql, timeout_s, sink, context); });
}

}  // extern "C"
