/*
 * Checks the words of a command line and throws UsageError for what does not fit. Object names are
 * read one part at a time: the scanner moves the caller's position past what it took, and the
 * caller decides from the character it stopped at whether a second part may follow. The connection
 * helper passes straight to read_connection with its default, a cancellable request.
 */
#include "commands.h"

namespace zelk {

void expect_positionals(const ParsedArgs& args, const std::vector<const char*>& names,
                        size_t optional) {
  const size_t n = args.positionals.size();
  // With n words given, names[n] is the first one lacking.
  if (n < names.size() - optional) throw UsageError(std::string("missing ") + names[n]);
  if (n > names.size()) throw UsageError("unexpected argument '" + args.positionals[names.size()] + "'");
}

void expect_one_of(const std::string& value, const char* what,
                   const std::vector<const char*>& valid) {
  std::string list;
  for (const char* v : valid) {
    if (value == v) return;
    list += (list.empty() ? "" : ", ") + std::string(v);
  }
  throw UsageError(std::string(what) + ": '" + value + "' is not one of " + list);
}

namespace {

// One part at `i`: "[...]" with "]]" for "]", or the text up to the next full stop.
std::string part(const std::string& t, size_t& i, const char* what) {
  std::string out;
  if (i < t.size() && t[i] == '[') {
    for (++i;; ++i) {
      if (i >= t.size()) throw UsageError(std::string(what) + ": '" + t + "' lacks a closing ]");
      if (t[i] == ']') {
        if (i + 1 < t.size() && t[i + 1] == ']') {
          out += ']';
          ++i;
          continue;
        }
        ++i;
        return out;
      }
      out += t[i];
    }
  }
  // Stops on the full stop without taking it.
  const size_t dot = t.find('.', i);
  out = t.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  i = dot == std::string::npos ? t.size() : dot;
  return out;
}

}  // namespace

ObjectName parse_object_name(const std::string& text, const char* what) {
  const std::string form = std::string(what) + ": expected [schema.]name, got '" + text + "'";
  size_t i = 0;
  std::string first = part(text, i, what);
  // "Orders" ends here with no schema; "dbo.[Order Details]" stops at the full stop and goes on.
  if (i == text.size()) {
    if (first.empty()) throw UsageError(form);
    return {"", first};
  }
  if (text[i] != '.') throw UsageError(form);
  ++i;
  std::string second = part(text, i, what);
  // "a.b.c" stops at the second full stop and is refused.
  if (i != text.size() || first.empty() || second.empty()) throw UsageError(form);
  return {first, second};
}

Connection connection_for_settings(const ParsedArgs& args) { return read_connection(args); }

}  // namespace zelk
