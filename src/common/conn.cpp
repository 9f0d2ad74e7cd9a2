// Connection settings: the conn_json object turned into an zk_conn record.
#include "common/common.h"

#include <cstring>

// Reads conn_json into a fixed-size zk_conn that holds its own copies of the texts, so nothing in
// it points into the JSON once parsing ends. zk_conn_parse sets the defaults, then checks and
// copies member by member; an absent optional member keeps its default. The first refusal writes
// its reason into the caller's msg and ends the parse with -1, leaving a partly filled record that
// must not be used. zk_conn_from_json does the same for command bodies and moves the reason into
// the thread's capture record.
const char zk_default_app_name[] = "quorvane-zelk-core";
const char zk_default_workstation[] = "quorvane";

namespace {
constexpr char kRequestIdInvalid[] = "conn_json.request_id must be a string of 1 to 63 bytes";
constexpr char kDatesInvalid[] = "conn_json.dates must be \"iso\" or \"classic\"";
}  // namespace

namespace {

struct read_doc_guard {
  yyjson_doc* d = nullptr;
  ~read_doc_guard() { yyjson_doc_free(d); }
};

int fail(char* msg, size_t msg_size, const char* text) {
  if (msg && msg_size > 0) zk_copy_text(msg, msg_size, text);
  return -1;
}

// A text member holding U+0000 would be read only up to it: another user, password or
// database than the caller named.
const char* whole_member(yyjson_val* root) {
  static const char* const kTexts[] = {"host", "user", "password", "database", "app_name",
                                         "workstation"};
  for (const char* key : kTexts) {
    yyjson_val* v = yyjson_obj_get(root, key);
    if (yyjson_is_str(v) && strlen(yyjson_get_str(v)) != yyjson_get_len(v)) return key;
  }
  return nullptr;
}

// A boolean member: absent keeps the default; anything but true or false is refused by name.
bool read_flag(yyjson_val* root, const char* key, int* out, char* text, size_t size) {
  yyjson_val* v = yyjson_obj_get(root, key);
  if (!v) return true;
  // A JSON null is a present member, not an absent one, so it is refused here just as 0 or "true"
  // is.
  if (!yyjson_is_bool(v)) {
    zk_format_text(text, size, "conn_json.%s must be true or false", key);
    return false;
  }
  *out = yyjson_get_bool(v) ? 1 : 0;
  return true;
}

// The encryption members: "encrypt", "trust_server_certificate", "check_host_name" and
// "ca_file" (a path, or "system" for the system's store).
int read_encryption(yyjson_val* root, zk_conn* c, char* msg, size_t msg_size) {
  char text[96];
  if (!read_flag(root, "encrypt", &c->encrypt, text, sizeof text) ||
      !read_flag(root, "trust_server_certificate", &c->trust_server_certificate, text,
                 sizeof text) ||
      !read_flag(root, "check_host_name", &c->check_host_name, text, sizeof text)) {
    return fail(msg, msg_size, text);
  }
  if (yyjson_val* v = yyjson_obj_get(root, "ca_file")) {
    // A value that is no string counts as length 0, so the test below stops at n == 0 before
    // strlen could be given a null pointer.
    const size_t n = yyjson_is_str(v) ? yyjson_get_len(v) : 0;
    if (n == 0 || strlen(yyjson_get_str(v)) != n) {
      return fail(msg, msg_size, "conn_json.ca_file must be a path or \"system\"");
    }
    // Refused rather than cut, since a shortened path would name another file. The copy below
    // takes n + 1 bytes to include the terminating NUL.
    if (n >= sizeof c->ca_file) return fail(msg, msg_size, "conn_json.ca_file is too long");
    memcpy(c->ca_file, yyjson_get_str(v), n + 1);
  }
  return 0;
}

// An optional whole number of seconds within [low, high]: absent leaves *out, anything else is
// refused by name.
bool read_seconds(yyjson_val* root, const char* key, int low, int high, int* out, bool* given,
                  char* text, size_t size) {
  yyjson_val* v = yyjson_obj_get(root, key);
  *given = v != nullptr;
  if (!v) return true;
  // An unsigned value is compared with high as unsigned, because 18446744073709551615 read as
  // signed would be -1. The lower bound follows on the next test, once the number is known to be
  // small: a login_timeout_s of 0 passes here and fails there against low 1. A real such as 5.0 is
  // neither uint nor sint and is refused.
  const bool fits = yyjson_is_uint(v) ? yyjson_get_uint(v) <= uint64_t(high)
                    : yyjson_is_sint(v) ? yyjson_get_sint(v) >= low && yyjson_get_sint(v) <= high
                                        : false;
  if (fits && yyjson_get_sint(v) >= low) {
    *out = int(yyjson_get_sint(v));
    return true;
  }
  zk_format_text(text, size, "conn_json.%s must be a whole number from %d to %d", key, low, high);
  return false;
}

// "timeout_s" serves login and statements alike; "login_timeout_s" and "query_timeout_s" each
// replace one of them.
int read_timeouts(yyjson_val* root, zk_conn* c, char* msg, size_t msg_size) {
  // This member is clamped, whereas the two specific ones are refused when out of range.
  // {"timeout_s":0,"query_timeout_s":0} therefore gives a login time-out of ZK_DEFAULT_TIMEOUT_S
  // and a statement time-out of 0, which means none.
  const int both = zk_clamp_timeout(zk_json_int(root, "timeout_s", ZK_DEFAULT_TIMEOUT_S));
  c->login_timeout_s = both;
  c->query_timeout_s = both;
  char text[96];
  bool login_given = false, query_given = false;
  if (!read_seconds(root, "login_timeout_s", 1, ZK_MAX_LOGIN_TIMEOUT_S, &c->login_timeout_s,
                    &login_given, text, sizeof text) ||
      !read_seconds(root, "query_timeout_s", 0, ZK_MAX_TIMEOUT_S, &c->query_timeout_s,
                    &query_given, text, sizeof text)) {
    return fail(msg, msg_size, text);
  }
  c->query_timeout_set = query_given ? 1 : 0;
  return 0;
}

}  // namespace

