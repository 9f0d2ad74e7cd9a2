/*
 * Merges command-line options, environment variables and an optional JSON file into one settings
 * object, and fills a Connection from it. The mutable JSON document is the working state: options
 * are laid over the file's members, defaults go in where nothing was given, and then the
 * Connection's fields are read back from the merged members. The password and an instance's port
 * are settled after the host and login checks, since they may prompt or use the network.
 * Serialising comes last so that the JSON text holds both.
 */
#include "connection.h"

#include <yyjson.h>

#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "browser_lookup.h"
#include "input.h"
#include "output.h"
#include "interrupt.h"
#include "password.h"

namespace zelk {

// Built on the first call and kept for the rest of the run, so the reference stays valid.
const std::vector<OptionDef>& connection_options() {
  static const std::vector<OptionDef> kOptions = {
      {"-S", "--server", "[tcp:]HOST[\\INSTANCE][,PORT]",
       "server to connect to: port 1433 unless given; an instance's port is asked of the SQL "
       "Server Browser (UDP 1434) (default: $SQLCMDSERVER)"},
      {"-U", "--user", "LOGIN", "SQL Server login (default: $SQLCMDUSER)"},
      {"-d", "--database", "DB",
       "database to work in (default: $SQLCMDDBNAME, else the login's default database)"},
      {"-H", "--workstation", "NAME",
       "the client host name the server sees (default: this machine's name)"},
      {"-l", "--login-timeout", "SECONDS", "login time-out, 1 to 600 (default 8)"},
      {"-t", "--timeout", "SECONDS",
       "statement time-out, 0 to 86400 (default 0: none; Ctrl-C still cancels)"},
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
  // The length is passed so that a zero byte inside the text does not cut it short.
  yyjson_mut_doc_set_root(d, yyjson_mut_strncpy(d, text.data(), text.size()));
  // The flag lets text that is not valid UTF-8 through, where the writer would otherwise return
  // null.
  char* s = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  std::string out = s ? s : "\"\"";
  free(s);
  yyjson_mut_doc_free(d);
  return out;
}

namespace {

// read_connection throws from many places; the destructor frees the document on those paths too.
struct doc_guard {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  ~doc_guard() { yyjson_mut_doc_free(d); }
};

// "host", "host,port", "host\instance", "host\instance,port", each may begin with "tcp:".
void parse_server(const std::string& text, Connection* c) {
  std::string s = text.compare(0, 4, "tcp:") == 0 ? text.substr(4) : text;
  // The port comes off first, or it would end up in the instance name: "tcp:db1\sales,1500" gives
  // port 1500, then instance "sales", then host "db1".
  const size_t comma = s.rfind(',');
  if (comma != std::string::npos) {
    c->port = int(parse_number(s.substr(comma + 1), 1, 65535, "-S: port"));
    s.resize(comma);
  }
  if (const size_t slash = s.find('\\'); slash != std::string::npos) {
    c->instance = s.substr(slash + 1);
    s.resize(slash);
    if (c->instance.empty()) throw UsageError("-S: the instance name after \\ is empty");
  }
  if (s.empty()) throw UsageError("-S: the host name is empty");
  // "." and "(local)" are this machine, as the SQL Server tools read them.
  if (s == "." || s == "(local)") s = "127.0.0.1";
  c->host = s;
}

// The environment variable's value, or nullptr when it is unset or empty.
const char* env_value(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

std::string this_host_name() {
  char name[256] = "";
  // One byte is held back and the buffer starts zeroed, so a name cut to fit is still terminated.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "";
  return name;
}

std::string member_text(yyjson_mut_val* obj, const char* key) {
  yyjson_mut_val* v = yyjson_mut_obj_get(obj, key);
  // A missing member and one that is not a string both read as "".
  return yyjson_mut_is_str(v) ? std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v)) : "";
}

void put_text(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, const std::string& v) {
  // yyjson appends without looking for the key, so the old member goes first or the object would
  // hold two. The key is not copied and must outlive the document, as the literals passed here do;
  // the value is copied.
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
    // Copied into the mutable document, so the parsed one can be freed here.
    root = yyjson_val_mut_copy(doc.d, yyjson_doc_get_root(in));
    yyjson_doc_free(in);
  } else {
    root = yyjson_mut_obj(doc.d);
  }
  yyjson_mut_doc_set_root(doc.d, root);

  // The SQL Server tools' environment variables stand in for options not given.
  const bool from_file = args.has("--conn-json");
  // With a settings file the SQLCMD variables are ignored, so they do not replace what the file
  // says; ZELK_PASSWORD below still counts.
  const std::string* server = args.last("--server");
  const char* env_server = server || from_file ? nullptr : env_value("SQLCMDSERVER");
  if (server || env_server) {
    parse_server(server ? *server : std::string(env_server), &c);
    put_text(doc.d, root, "host", c.host);
    // Without a port in -S, a port from the settings file stays in force.
    if (c.port) put_int(doc.d, root, "port", c.port);
  }
  if (const std::string* u = args.last("--user")) {
    if (u->empty()) throw UsageError("-U: the login name is empty");
    put_text(doc.d, root, "user", *u);
  } else if (const char* env_user = from_file ? nullptr : env_value("SQLCMDUSER")) {
    put_text(doc.d, root, "user", env_user);
  }
  if (const std::string* db = args.last("--database")) {
    put_text(doc.d, root, "database", *db);
  } else if (const char* env_db = from_file ? nullptr : env_value("SQLCMDDBNAME")) {
    put_text(doc.d, root, "database", env_db);
  } else if (!yyjson_mut_obj_get(root, "database")) {
    // Without a database the session stays where the login put it (its default database).
    yyjson_mut_obj_add(root, yyjson_mut_str(doc.d, "database"), yyjson_mut_null(doc.d));
  }
  if (!yyjson_mut_obj_get(root, "app_name")) put_text(doc.d, root, "app_name", "zelk");
  if (const std::string* h = args.last("--workstation")) {
    if (h->empty()) throw UsageError("-H: the workstation name is empty");
    put_text(doc.d, root, "workstation", *h);
  } else if (!yyjson_mut_obj_get(root, "workstation")) {
    const std::string name = this_host_name();
    if (!name.empty()) put_text(doc.d, root, "workstation", name);
  }
  // As the SQL Server tools: 8 seconds to log in, statements without a time-out, unless the
  // options or the settings file say otherwise.
  const bool file_timeout = yyjson_mut_obj_get(root, "timeout_s") != nullptr;
  if (const std::string* l = args.last("--login-timeout")) {
    put_int(doc.d, root, "login_timeout_s", int(parse_number(*l, 1, 600, "-l")));
  } else if (!file_timeout && !yyjson_mut_obj_get(root, "login_timeout_s")) {
    put_int(doc.d, root, "login_timeout_s", 8);
  }
  if (const std::string* t = args.last("--timeout")) {
    put_int(doc.d, root, "query_timeout_s", int(parse_number(*t, 0, 86400, "-t")));
  } else if (!file_timeout && !yyjson_mut_obj_get(root, "query_timeout_s")) {
    put_int(doc.d, root, "query_timeout_s", 0);
  }
  // The flags can only turn a setting on; a true in the file stays true without them.
  if (args.has("--encrypt")) put_bool(doc.d, root, "encrypt", true);
  if (args.has("--trust-server-certificate")) {
    put_bool(doc.d, root, "trust_server_certificate", true);
  }
  if (const std::string* ca = args.last("--ca-file")) {
    if (ca->empty()) throw UsageError("--ca-file: the file name is empty");
    put_text(doc.d, root, "ca_file", *ca);
  }
  // Anything but JSON true, a missing member included, counts as false.
  c.encrypt = yyjson_mut_is_true(yyjson_mut_obj_get(root, "encrypt"));
  c.trust_server_certificate = yyjson_mut_is_true(yyjson_mut_obj_get(root, "trust_server_certificate"));
  c.ca_file = member_text(root, "ca_file");

  c.host = member_text(root, "host");
  c.user = member_text(root, "user");
  c.database = member_text(root, "database");
  if (yyjson_mut_val* p = yyjson_mut_obj_get(root, "port"); yyjson_mut_is_int(p))
    c.port = int(yyjson_mut_get_sint(p));
  // timeout_s is applied first so that the two specific members below can replace its value.
  if (yyjson_mut_val* t = yyjson_mut_obj_get(root, "timeout_s"); yyjson_mut_is_int(t))
    c.timeout_s = c.login_timeout_s = int(yyjson_mut_get_sint(t));
  if (yyjson_mut_val* t = yyjson_mut_obj_get(root, "query_timeout_s"); yyjson_mut_is_int(t))
    c.timeout_s = int(yyjson_mut_get_sint(t));
  if (yyjson_mut_val* t = yyjson_mut_obj_get(root, "login_timeout_s"); yyjson_mut_is_int(t))
    c.login_timeout_s = int(yyjson_mut_get_sint(t));
  if (c.host.empty()) throw UsageError("-S is required: the server to connect to (-S host[,port])");
  if (c.user.empty()) throw UsageError("-U is required: the login to connect as");
  // Judged on the merged settings, so a port from the file also makes the instance lookup
  // unnecessary.
  const bool port_given = yyjson_mut_is_int(yyjson_mut_obj_get(root, "port"));

  // The first source that exists wins, even when it is empty: the plain getenv calls here accept a
  // variable set to nothing as an empty password, where env_value would go on to the prompt.
  if (const std::string* p = args.last("--password")) {
    c.password = *p;
  } else if (yyjson_mut_is_str(yyjson_mut_obj_get(root, "password"))) {
    c.password = member_text(root, "password");
  } else if (const char* env = getenv("ZELK_PASSWORD")) {
    c.password = env;
  } else if (const char* sqlcmd = from_file ? nullptr : getenv("SQLCMDPASSWORD")) {
    c.password = sqlcmd;
  } else if (auto typed = prompt_password("Password for " + c.user + "@" + c.host + ": ")) {
    c.password = *typed;
  } else {
    throw UsageError(
        "no password: set ZELK_PASSWORD, or run zelk on a terminal to be asked for it");
  }
  put_text(doc.d, root, "password", c.password);
  // host\instance without a port: the Browser names it (after every other check, since it is
  // the first thing that goes over the network).
  if (!c.instance.empty() && !port_given) {
    std::string why;
    // Port 0 means that the lookup failed, and `why` then supplies the text of the error.
    c.port = browser_port(c.host, c.instance, 2000, &why);
    if (!c.port) throw ConnectError(why);
    put_int(doc.d, root, "port", c.port);
  }
  // An empty id leaves the member alone, so a request that is not cancellable adds none.
  const std::string request_id = cancellable ? interrupt_request_id() : "";
  if (!request_id.empty()) put_text(doc.d, root, "request_id", request_id);

  // Comes after the lookup so that it receives the final port.
  set_connection_label(c.host, c.port, c.login_timeout_s);
  // Without the invalid-text flag the writer returns null for bad UTF-8, which is reported here as
  // a usage error.
  char* json = yyjson_mut_write(doc.d, 0, nullptr);
  if (!json) throw UsageError("the settings cannot be written as JSON (not valid UTF-8?)");
  c.settings_json = json;
  free(json);
  return c;
}

}  // namespace zelk
