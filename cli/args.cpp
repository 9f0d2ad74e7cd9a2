/*
 * Turns the words of a command line into option values and positionals, driven by the caller's
 * option table. The parser walks the words once, finds each option by its long or short spelling
 * and files its value under one shared key, so lookups need not know which spelling was typed.
 * Values stay plain text at this stage; a command that wants a number passes the text on for a
 * strict range check. Mistakes leave as UsageError, so no partly filled result reaches the caller.
 */
#include "args.h"

#include <charconv>
#include <cstring>

namespace zelk {

// The pointer refers into the map and holds only while the ParsedArgs lives unchanged. A flag that
// was given yields a pointer to an empty string, not nullptr.
const std::string* ParsedArgs::last(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

// The empty list is static so that the returned reference stays valid when the option was not
// given.
const std::vector<std::string>& ParsedArgs::all(const std::string& key) const {
  static const std::vector<std::string> kNone;
  auto it = values.find(key);
  return it == values.end() ? kNone : it->second;
}

namespace {

bool is_help(const std::string& a) { return a == "-h" || a == "--help" || a == "-?"; }

const OptionDef* find_long(const std::vector<OptionDef>& options, const std::string& name) {
  for (const auto& s : options)
    if (s.long_name && name == s.long_name) return &s;
  return nullptr;
}

// A short option is "-X" exactly, or "-X" followed by its attached value.
const OptionDef* find_short(const std::vector<OptionDef>& options, const std::string& word,
                             std::string* attached) {
  for (const auto& s : options) {
    if (!s.short_name) continue;
    size_t n = strlen(s.short_name);
    if (word.compare(0, n, s.short_name) != 0) continue;
    if (word.size() == n) return &s;
    // Only an option that takes a value may have text attached, so flags cannot be bundled: with
    // flags -a and -b, "-ab" matches neither.
    if (s.value_name) {
      *attached = word.substr(n);
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

ParsedArgs parse_args(const std::vector<OptionDef>& options, int argc, char** argv, int first) {
  ParsedArgs out;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    // A lone "-" is shorter than two characters and so counts as a positional. After "--" even
    // words with a leading dash land here.
    if (options_done || word.size() < 2 || word[0] != '-') {
      out.positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    // -h is the headings option where a command has it, as in the SQL Server tools; -? and
    // --help still ask for help.
    std::string unused;
    if (is_help(word) && !(word == "-h" && find_short(options, word, &unused))) {
      out.help = true;
      continue;
    }
    const OptionDef* option = nullptr;
    std::string value;
    bool has_value = false;
    if (word.compare(0, 2, "--") == 0) {
      // The split is at the first '=', so "--x=a=b" gives "a=b". With no '=', substr(0, npos) is
      // the whole word. "--x=" counts as an empty value given, and the next word is not consumed.
      size_t eq = word.find('=');
      option = find_long(options, word.substr(0, eq));
      if (option && eq != std::string::npos) {
        if (!option->value_name) throw UsageError(word.substr(0, eq) + " takes no value");
        value = word.substr(eq + 1);
        has_value = true;
      }
    } else {
      option = find_short(options, word, &value);
      has_value = option && !value.empty();
    }
    if (!option) {
      // A negative number where a value is expected reads as an unknown option; say what it is.
      throw UsageError("unknown option '" + word + "'");
    }
    const std::string name = option->long_name && word.compare(0, 2, "--") == 0
                                 ? option->long_name
                                 : (option->short_name ? option->short_name : option->long_name);
    if (option->value_name && !has_value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value (" + option->value_name + ")");
      // The next word is taken as it stands, even with a leading dash, which is what lets "--ops
      // -" name standard input.
      value = argv[++i];
    }
    out.values[option->key()].push_back(option->value_name ? value : "");
  }
  return out;
}

int64_t parse_number(const std::string& text, int64_t min, int64_t max, const std::string& what) {
  const std::string range = " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars skips no spaces and stops at the first foreign character: "5x" leaves p before the
  // end and is no number. A digit string too long for 64 bits consumes everything but leaves v at
  // 0, so the error code has to be tested along with the bounds.
  auto [p, ec] = std::from_chars(b, e, v);
  if (text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || p != e ||
      text[0] == '+')
    throw UsageError(what + ": '" + text + "' is not a number" + range);
  if (ec == std::errc::result_out_of_range || v < min || v > max)
    throw UsageError(what + ": " + text + " is out of range" + range);
  return v;
}

}  // namespace zelk
