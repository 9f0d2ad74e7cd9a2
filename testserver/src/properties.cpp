// SERVERPROPERTY(...) and CONNECTIONPROPERTY(...): each answers sql_variant, its base type the
// one SQL Server gives the property.
#include <strings.h>

#include <cctype>
#include <string>

#include "session.h"

namespace zts {

namespace {

struct Property {
  const char* name;
  const char* type;  // the value's base type
};

// "16.0.1000.6" out of "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)".
std::string version_number(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(uint8_t(text[i]))) continue;
    size_t j = i;
    int dots = 0;
    while (j < text.size() && (std::isdigit(uint8_t(text[j])) || text[j] == '.')) {
      if (text[j] == '.') ++dots;
      ++j;
    }
    // Two dots are needed so that a year is passed over: "2022" has none, while "16.0.1000.6" has
    // three.
    if (dots >= 2) return text.substr(i, j - i);
    // j is at the end or on a character that is neither digit nor dot, so the loop's increment
    // loses nothing.
    i = j;
  }
  return "16.0.1000.6";
}

// Joins base type and value into one cell text, such as "int:3", so the type travels with the
// value.
Cell typed(const char* type, const std::string& value) { return std::string(type) + ":" + value; }

}  // namespace

// Names are compared without regard to case. The version comes from the scenario-dependent version
// text, the server and machine names from the scenario, and the other answers are fixed.
Cell server_property(const Session& s, const std::string& name) {
  const std::string version = version_number(s.st.version_text);
  auto is = [&](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
  if (is("ProductVersion")) return typed("nvarchar(128)", version);
  if (is("ProductMajorVersion")) {
    // Keeps what precedes the first dot, "16" for "16.0.1000.6".
    return typed("nvarchar(128)", version.substr(0, version.find('.')));
  }
  if (is("ProductLevel")) return typed("nvarchar(128)", "RTM");
  if (is("Edition")) return typed("nvarchar(128)", "Developer Edition (64-bit)");
  if (is("EngineEdition")) return typed("int", "3");
  if (is("ServerName") || is("MachineName")) {
    return typed("nvarchar(128)", s.st.scenario.server_name);
  }
  if (is("Collation")) return typed("nvarchar(128)", "SQL_Latin1_General_CP1_CI_AS");
  if (is("IsClustered") || is("IsHadrEnabled") || is("IsSingleUser")) return typed("int", "0");
  if (is("IsIntegratedSecurityOnly")) return typed("int", "0");
  return std::nullopt;  // InstanceName of a default instance, and every unknown name
}

// The encryption answer reflects the session; the remaining properties are constants from the two
// tables.
Cell connection_property(const Session& s, const std::string& name) {
  static const Property kText[] = {
      {"net_transport", "nvarchar(40)"},     {"protocol_type", "nvarchar(40)"},
      {"auth_scheme", "nvarchar(40)"},       {"physical_net_transport", "nvarchar(40)"},
      {"local_net_address", "varchar(48)"},  {"client_net_address", "varchar(48)"},
  };
  // Paired with kText by index, so an entry added, removed or moved in one array needs the same
  // change in the other. The fifth and sixth values are the loopback address, whatever the real
  // peer is.
  static const char* const kValues[] = {"TCP", "TSQL", "SQL", "TCP", "127.0.0.1", "127.0.0.1"};
  if (strcasecmp(name.c_str(), "encrypt_option") == 0) {
    return typed("nvarchar(40)", s.encrypted ? "TRUE" : "FALSE");
  }
  for (size_t i = 0; i < std::size(kText); ++i) {
    if (strcasecmp(name.c_str(), kText[i].name) == 0) return typed(kText[i].type, kValues[i]);
  }
  // An unknown name gives an empty cell rather than an error.
  return std::nullopt;
}

// Reports a session option as 1 or 0, read from the session at the time of the call. A name
// outside the list gives an empty cell.
Cell session_property(const Session& s, const std::string& name) {
  static const char* const kOptions[] = {"ANSI_NULLS",      "ANSI_PADDING",
                                         "ANSI_WARNINGS",   "ARITHABORT",
                                         "CONCAT_NULL_YIELDS_NULL", "NUMERIC_ROUNDABORT",
                                         "QUOTED_IDENTIFIER"};
  for (const char* o : kOptions) {
    // Passes the table's upper-case spelling to option(), not the caller's, so "ansi_nulls" looks
    // up "ANSI_NULLS".
    if (strcasecmp(name.c_str(), o) == 0) return typed("int", s.option(o) ? "1" : "0");
  }
  return std::nullopt;
}

}  // namespace zts
