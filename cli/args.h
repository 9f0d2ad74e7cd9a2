// Command-line options: one table of options per subcommand, strict values, usage errors.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk {

// A mistake in the command line; main prints it as one line and exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionDef {
  const char* short_name;  // "-S", or nullptr
  const char* long_name;   // "--server", or nullptr
  const char* value_name;  // nullptr: a flag without a value
  const char* help;
  // The key the option's values are stored under: the long name, else the short one.
  std::string key() const { return long_name ? long_name : short_name; }
};

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>> values;  // every value, in command-line order
  std::vector<std::string> positionals;
  bool help = false;

  bool has(const std::string& key) const { return values.count(key) != 0; }
  // The last value given for the option, or nullptr.
  const std::string* last(const std::string& key) const;
  const std::vector<std::string>& all(const std::string& key) const;
};

// Parses argv[first..argc) against the options. "-h", "--help" and "-?" set `help`; "--" ends
// the options. Values may follow as the next word, or be attached ("-Shost", "--max-rows=5").
// Throws UsageError for an unknown option or a missing value.
ParsedArgs parse_args(const std::vector<OptionDef>& options, int argc, char** argv, int first);

// The whole text as a decimal integer in [min, max]; `what` names the option in the message.
int64_t parse_number(const std::string& text, int64_t min, int64_t max, const std::string& what);

}  // namespace zelk
