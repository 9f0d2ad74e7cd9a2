/*
 * Turns script text into batches, one line at a time. read() starts the include chain and calls
 * read_text(), which substitutes variables in a line and then either carries out a directive or
 * adds the line to pending_. end_batch() joins the pending lines into one batch, and finish()
 * hands the batches over. An :r calls read_text() again, so an included file shares the pending
 * lines, variables and comment and quote state of the file around it. scan() updates that state
 * after each ordinary line, and it decides whether the next line may be a directive.
 */
#include "script.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "args.h"
#include "input.h"

namespace zelk {

namespace {

constexpr long kMaxRepeat = 1000000;

std::string upper(std::string s) {
  // The cast matters: toupper takes no negative value but EOF, and bytes of UTF-8 text can be
  // negative as char.
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool valid_name(const std::string& n) {
  // Refusing an empty name also makes substitute() leave "$()" and an unclosed "$(" as plain text.
  if (n.empty()) return false;
  for (char c : n)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  // Text of blanks alone ends here, since substr from npos would throw.
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The first word (up to a blank) and the rest, trimmed.
std::pair<std::string, std::string> split_word(const std::string& s) {
  const size_t sp = s.find_first_of(" \t");
  if (sp == std::string::npos) return {s, ""};
  return {s.substr(0, sp), trim(s.substr(sp))};
}

std::string where(const std::string& file, int64_t line) {
  return (file.empty() ? std::string("line ") : file + ":") + std::to_string(line);
}

// Moves through one line's text, keeping track of block comments (which nest) and quoted
// texts ('...', "...", [...]) that continue on the next line.
void scan(const std::string& line, int& depth, char& quote) {
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (quote) {
      // Only '[' closes with a different character; the two quote marks close with themselves.
      const char close = quote == '[' ? ']' : quote;
      if (c == close) {
        // A doubled closer is an escaped one, so 'it''s' stays a single text and both characters
        // are skipped.
        if (next == close) {
          ++i;
        } else {
          quote = 0;
        }
      }
    } else if (depth > 0) {
      if (c == '*' && next == '/') --depth, ++i;
      else if (c == '/' && next == '*') ++depth, ++i;
    } else if (c == '-' && next == '-') {
      return;
    } else if (c == '/' && next == '*') {
      ++depth, ++i;
    } else if (c == '\'' || c == '"' || c == '[') {
      quote = c;
    }
  }
}

}  // namespace

std::pair<std::string, std::string> parse_variable_option(const std::string& text) {
  // The first '=' splits, so A=b=c gives A the value b=c.
  const size_t eq = text.find('=');
  const std::string name = eq == std::string::npos ? text : text.substr(0, eq);
  if (eq == std::string::npos || !valid_name(name))
    throw UsageError("-v: expected NAME=VALUE (a name of letters, digits, _ and -), got '" +
                     text + "'");
  std::string value = text.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return {name, value};
}

ScriptReader::ScriptReader(std::map<std::string, std::string> variables, bool exit_on_error)
    : exit_on_error_(exit_on_error) {
  // Names that differ only in case share one entry, and the last in map order stays.
  for (auto& [k, v] : variables) fixed_[upper(k)] = v;
}

const std::string* ScriptReader::lookup(const std::string& name) const {
  const std::string key = upper(name);
  if (auto it = fixed_.find(key); it != fixed_.end()) return &it->second;
  if (auto it = set_.find(key); it != set_.end()) return &it->second;
  // Gives the returned pointer something to point at after the call. The next environment lookup
  // on this thread overwrites it, so callers copy the value at once, as substitute() does.
  thread_local std::string env;
  // The name is tried as written, then in upper case.
  const char* e = getenv(name.c_str());
  if (!e) e = getenv(key.c_str());
  if (!e) return nullptr;
  env = e;
  return &env;
}

std::string ScriptReader::substitute(const std::string& line, const std::string& at) const {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 2, "$(") != 0) {
      out += line[i++];
      continue;
    }
    const size_t close = line.find(')', i + 2);
    const std::string name = close == std::string::npos ? "" : line.substr(i + 2, close - i - 2);
    if (!valid_name(name)) {
      out += line[i++];  // "$(" that names nothing stays as it is
      continue;
    }
    const std::string* v = lookup(name);
    if (!v) throw ScriptError(at + ": '" + name + "' scripting variable not defined");
    out += *v;
    // Continues after the ')', so a "$(" inside a value is not expanded again.
    i = close + 1;
  }
  return out;
}

void ScriptReader::end_batch(long repeat) {
  ScriptBatch b;
  b.repeat = repeat;
  b.exit_on_error = exit_on_error_;
  bool blank = true;
  for (const Line& l : pending_) {
    // No newline before the first line, so each line of sql has its origin at the same index in
    // b.lines.
    if (&l != &pending_.front()) b.sql += '\n';
    b.sql += l.text;
    b.lines.lines.push_back(l.origin);
    if (!trim(l.text).empty()) blank = false;
  }
  pending_.clear();
  // A batch of blank lines is dropped, whatever its repeat count, but one holding only a comment
  // is kept.
  if (!blank) batches_.push_back(std::move(b));
}

