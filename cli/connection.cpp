#include "connection.h"

#include <yyjson.h>

#include <cstdlib>
#include <memory>

#include "input.h"
#include "interrupt.h"
#include "password.h"

namespace zelk {

const std::vector<OptionSpec>& connection_options() {
  static const std::vector<OptionSpec> kOptions = {
      {"-S", "--server", "HOST[,PORT]", "server to connect to (port 1433 unless given)"},
      {"-U", "--user", "LOGIN", "SQL Server login"},
      {"-d", "--database", "DB", "database to work in (default: the login's settings, else master)"},
      {"-t", "--timeout", "SECONDS", "login and statement time-out, 1 to 120 (default 10)"},
      {"-N", "--encrypt", nullptr,
       "encrypt the whole session and check the server's certificate and name; a server that "
       "cannot encrypt is refused"},
      {"-C", "--trust-server-certificate", nullptr,
       "with -N: do not check the server's certificate (anyone in the path can then read the "
       "session)"},
      {nullptr, "--ca-file", "FILE|system",
       "with -N: the authorities that sign the server's certificate (default: the system's)"},
      {"-P", "--password", "PASSWORD",
       "the password; it is visible to every local user in the process list: prefer the "
       "ZELK_PASSWORD environment variable or the prompt"},
      {nullptr, "--conn-json", "FILE|-",
       "read the connection settings JSON from FILE or standard input; the options above "
       "override its members"},
  };
  return kOptions;
}

std::string json_quote(const std::string& text) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(d, yyjson_mut_strncpy(d, text.data(), text.size()));
  char* s = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  std::string out = s ? s : "\"\"";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

namespace {

struct doc_guard {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  ~doc_guard() { yyjson_mut_doc_free(d); }
};

// "host", "host,port" or "tcp:host,port".
void parse_server(const std::string& text, Connection* c) {
  std::string s = text.compare(0, 4, "tcp:") == 0 ? text.substr(4) : text;
  const size_t comma = s.rfind(',');
  if (comma != std::string::npos) {
    c->port = int(parse_number(s.substr(comma + 1), 1, 65535, "-S: port"));
    s.resize(comma);
  }
  if (s.empty()) throw UsageError("-S: the host name is empty");
  c->host = s;
}

std::string member_text(yyjson_mut_val* obj, const char* key) {
  yyjson_mut_val* v = yyjson_mut_obj_get(obj, key);
  return yyjson_mut_is_str(v) ? std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v)) : "";
}

void put_text(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, const std::string& v) {
  yyjson_mut_obj_remove_key(obj, key);
  yyjson_mut_obj_add(obj, yyjson_mut_str(d, key), yyjson_mut_strncpy(d, v.data(), v.size()));
}

void put_bool(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, bool v) {
  yyjson_mut_obj_remove_key(obj, key);
  yyjson_mut_obj_add(obj, yyjson_mut_str(d, key), yyjson_mut_bool(d, v));
}

void put_int(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, int v) {
  yyjson_mut_obj_remove_key(obj, key);
  yyjson_mut_obj_add(obj, yyjson_mut_str(d, key), yyjson_mut_sint(d, v));
}

}  // namespace

Connection read_connection(const ParsedArgs& args, bool cancellable) {
  Connection c;
  doc_guard doc;
  yyjson_mut_val* root = nullptr;
  if (const std::string* file = args.last("--conn-json")) {
    const std::string text = read_text_file(*file);
    yyjson_doc* in = yyjson_read(text.data(), text.size(), 0);
    if (!in || !yyjson_is_obj(yyjson_doc_get_root(in))) {
      yyjson_doc_free(in);
      throw UsageError("--conn-json: " + *file + " does not hold a JSON object");
    }
    root = yyjson_val_mut_copy(doc.d, yyjson_doc_get_root(in));
    yyjson_doc_free(in);
  } else {
    root = yyjson_mut_obj(doc.d);
  }
  yyjson_mut_doc_set_root(doc.d, root);

  if (const std::string* s = args.last("--server")) {
    parse_server(*s, &c);
    put_text(doc.d, root, "host", c.host);
    if (c.port) put_int(doc.d, root, "port", c.port);
  }
  if (const std::string* u = args.last("--user")) {
    if (u->empty()) throw UsageError("-U: the login name is empty");
    put_text(doc.d, root, "user", *u);
  }
  if (const std::string* db = args.last("--database")) put_text(doc.d, root, "database", *db);
  if (const std::string* t = args.last("--timeout")) {
    c.timeout_s = int(parse_number(*t, 1, 120, "-t"));
    put_int(doc.d, root, "timeout_s", c.timeout_s);
  }
  if (args.has("--encrypt")) put_bool(doc.d, root, "encrypt", true);
  if (args.has("--trust-server-certificate")) {
    put_bool(doc.d, root, "trust_server_certificate", true);
  }
  if (const std::string* ca = args.last("--ca-file")) {
    if (ca->empty()) throw UsageError("--ca-file: the file name is empty");
    put_text(doc.d, root, "ca_file", *ca);
  }
  c.encrypt = yyjson_mut_is_true(yyjson_mut_obj_get(root, "encrypt"));
  c.trust_server_certificate = yyjson_mut_is_true(yyjson_mut_obj_get(root, "trust_server_certificate"));
  c.ca_file = member_text(root, "ca_file");

  c.host = member_text(root, "host");
  c.user = member_text(root, "user");
  c.database = member_text(root, "database");
  if (yyjson_mut_val* p = yyjson_mut_obj_get(root, "port"); yyjson_mut_is_int(p))
    c.port = int(yyjson_mut_get_sint(p));
  if (yyjson_mut_val* t = yyjson_mut_obj_get(root, "timeout_s"); yyjson_mut_is_int(t))
    c.timeout_s = int(yyjson_mut_get_sint(t));
  if (c.host.empty()) throw UsageError("-S is required: the server to connect to (-S host[,port])");
  if (c.user.empty()) throw UsageError("-U is required: the login to connect as");

  if (const std::string* p = args.last("--password")) {
    c.password = *p;
  } else if (yyjson_mut_is_str(yyjson_mut_obj_get(root, "password"))) {
    c.password = member_text(root, "password");
  } else if (const char* env = getenv("ZELK_PASSWORD")) {
    c.password = env;
  } else if (auto typed = prompt_password("Password for " + c.user + "@" + c.host + ": ")) {
    c.password = *typed;
  } else {
    throw UsageError(
        "no password: set ZELK_PASSWORD, or run zelk on a terminal to be asked for it");
  }
  put_text(doc.d, root, "password", c.password);
  const std::string request_id = cancellable ? interrupt_request_id() : "";
  if (!request_id.empty()) put_text(doc.d, root, "request_id", request_id);

  char* json = yyjson_mut_write(doc.d, 0, nullptr);
  if (!json) throw UsageError("the settings cannot be written as JSON (not valid UTF-8?)");
  c.settings_json = json;
  free(json);
  return c;
}

}  // namespace zelk
