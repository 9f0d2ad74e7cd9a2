// zk_conn_parse on the input as conn_json: a failure gives one of the parser's messages; a
// success gives a record within its limits whose texts are the members cut between characters.
#include <algorithm>
#include <cstring>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

const char* const kMessages[] = {
    "conn_json is required",        "conn_json is not valid JSON",
    "conn_json must be a JSON object", "conn_json.host is required",
    "conn_json.user is required",
    "conn_json.request_id must be a string of 1 to 63 bytes",
    // A text member read only up to its U+0000 would name another user or database.
    "conn_json.host must not contain U+0000",     "conn_json.user must not contain U+0000",
    "conn_json.password must not contain U+0000", "conn_json.database must not contain U+0000",
    "conn_json.app_name must not contain U+0000",
    "conn_json.encrypt must be true or false",
    "conn_json.trust_server_certificate must be true or false",
    "conn_json.check_host_name must be true or false",
    "conn_json.ca_file must be a path or \"system\"", "conn_json.ca_file is too long",
    // Credentials are never cut.
    "user is longer than 128 characters", "password is longer than 128 characters",
    "user is longer than 128 bytes of UTF-8, more than db-lib can send",
    "password is longer than 128 bytes of UTF-8, more than db-lib can send",
    "conn_json.login_timeout_s must be a whole number from 1 to 600",
    "conn_json.query_timeout_s must be a whole number from 0 to 86400",
};

bool known_message(const char* msg) {
  for (const char* m : kMessages) {
    if (strcmp(msg, m) == 0) return true;
  }
  return false;
}

struct read_doc {
  yyjson_doc* d;
  ~read_doc() { yyjson_doc_free(d); }
};

// The member's text as the parser must have stored it: whole (no U+0000), cut to the buffer.
int check_field(const char* field, size_t cap, yyjson_val* root, const char* key, const char* def,
                bool want_utf8, const char* what) {
  if (!memchr(field, '\0', cap)) return broken(what);
  std::string value = field;
  if (want_utf8 && !utf8_valid(value)) return broken(what);
  yyjson_val* v = yyjson_obj_get(root, key);
  if (v && yyjson_is_str(v) && strlen(yyjson_get_str(v)) != yyjson_get_len(v)) {
    return broken("a member holding U+0000 was accepted");
  }
  std::string member = v && yyjson_is_str(v) ? yyjson_get_str(v) : def;
  if (utf8_valid(member) && value != member.substr(0, utf8_cut(member, cap - 1))) {
    return broken(what);
  }
  return 0;
}

}  // namespace

int zelk_fuzz_conn_parse(const uint8_t* data, size_t size) {
  const std::string text = as_text(data, size);
  zk_conn c;
  char msg[512];
  int rc = zk_conn_parse(text.c_str(), &c, msg, sizeof msg);
  if (rc == -1) {
    if (!memchr(msg, '\0', sizeof msg) || !known_message(msg)) return broken("unknown message");
    // A small message buffer holds the same message, cut.
    char small[8];
    size_t cap = 1 + size % sizeof small;
    if (zk_conn_parse(text.c_str(), &c, small, cap) != -1) return broken("second parse differs");
    if (strlen(small) != std::min(strlen(msg), cap - 1) || strncmp(small, msg, cap - 1) != 0) {
      return broken("message not cut to its buffer");
    }
    return 0;
  }
  if (rc != 0) return broken("zk_conn_parse returned neither 0 nor -1");

  if (c.port < 1 || c.port > 65535) return broken("port out of range");
  if (c.login_timeout_s < 1 || c.login_timeout_s > 86400) return broken("login time-out range");
  if (c.query_timeout_s < 0 || c.query_timeout_s > 86400) return broken("query time-out range");

  read_doc doc{yyjson_read(text.data(), text.size(), 0)};
  yyjson_val* root = yyjson_doc_get_root(doc.d);
  if (!yyjson_is_obj(root)) return broken("accepted a text that is not a JSON object");
  // "encrypt" is set only by the boolean member itself.
  if (c.encrypt != (yyjson_get_bool(yyjson_obj_get(root, "encrypt")) ? 1 : 0)) {
    return broken("encrypt differs from its member");
  }
  const bool utf8 = utf8_valid(text);
  if (check_field(c.host, sizeof c.host, root, "host", "", utf8, "host") ||
      check_field(c.user, sizeof c.user, root, "user", "", utf8, "user") ||
      check_field(c.password, sizeof c.password, root, "password", "", utf8, "password") ||
      check_field(c.database, sizeof c.database, root, "database", "", utf8, "database") ||
      check_field(c.app_name, sizeof c.app_name, root, "app_name", zk_default_app_name, utf8,
                  "app_name")) {
    return 1;
  }
  // The request id is never cut: it is the member whole, or the empty text when absent.
  yyjson_val* id = yyjson_obj_get(root, "request_id");
  if (!memchr(c.request_id, '\0', sizeof c.request_id) ||
      (id ? !yyjson_is_str(id) || strcmp(c.request_id, yyjson_get_str(id)) != 0 ||
                strlen(c.request_id) != yyjson_get_len(id) || !c.request_id[0]
          : c.request_id[0] != '\0')) {
    return broken("request_id");
  }
  if (!c.host[0] || !c.user[0]) return broken("empty host or user accepted");
  return 0;
}
