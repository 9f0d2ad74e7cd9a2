// version, connect-test and kill.
#include <cstdio>

#include "commands.h"
#include "zelk_core.h"

namespace zelk {

int run_version(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {});
  write_out(out, std::string(zelk_core_version()) + "\n");
  return 0;
}

int run_connect_test(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {});
  const Connection c = read_connection(args, /*cancellable=*/false);
  // The library's connection test takes the encryption flag alone: the system's authorities,
  // the certificate and the host name checked.
  if (c.trust_server_certificate || !c.ca_file.empty()) {
    throw UsageError(
        "-C and --ca-file: connect-test checks the server against the system's authorities "
        "only; run another subcommand (for example query -Q \"SELECT @@version\") to use them");
  }
  return emit_answer(zelk_core_connect_test(c.host.c_str(), c.port, c.user.c_str(),
                                            c.password.c_str(), or_null(c.database),
                                            c.encrypt ? 1 : 0, c.login_timeout_s),
                     out);
}

int run_kill(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"SPID"});
  const int spid = int(parse_number(args.positionals[0], 1, 32767, "SPID"));
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_kill_spid(c.settings_json.c_str(), spid), out);
}

}  // namespace zelk
