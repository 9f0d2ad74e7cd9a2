// The session kill: ends a server session by its id from a session opened on master.
#include "zelk_internal.h"

#include <cstdio>

namespace {

// Validates the connection JSON and the id before connecting, then runs one KILL and reports its
// outcome as JSON. Failures up to opening the session return the plain error JSON; a KILL that
// fails still gets the full answer, with ok false and an error text.
constexpr int kMaxSpid = 32767;

}  // namespace

char* sx_impl_kill_spid(const char* conn_json, int spid) {
  sx_conn conn;
  if (sx_conn_from_json(conn_json, &conn) != 0) return sx_err_json();
  if (spid < 1 || spid > kMaxSpid) {
    sx_seterr("spid out of range: %d", spid);
    return sx_err_json();
  }

  sx_reset();
  sx_session_guard session(sx_open(&conn, "master"));
  if (!session.p) return sx_err_json();

  char statement[64];
  snprintf(statement, sizeof statement, "KILL %d", spid);
  const int64_t start = sx_now_ms();
  // Marks where the messages stood before the KILL, so those captured while the session opened
  // stay out of the answer.
  int message_index = sx_cap()->msg_count;
  const int rc = sx_exec_simple(session.p, statement);
  const int64_t elapsed = sx_now_ms() - start;
  const bool ok = rc == 0 && !sx_cap()->failed;
  session.close();

  sx_doc_guard doc(sx_new_doc());
  if (!doc.d) return sx_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  const char* error = nullptr;
  if (!ok) {
    error = sx_err_msg();
    // The captured flag alone can make ok false, perhaps with no error text set.
    if (!error[0]) error = "KILL failed";
  }
  if (!yyjson_mut_obj_add_bool(d, root, "ok", ok) ||
      !yyjson_mut_obj_add_int(d, root, "spid", spid) ||
      !yyjson_mut_obj_add_int(d, root, "elapsed_ms", elapsed) ||
      !(error ? yyjson_mut_obj_add_strcpy(d, root, "error", error)
              : yyjson_mut_obj_add_null(d, root, "error")) ||
      !yyjson_mut_obj_add_bool(d, root, "encrypted", sx_opened_encrypted()) ||
      !sx_add_messages(d, root, sx_cap(), &message_index, 0, true)) {
    sx_seterr("out of memory");
    return sx_err_json();
  }
  return sx_finish_doc(doc.release());
}