int zk_clamp_timeout(int seconds) {
  if (seconds <= 0) return ZK_DEFAULT_TIMEOUT_S;
  return seconds > ZK_MAX_TIMEOUT_S ? ZK_MAX_TIMEOUT_S : seconds;
}

void zk_conn_defaults(zk_conn* c) {
  // Zeroing leaves the texts empty and the flags off; check_host_name is the one flag switched on
  // afterwards.
  memset(c, 0, sizeof *c);
  c->port = 1433;
  c->encrypt = 0;
  c->login_timeout_s = ZK_DEFAULT_TIMEOUT_S;
  c->query_timeout_s = ZK_DEFAULT_TIMEOUT_S;
  zk_copy_text(c->app_name, sizeof c->app_name, zk_default_app_name);
  zk_copy_text(c->workstation, sizeof c->workstation, zk_default_workstation);
  c->check_host_name = 1;
  zk_copy_text(c->ca_file, sizeof c->ca_file, "system");
}

int zk_conn_parse(const char* conn_json, zk_conn* c, char* msg, size_t msg_size) {
  zk_conn_defaults(c);
  if (!conn_json || !*conn_json) return fail(msg, msg_size, "conn_json is required");

  read_doc_guard doc;
  // Without the in-situ flag yyjson does not write to its input, which is why the const can be
  // cast away.
  doc.d = yyjson_read_opts(const_cast<char*>(conn_json), strlen(conn_json), 0, nullptr, nullptr);
  if (!doc.d) return fail(msg, msg_size, "conn_json is not valid JSON");
  yyjson_val* root = yyjson_doc_get_root(doc.d);
  if (!yyjson_is_obj(root)) return fail(msg, msg_size, "conn_json must be a JSON object");
  // Has to come before the members are read as C strings, which cannot show that a text went on
  // after a NUL.
  if (const char* key = whole_member(root)) {
    char text[96];
    zk_format_text(text, sizeof text, "conn_json.%s must not contain U+0000", key);
    return fail(msg, msg_size, text);
  }

  const char* host = zk_json_str(root, "host", nullptr);
  if (!host || !*host) return fail(msg, msg_size, "conn_json.host is required");
  zk_copy_text(c->host, sizeof c->host, host);

  const char* user = zk_json_str(root, "user", nullptr);
  if (!user || !*user) return fail(msg, msg_size, "conn_json.user is required");
  const char* password = zk_json_str(root, "password", "");
  // Checked before the copies: each buffer holds ZK_MAX_LOGIN_FIELD_BYTES and a NUL, so a text
  // that passed is copied whole.
  if (zk_check_credentials(user, password, msg, msg_size) != 0) return -1;
  zk_copy_text(c->user, sizeof c->user, user);
  zk_copy_text(c->password, sizeof c->password, password);
  zk_copy_text(c->database, sizeof c->database, zk_json_str(root, "database", ""));
  // For an absent member yyjson_is_null gets a null pointer and answers false, so only an explicit
  // JSON null sets this.
  c->login_database = yyjson_is_null(yyjson_obj_get(root, "database")) ? 1 : 0;
  if (const char* app = zk_json_str(root, "app_name", nullptr)) {
    zk_copy_text(c->app_name, sizeof c->app_name, app);
  }
  if (const char* ws = zk_json_str(root, "workstation", nullptr)) {
    zk_copy_text(c->workstation, sizeof c->workstation, ws);
  }

  // The host's name for the call; a value that could not be matched later is refused now.
  if (yyjson_val* id = yyjson_obj_get(root, "request_id")) {
    const size_t n = yyjson_is_str(id) ? yyjson_get_len(id) : 0;
    if (n == 0 || n >= sizeof c->request_id || strlen(yyjson_get_str(id)) != n) {
      return fail(msg, msg_size, kRequestIdInvalid);
    }
    memcpy(c->request_id, yyjson_get_str(id), n + 1);
  }

  if (read_encryption(root, c, msg, msg_size) != 0) return -1;

  // Date and time texts: ISO 8601 unless the host asks for db-lib's own.
  if (yyjson_val* dates = yyjson_obj_get(root, "dates")) {
    // A value that is not a string equals neither word and is refused too, JSON null included.
    if (yyjson_equals_str(dates, "classic")) {
      c->classic_dates = 1;
    } else if (!yyjson_equals_str(dates, "iso")) {
      return fail(msg, msg_size, kDatesInvalid);
    }
  }

  int port = zk_json_int(root, "port", 1433);
  // A port out of range is replaced, not refused: 0 or 70000 gives 1433.
  c->port = (port >= 1 && port <= 65535) ? port : 1433;

  return read_timeouts(root, c, msg, msg_size);
}