void ScriptReader::read(const ScriptSource& source) {
  if (stopped_) return;
  std::vector<std::string> chain;
  std::string dir = ".";
  if (!source.name.empty() && source.name != "-") {
    dir = std::filesystem::path(source.name).parent_path().string();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    // The named file starts the chain, so an :r that leads back to it is caught.
    chain.push_back(std::filesystem::weakly_canonical(source.name, ec).string());
  }
  read_text(source.text, source.name == "-" ? "(standard input)" : source.name, dir, 0, chain);
  first_ = false;
  // Each file the user names ends its last batch, as a GO would; a file that :r takes in
  // adds to the batch around it.
  end_batch(1);
}

void ScriptReader::read_text(const std::string& text, const std::string& file,
                             const std::string& dir, int depth, std::vector<std::string>& chain) {
  size_t start = 0;
  int64_t number = 0;
  // The first source is the one the user names: its lines are plain numbers in messages.
  const std::string shown = depth == 0 && (first_ || file.empty()) ? "" : file;
  // Text without a final newline still gives its last line, and :quit in an included file also
  // ends the loops of the files around it.
  while (start <= text.size() && !stopped_) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    const bool last = end == text.size();
    start = end + 1;
    ++number;
    if (last && raw.empty() && number > 1) break;  // the file's final line end
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string at = where(file, number);
    // Runs before directives are recognized, so a variable can supply one, and an undefined name
    // throws even inside a comment.
    const std::string line = substitute(raw, at);
    const bool free_line = comment_depth_ == 0 && open_quote_ == 0;
    const std::string t = trim(line);
    if (free_line && !t.empty()) {
      auto [word, rest] = split_word(t);
      const std::string w = upper(word);
      if (w == "GO") {
        long repeat = 1;
        const std::string count = trim(rest.substr(0, rest.find("--")));  // a comment may follow
        if (!count.empty()) {
          // The length check comes before stol, so a long run of digits is refused without
          // overflowing.
          if (count.find_first_not_of("0123456789") != std::string::npos || count.size() > 7 ||
              std::stol(count) < 1 || std::stol(count) > kMaxRepeat)
            throw ScriptError(at + ": GO takes a count of 1 to 1000000, got '" + count + "'");
          repeat = std::stol(count);
        }
        end_batch(repeat);
        continue;
      }
      if (word[0] == ':' || w == "EXIT" || w == "QUIT") {
        if (w == ":QUIT" || w == ":EXIT" || w == "QUIT" || w == "EXIT") {
          if (!rest.empty())
            throw ScriptError(at + ": " + word + " takes nothing after it");
          // Batches already ended by GO stay. With pending_ empty, the end_batch() in read() adds
          // nothing.
          pending_.clear();  // leaves at once, without running the batch being collected
          stopped_ = true;
          return;
        }
        if (w == ":SETVAR") {
          auto [name, value] = split_word(rest);
          if (!valid_name(name))
            throw ScriptError(at + ": :setvar needs a NAME (letters, digits, _ and -)");
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string unquoted;
            // Drops the outer quotes and halves doubled ones: "a ""b""  c" becomes a "b"  c.
            for (size_t i = 1; i + 1 < value.size(); ++i) {
              unquoted += value[i];
              if (value[i] == '"' && value[i + 1] == '"') ++i;
            }
            value = unquoted;
          }
          // An empty value removes the variable, so lookup() goes on to the environment.
          if (value.empty())
            set_.erase(upper(name));
          else
            set_[upper(name)] = value;
          continue;
        }
        if (w == ":ON") {
          auto [what, action] = split_word(rest);
          const std::string a = upper(action);
          if (upper(what) != "ERROR" || (a != "EXIT" && a != "IGNORE"))
            throw ScriptError(at + ": expected :on error exit or :on error ignore");
          // end_batch() copies this flag, so it also covers the batch being collected, including
          // lines above the directive.
          exit_on_error_ = a == "EXIT";
          continue;
        }
        if (w == ":R") {
          std::string name = rest;
          if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
          if (name.empty()) throw ScriptError(at + ": :r needs a FILE");
          std::filesystem::path p(name);
          // A relative path starts from the including file's directory, not the working directory.
          if (p.is_relative() && dir != ".") p = std::filesystem::path(dir) / p;
          std::error_code ec;
          const std::string canonical = std::filesystem::weakly_canonical(p, ec).string();
          // The chain holds only the files now open, so including one file twice in a row is
          // allowed.
          if (std::find(chain.begin(), chain.end(), canonical) != chain.end())
            throw ScriptError(at + ": :r " + name + " would include a file that includes it");
          // The named file has depth 0, so 16 nested levels pass and the 17th is refused.
          if (depth + 1 > kMaxDepth)
            throw ScriptError(at + ": :r " + name + ": files nest deeper than " +
                              std::to_string(kMaxDepth));
          std::string included;
          try {
            included = read_text_file(p.string());
          } catch (const UsageError& e) {
            throw ScriptError(at + ": :r " + e.what());
          }
          chain.push_back(canonical);
          read_text(included, p.lexically_normal().string(), p.parent_path().string(), depth + 1,
                    chain);
          chain.pop_back();
          continue;
        }
        throw ScriptError(at + ": " + word + " is not a command zelk knows (:r, :setvar, "
                          ":on error, :quit, :exit)");
      }
    }
    // Directives continue before this point, so their text, such as a quote in a :setvar value,
    // never opens a quote or comment.
    scan(line, comment_depth_, open_quote_);
    pending_.push_back({line, {shown, number}});
  }
}

std::vector<ScriptBatch> ScriptReader::finish() {
  end_batch(1);
  // Moves the batches out, so this is the last call on a reader.
  return std::move(batches_);
}

}  // namespace zelk
