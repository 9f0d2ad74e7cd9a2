// Temporary tables, kept per connection as SQL Server keeps #tables: created by one batch,
// seen by that connection's later batches only, undone by a ROLLBACK, gone at the close.
// Statements: CREATE TABLE #t (col type [NULL|NOT NULL], ...), INSERT [INTO] #t VALUES
// (literal, ...)[, (...)], SELECT * FROM #t, DROP TABLE #t. Literals: numbers, '...' and
// N'...' texts, NULL.
#include <cctype>

#include <re2/re2.h>

#include "session.h"

namespace zts {

namespace {

// The lower-cased name is the key in Session::temp_tables, so #Orders and #orders are one table.
// The cast matters because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(uint8_t(s[a]))) ++a;
  while (b > a && std::isspace(uint8_t(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Splits at commas outside quotes and parentheses.
std::vector<std::string> split_commas(const std::string& s) {
  // Pieces come back trimmed with their quotes and parentheses still on; literal() and the tuple
  // check rely on that.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    if (quoted) {
      // A doubled quote closes the text and at once reopens it, so the comma in 'a'',b' does not
      // split.
      if (c == '\'') quoted = false;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Blank input gives no piece at all, while a trailing comma gives an empty last one: "1,"
  // becomes "1" and "", and literal() then refuses the "".
  if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
  return out;
}

// A literal's cell: nullopt for NULL, the text of a quoted string, the number as written.
bool literal(const std::string& lit, Cell* out) {
  // The whole literal must match, so -1.50 is accepted and kept as written, while .5, 1. and +1
  // are not.
  static const RE2 kNumber(R"(-?\d+(\.\d+)?)");
  if (lower(lit) == "null") {
    *out = std::nullopt;
    return true;
  }
  if (RE2::FullMatch(lit, kNumber)) {
    *out = lit;
    return true;
  }
  // Skips the N prefix. Requiring two more characters keeps a single quote from counting as both
  // the opening and the closing one.
  size_t i = lit.size() > 0 && (lit[0] == 'N' || lit[0] == 'n') ? 1 : 0;
  if (lit.size() < i + 2 || lit[i] != '\'' || lit.back() != '\'') return false;
  std::string text;
  // Copies what lies between the outer quotes: 'it''s' gives it's.
  for (size_t k = i + 1; k + 1 < lit.size(); ++k) {
    text += lit[k];
    if (lit[k] == '\'') ++k;  // '' inside stands for one quote
  }
  *out = text;
  return true;
}

void invalid_object(Reply& r, const std::string& name) {
  r.failed_statement(208, 16, 1, "Invalid object name '" + name + "'.");
}

}  // namespace

// Parsing happens here, but the table is looked up only when the returned function runs. A
// statement of the right form with an unreadable column or literal also yields an empty function,
// not an error reply.
Builtin match_temp_table(const std::string& stmt) {
  // The greedy body runs to the last parenthesis, so a type such as decimal(10, 2) stays inside
  // it; (?s) lets it span lines.
  static const RE2 kCreate(R"((?is)CREATE\s+TABLE\s+(#\w+)\s*\((.*)\))");
  static const RE2 kColumn(R"((?is)(\w+)\s+(\w+(?:\s*\([^)]*\))?)(\s+NOT\s+NULL|\s+NULL)?)");
  static const RE2 kInsert(R"((?is)INSERT\s+(?:INTO\s+)?(#\w+)\s+VALUES\s*(.*))");
  static const RE2 kSelect(R"((?i)SELECT\s+\*\s+FROM\s+(#\w+))");
  static const RE2 kDrop(R"((?i)DROP\s+TABLE\s+(#\w+))");
  std::string name, rest;
  if (RE2::FullMatch(stmt, kCreate, &name, &rest)) {
    ResultSet table;
    for (const std::string& def : split_commas(rest)) {
      std::string col, type, null_spec;
      if (!RE2::FullMatch(def, kColumn, &col, &type, &null_spec)) return Builtin();
      table.columns.push_back({col, lower(type), lower(trim(null_spec)) != "not null"});
    }
    // Captures are copies because the function outlives this call's locals.
    return [name, table](Session& s, Reply& r) {
      // emplace leaves an existing table and its rows untouched and reports the clash through
      // second.
      if (!s.temp_tables.emplace(lower(name), table).second) {
        r.failed_statement(2714, 16, 6,
                           "There is already an object named '" + name + "' in the database.");
        return;
      }
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  if (RE2::FullMatch(stmt, kInsert, &name, &rest)) {
    std::vector<std::vector<Cell>> rows;
    for (const std::string& tuple : split_commas(rest)) {
      // The length test comes first: a lone "(" would otherwise make size() - 2 wrap around below.
      if (tuple.size() < 2 || tuple.front() != '(' || tuple.back() != ')') return Builtin();
      std::vector<Cell> row;
      for (const std::string& lit : split_commas(tuple.substr(1, tuple.size() - 2))) {
        Cell c;
        if (!literal(lit, &c)) return Builtin();
        row.push_back(c);
      }
      rows.push_back(std::move(row));
    }
    return [name, rows](Session& s, Reply& r) {
      auto it = s.temp_tables.find(lower(name));
      if (it == s.temp_tables.end()) return invalid_object(r, name);
      // Every row is checked before one is added, so a single row of the wrong width leaves the
      // table unchanged.
      for (const auto& row : rows) {
        if (row.size() != it->second.columns.size()) {
          r.failed_statement(213, 16, 1,
                             "Column name or number of supplied values does not match table "
                             "definition.");
          return;
        }
      }
      it->second.rows.insert(it->second.rows.end(), rows.begin(), rows.end());
      r.done(kTokDone, kDoneCount, kCmdInsert, rows.size());
    };
  }
  if (RE2::FullMatch(stmt, kSelect, &name)) {
    return [name](Session& s, Reply& r) {
      auto it = s.temp_tables.find(lower(name));
      if (it == s.temp_tables.end()) return invalid_object(r, name);
      // No done() here, since send_result closes the result with its own DONE.
      s.send_result(r, it->second, -1, kTokDone);
    };
  }
  if (RE2::FullMatch(stmt, kDrop, &name)) {
    return [name](Session& s, Reply& r) {
      // erase both looks up and removes; 0 means there was no such table.
      if (s.temp_tables.erase(lower(name)) == 0) {
        r.failed_statement(3701, 11, 5,
                           "Cannot drop the table '" + name +
                               "', because it does not exist or you do not have permission.");
        return;
      }
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  return Builtin();
}

}  // namespace zts