int zk_check_credentials(const char* user, const char* password, char* msg, size_t msg_size) {
  const struct {
    const char* what;
    const char* value;
  } fields[] = {{"user", user}, {"password", password}};
  for (const auto& f : fields) {
    if (!f.value) continue;
    char text[128];
    // Two limits are needed because characters and bytes differ: the euro sign is one UTF-16 unit
    // but three bytes of UTF-8, so a text can pass this test and fail the next. The messages name
    // the field and leave out its value.
    if (zk_utf16_length(f.value) > ZK_MAX_CREDENTIAL_CHARS) {
      zk_format_text(text, sizeof text, "%s is longer than %d characters", f.what,
                     int(ZK_MAX_CREDENTIAL_CHARS));
      return fail(msg, msg_size, text);
    }
    if (strlen(f.value) > ZK_MAX_LOGIN_FIELD_BYTES) {
      zk_format_text(text, sizeof text,
                     "%s is longer than %d bytes of UTF-8, more than db-lib can send", f.what,
                     int(ZK_MAX_LOGIN_FIELD_BYTES));
      return fail(msg, msg_size, text);
    }
  }
  return 0;
}

int zk_conn_from_json(const char* conn_json, zk_conn* c) {
  char msg[512];
  if (zk_conn_parse(conn_json, c, msg, sizeof msg) != 0) {
    zk_seterr("%s", msg);
    return -1;
  }
  return 0;
}
