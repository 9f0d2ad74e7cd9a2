// Connection options (-S, -U, -d, -t, -N, -C, --ca-file, -P, --conn-json) and the settings JSON they make.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include <stdexcept>

namespace zelk {

// The options every connecting subcommand takes.
const std::vector<OptionDef>& connection_options();

// A connection that cannot even be tried (the instance lookup failed): status 1, not 2.
struct ConnectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Connection {
  std::string host;
  std::string instance;  // -S host\instance: the name the port was looked up by
  int port = 0;  // 0: not given (the library's default, 1433)
  std::string user;
  std::string password;
  std::string database;  // "" : not given
  int timeout_s = 0;     // the statement time-out (-t); 0: none
  int login_timeout_s = 8;  // -l
  bool encrypt = false;                   // the whole session in TLS, the server checked
  bool trust_server_certificate = false;  // with encrypt: the certificate is not checked
  std::string ca_file;                    // with encrypt: "" (the system's), a path or "system"
  std::string settings_json;  // the full settings object, password included
};

// Reads the options; the password comes from -P, the settings file's "password", the
// ZELK_PASSWORD environment variable or a prompt on the terminal, in that order.
// `cancellable`: the settings carry this run's request id, for Ctrl-C. Throws UsageError.
Connection read_connection(const ParsedArgs& args, bool cancellable = true);

// Text as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace zelk
