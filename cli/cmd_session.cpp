// version, connect-test and kill.
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "zelk_core.h"

namespace zelk {

int run_version(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {});
  write_out(out, std::string(zelk_core_version()) + "\n");
  return 0;
}

namespace {

// A library answer, read; released with it.
struct Read {
  yyjson_doc* d;
  // yyjson_read copies what it needs, so the answer is freed as soon as it is parsed. A null
  // answer or invalid JSON leaves d null; yyjson's getters take null and return null, so get()
  // then finds no member.
  explicit Read(char* answer) : d(answer ? yyjson_read(answer, strlen(answer), 0) : nullptr) {
    zelk_core_free(answer);
  }
  ~Read() { yyjson_doc_free(d); }
  // A copy would free the same document twice.
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  yyjson_val* get(const char* key) const { return yyjson_obj_get(yyjson_doc_get_root(d), key); }
};

// The connection test on a session opened from the settings, as query opens it, for the
// options the library's own test does not take (-C, --ca-file): the same questions, an answer
// of the same members.
std::string connect_test_with_settings(const Connection& c) {
  const auto start = std::chrono::steady_clock::now();
  Read opened(zelk_core_session_open(c.settings_json.c_str(), or_null(c.database)));
  // Taken before the version query, so the figure covers opening the session alone.
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
  // This points into the document held by `opened`, so it is valid until the function returns;
  // null means that no session was opened.
  const char* session = yyjson_get_str(opened.get("session"));
  // The error starts as a failure even when the open succeeded, and is cleared only once the
  // version has been read.
  std::string error = yyjson_is_str(opened.get("error")) ? yyjson_get_str(opened.get("error"))
                                                         : "connect failed";
  std::string version;
  if (session) {
    Read v(zelk_core_session_query(session, "SELECT @@version", 1, 0));
    // Follows batches[0].results[0].rows[0][0]; a step that is absent gives null, which the string
    // test below rejects.
    yyjson_val* batch = yyjson_arr_get_first(v.get("batches"));
    yyjson_val* result = yyjson_arr_get_first(yyjson_obj_get(batch, "results"));
    yyjson_val* cell = yyjson_arr_get_first(yyjson_arr_get_first(yyjson_obj_get(result, "rows")));
    if (yyjson_is_true(v.get("ok")) && yyjson_is_str(cell)) {
      version = yyjson_get_str(cell);
      error.clear();
    } else {
      error = yyjson_is_str(v.get("error")) ? yyjson_get_str(v.get("error")) : "connect failed";
    }
    // Runs whether or not the query succeeded, so an opened session is not left behind; the answer
    // to the close is freed unread.
    zelk_core_free(zelk_core_session_close(session));
  }
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  const bool ok = error.empty();
  yyjson_mut_obj_add_bool(d, root, "ok", ok);
  if (session) {
    yyjson_mut_obj_add_strcpy(d, root, "server_version", version.c_str());
    yyjson_mut_obj_add_int(d, root, "spid", yyjson_get_sint(opened.get("spid")));
    yyjson_mut_obj_add_val(d, root, "database", yyjson_val_mut_copy(d, opened.get("database")));
  } else {
    // Null members are still present in the object: render_answer recognises a connection test by
    // its having server_version, whatever the value.
    yyjson_mut_obj_add_null(d, root, "server_version");
    yyjson_mut_obj_add_int(d, root, "spid", 0);
    yyjson_mut_obj_add_null(d, root, "database");
  }
  yyjson_mut_obj_add_int(d, root, "elapsed_ms", elapsed_ms);
  if (ok) yyjson_mut_obj_add_null(d, root, "error");
  else yyjson_mut_obj_add_strcpy(d, root, "error", error.c_str());
  yyjson_mut_obj_add_bool(d, root, "encrypted", yyjson_is_true(opened.get("encrypted")));
  char* text = yyjson_mut_write(d, 0, nullptr);
  // Copied before the buffer is freed. The fallback has exactly two members, the form
  // render_answer accepts as a bare error.
  std::string answer = text ? text : "{\"ok\":false,\"error\":\"out of memory\"}";
  free(text);
  yyjson_mut_doc_free(d);
  return answer;
}

}  // namespace

int run_connect_test(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {});
  const Connection c = read_connection(args, /*cancellable=*/false);
  // The library's connection test takes the encryption flag alone (the system's authorities,
  // the certificate and the host name checked).
  if (c.trust_server_certificate || !c.ca_file.empty())
    return emit_answer_text(connect_test_with_settings(c), out);
  return emit_answer(zelk_core_connect_test(c.host.c_str(), c.port, c.user.c_str(),
                                            c.password.c_str(), or_null(c.database),
                                            c.encrypt ? 1 : 0, c.login_timeout_s),
                     out);
}

int run_kill(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"SPID"});
  // Parsed before the connection is read, so a bad number is refused before a password prompt or a
  // port lookup.
  const int spid = int(parse_number(args.positionals[0], 1, 32767, "SPID"));
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_kill_spid(c.settings_json.c_str(), spid), out);
}

}  // namespace zelk
