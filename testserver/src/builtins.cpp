// Statements every server answers whatever the scenario: session settings, database switch,
// identity queries, transactions, KILL and PRINT of a literal.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "session.h"

namespace zts {

namespace {

using Action = Builtin;

// Semicolons go together with the white space, so "COMMIT;" is matched as "COMMIT". A text of
// nothing else becomes empty.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (std::isspace(uint8_t(s[a])) || s[a] == ';')) ++a;
  while (b > a && (std::isspace(uint8_t(s[b - 1])) || s[b - 1] == ';')) --b;
  return s.substr(a, b - a);
}

// Splits at ';' and line ends outside quotes, brackets ("]]" inside is one "]") and
// parentheses.
std::vector<std::string> split_statements(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // The character that closes the open quote or bracket, or 0 outside one.
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // The pair is copied in one step so that its first "]" does not end the name. A doubled
      // quote needs no such case: it closes and reopens the literal with nothing in between.
      if (c == ']' && quote == ']' && i + 1 < s.size() && s[i + 1] == ']') {
        cur += "]]";
        ++i;
        continue;
      }
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '[') quote = ']';
    if (c == '(') ++depth;
    // A stray ")" must not take the depth below zero, or no later separator would be seen at depth
    // 0.
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && (c == ';' || c == '\n' || c == '\r')) {
      std::string t = trim(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last statement needs no separator after it.
  std::string t = trim(cur);
  if (!t.empty()) out.push_back(t);
  return out;
}

// A begin carries the transaction's id as the new value; a commit or rollback carries it as the
// old one, with the other side empty. Ending a transaction leaves tran_id as it was, so the id is
// still there to report after the count has reached 0.
void tran_env(Session& s, Reply& r, EnvType type) {
  uint8_t id[8];
  uint64_t v = s.tran_id;
  std::memcpy(id, &v, 8);
  Bytes b;
  if (type == kEnvBeginTran) tok_env_bytes(b, type, id, 8, nullptr, 0);
  else tok_env_bytes(b, type, nullptr, 0, id, 8);
  r.token(b);
}

// Takes off the outer brackets and turns each "]]" into one "]": [a]]b] becomes a]b. A name
// without brackets is returned as it is. The loop stops before the last character, so name[i + 1]
// stays inside the text.
std::string unbracket(const std::string& name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    std::string out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      out += name[i];
      if (name[i] == ']' && name[i + 1] == ']') ++i;
    }
    return out;
  }
  return name;
}

// A changed session setting as SQL Server answers it: ENVCHANGE, its message, DONE.
void env_changed(Session& s, Reply& r, EnvType type, const std::string& now,
                 const std::string& before, int number, const std::string& text) {
  Bytes b;
  tok_env_text(b, type, now, before);
  tok_message(b, false, number, 1, 0, text, s.st.scenario.server_name, "", 1, s.tds72);
  r.token(b);
  r.done(kTokDone, kDoneFinal, kCmdNone, 0);
}

// A name as SET LANGUAGE takes it: bare, [bracketed] or a quoted literal.
std::string unquote_language(const std::string& m) {
  if (m.size() >= 2 && m.front() == '[') return unbracket(m);
  // Starting at the first quote also skips the N of a national literal. The loop leaves out the
  // closing quote and turns each doubled one into a single one.
  size_t q = m.find('\'');
  if (q == std::string::npos) return m;
  std::string out;
  for (size_t i = q + 1; i + 1 < m.size(); ++i) {
    out += m[i];
    if (m[i] == '\'' && m[i + 1] == '\'') ++i;
  }
  return out;
}

// A statement a pattern matched: its text and the pattern's capturing groups, in order (an
// empty text for a group that took no part).
struct Matched {
  // A reference to the caller's text, good only while the builder runs. An action runs later, so
  // the builders here copy what their action needs into its captures.
  const std::string& stmt;
  std::vector<std::string> groups;
};

using Builder = Action (*)(const Matched&);

void done(Reply& r) { r.done(kTokDone, kDoneFinal, kCmdNone, 0); }

// An action answering one row of one unnamed column.
Action single_value(const char* type, bool nullable, std::function<Cell(Session&)> f) {
  return [=](Session& s, Reply& r) {
    ResultSet rs;
    rs.columns = {{"", type, nullable}};
    rs.rows = {{f(s)}};
    s.send_result(r, rs, -1, kTokDone);
  };
}

Action set_textsize(const Matched& m) {
  // The pattern allows at most 12 digits, which fit a long long.
  const long long n = std::strtoll(m.groups[0].c_str(), nullptr, 10);
  return [n](Session& s, Reply& r) {
    // 0 or less restores the default, which here is no cut at all.
    s.textsize = n > 0 ? size_t(n) : kNoTextSize;
    done(r);
  };
}

Action set_on_off(const Matched& m) {
  std::vector<std::string> list;
  std::string cur;
  // The added comma ends the last name like the others, so no extra step is needed after the loop.
  for (char c : m.groups[0] + ",") {
    if (c == ',') {
      list.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The second letter tells the two apart in any letter case: N in ON, F in OFF.
  const bool on = toupper(uint8_t(m.groups[1][1])) == 'N';
  return [list, on](Session& s, Reply& r) {
    for (const auto& n : list) s.set_option(n, on);
    done(r);
  };
}

Action use_database(const Matched& m) {
  const std::string name = unbracket(m.groups[0]);
  return [name](Session& s, Reply& r) {
    // Holds the scenario's own spelling, which the reply and the session use in place of the one
    // the client typed.
    std::string found;
    for (const auto& d : s.st.scenario.databases) {
      if (strcasecmp(d.c_str(), name.c_str()) == 0) found = d;
    }
    if (found.empty()) {
      r.failed_statement(911, 16, 1, "Database '" + name +
                                         "' does not exist. Make sure that the name is "
                                         "entered correctly.");
      return;
    }
    env_changed(s, r, kEnvDatabase, found, s.database, 5701,
                "Changed database context to '" + found + "'.");
    // Set only after the reply: env_changed takes the old name by reference to this very field, so
    // an earlier assignment would report the new name on both sides.
    s.database = found;
  };
}

Action set_language(const Matched& m) {
  const std::string asked = unquote_language(m.groups[0]);
  return [asked](Session& s, Reply& r) {
    // An English alias is accepted but the language's own name is reported and stored: "german"
    // becomes "Deutsch". An empty name means an unknown language and leaves the session unchanged.
    const std::string name = language_name(asked);
    if (name.empty()) {
      r.failed_statement(2732, 16, 1, "Language '" + asked + "' is not supported.");
      return;
    }
    env_changed(s, r, kEnvLanguage, name, s.language, 5703,
                "Changed language setting to " + name + ".");
    s.language = name;
  };
}

Action select_language(const Matched&) {
  return single_value("nvarchar(128)", true, [](Session& s) { return Cell(s.language); });
}

Action select_version(const Matched&) {
  return single_value("nvarchar(300)", true, [](Session& s) { return Cell(s.st.version_text); });
}

Action select_db_name(const Matched&) {
  return single_value("nvarchar(128)", true, [](Session& s) { return Cell(s.database); });
}

Action select_spid(const Matched&) {
  return single_value("smallint", false, [](Session& s) { return Cell(std::to_string(s.spid)); });
}

Action select_server_name(const Matched&) {
  return single_value("nvarchar(128)", true,
                      [](Session& s) { return Cell(s.st.scenario.server_name); });
}

Action select_tran_count(const Matched&) {
  return single_value("int", false,
                      [](Session& s) { return Cell(std::to_string(s.tran_count)); });
}

Action select_tran_count_and_db(const Matched&) {
  return [](Session& s, Reply& r) {
    ResultSet rs;
    rs.columns = {{"", "int", true}, {"", "nvarchar(128)", true}};
    rs.rows = {{Cell(std::to_string(s.tran_count)), Cell(s.database)}};
    s.send_result(r, rs, -1, kTokDone);
  };
}

Action temp_table(const Matched& m) { return match_temp_table(m.stmt); }

Action select_property(const Matched& m) {
  const std::string which = m.groups[0], name = m.groups[1];
  return single_value("sql_variant", true, [which, name](Session& s) {
    if (strcasecmp(which.c_str(), "SERVERPROPERTY") == 0) return server_property(s, name);
    if (strcasecmp(which.c_str(), "SESSIONPROPERTY") == 0) return session_property(s, name);
    // The pattern lets only three function names through, so what remains here is
    // CONNECTIONPROPERTY.
    return connection_property(s, name);
  });
}

Action select_session_int(const Matched& m) {
  const std::string name = m.groups[0];
  return single_value("int", true, [name](Session& s) {
    const Cell v = session_property(s, name);
    // Keeps what follows the first colon: "int:1" would give "1". Without a colon, find returns
    // npos, npos + 1 wraps to 0 and the whole text is kept. An empty cell is passed on as it is.
    return v ? Cell(v->substr(v->find(':') + 1)) : v;
  });
}

Action select_encrypt_text(const Matched&) {
  return single_value("nvarchar(10)", true,
                      [](Session& s) { return Cell(s.encrypted ? "TRUE" : "FALSE"); });
}

Action begin_tran(const Matched& m) {
  const std::string name = trim(m.groups[0]);
  return [name](Session& s, Reply& r) {
    // Only the outermost BEGIN draws an id, takes a snapshot and sends the ENVCHANGE; a nested one
    // just raises the count.
    if (s.tran_count++ == 0) {
      s.tran_id = s.next_tran++;
      // Entry 0 stands for the transaction itself, with its name and the temporary tables as they
      // were at its start. Entries after it are savepoints, oldest first.
      s.savepoints.assign(1, {name, s.temp_tables});
      tran_env(s, r, kEnvBeginTran);
    }
    done(r);
  };
}

Action save_tran(const Matched& m) {
  const std::string name = m.groups[0];
  return [name](Session& s, Reply& r) {
    if (s.tran_count == 0) {
      r.failed_statement(628, 16, 0,
                         "Cannot issue SAVE TRANSACTION when there is no active transaction.");
      return;
    }
    // A name may be used again; rollback searches from the newest entry, so the latest one wins.
    s.savepoints.push_back({name, s.temp_tables});
    done(r);
  };
}

Action commit_tran(const Matched&) {
  return [](Session& s, Reply& r) {
    if (s.tran_count == 0) {
      r.failed_statement(3902, 16, 1,
                         "The COMMIT TRANSACTION request has no corresponding BEGIN "
                         "TRANSACTION.");
      return;
    }
    // Only the commit that brings the count to 0 ends the transaction. After two BEGINs the first
    // COMMIT goes from 2 to 1 and sends just a DONE, the second clears the savepoints and sends
    // the ENVCHANGE.
    if (--s.tran_count == 0) {
      s.savepoints.clear();
      tran_env(s, r, kEnvCommitTran);
    }
    done(r);
  };
}

// ROLLBACK [name]; `if_open`: IF @@TRANCOUNT > 0 ROLLBACK, which does nothing outside one.
Action rollback(const std::string& name, bool if_open) {
  return [name, if_open](Session& s, Reply& r) {
    if (s.tran_count == 0) {
      if (if_open) return done(r);
      r.failed_statement(3903, 16, 1,
                         "The ROLLBACK TRANSACTION request has no corresponding BEGIN "
                         "TRANSACTION.");
      return;
    }
    // A savepoint's name undoes the work since it and leaves the transaction open.
    for (size_t i = s.savepoints.size(); !name.empty() && i-- > 1;) {
      // The search runs from the newest entry down to index 1 and never looks at entry 0: with
      // three entries it tries 2, then 1. Names are compared with regard to letter case.
      if (s.savepoints[i].name != name) continue;
      s.temp_tables = s.savepoints[i].tables;
      // The savepoint itself is kept, so a later ROLLBACK can name it again; the ones set after it
      // are gone.
      s.savepoints.resize(i + 1);
      return done(r);
    }
    // Past the savepoints, only the outermost transaction's name is known. After BEGIN TRAN a and
    // BEGIN TRAN b, ROLLBACK TRAN b fails with 6401 and changes nothing, since the nested name was
    // not recorded.
    if (!name.empty() && (s.savepoints.empty() || s.savepoints[0].name != name)) {
      r.failed_statement(6401, 16, 1,
                         "Cannot roll back " + name +
                             ". No transaction or savepoint of that name was found.");
      return;
    }
    // The snapshot lives in entry 0, so it must be copied back before the list is cleared.
    if (!s.savepoints.empty()) s.temp_tables = s.savepoints[0].tables;
    s.savepoints.clear();
    // A full rollback ends all nesting levels at once, whatever the count was.
    s.tran_count = 0;
    tran_env(s, r, kEnvRollbackTran);
    done(r);
  };
}

Action rollback_if_open(const Matched&) { return rollback("", true); }

Action rollback_tran(const Matched& m) { return rollback(trim(m.groups[0]), false); }

Action kill_spid(const Matched& m) {
  // The pattern allows at most nine digits, so the number fits an int and stoi does not throw.
  const int target = std::stoi(m.groups[0]);
  return [target](Session& s, Reply& r) {
    if (target == s.spid) {
      r.failed_statement(6104, 16, 1, "Cannot use KILL to kill your own process.");
    } else if (!s.st.kill(target)) {
      r.failed_statement(6106, 16, 2,
                         "Process ID " + std::to_string(target) +
                             " is not an active process ID.");
    } else {
      done(r);
    }
  };
}

Action print_literal(const Matched& m) {
  std::string text;
  const std::string& lit = m.groups[0];
  for (size_t i = 0; i < lit.size(); ++i) {
    text += lit[i];
    // A doubled quote in the literal stands for one: it''s is printed as it's.
    if (lit[i] == '\'' && i + 1 < lit.size() && lit[i + 1] == '\'') ++i;
  }
  return [text](Session&, Reply& r) {
    Message msg;
    msg.kind = MessageKind::kPrint;
    msg.text = text;
    r.message(msg, false);
  };
}

// The built-ins, tried top to bottom: the first whole-statement match wins. Letter case is
// ignored; RE2 is linear in the statement's length. A null pattern hands the statement to a
// matcher of its own.
struct Pattern {
  const char* regex;
  Builder build;
};

// A pattern must cover the whole statement, so SELECT @@TRANCOUNT does not take the form with
// DB_NAME() after it. A builder reads its groups by position, so a new capturing group placed
// before those it uses shifts what it gets; (?:...) groups do not count.
const Pattern kPatterns[] = {
    {R"((?i)SET\s+TEXTSIZE\s+(-?\d{1,12}))", set_textsize},
    {R"((?i)SET\s+(\w+(?:\s*,\s*\w+)*)\s+(ON|OFF))", set_on_off},
    {R"((?i)USE\s+(\[(?:[^\]]|\]\])+\]|[A-Za-z_@#][\w@#$]*))", use_database},
    {R"((?i)SET\s+LANGUAGE\s+(\[(?:[^\]]|\]\])+\]|N?'(?:[^']|'')*'|[^\s;'\[]+))", set_language},
    {R"((?i)SELECT\s+@@LANGUAGE)", select_language},
    {R"((?i)SELECT\s+@@VERSION)", select_version},
    {R"((?i)SELECT\s+DB_NAME\s*\(\s*\))", select_db_name},
    {R"((?i)SELECT\s+@@SPID)", select_spid},
    {R"((?i)SELECT\s+@@SERVERNAME)", select_server_name},
    {R"((?i)SELECT\s+@@TRANCOUNT)", select_tran_count},
    {R"((?i)SELECT\s+@@TRANCOUNT\s*,\s*DB_NAME\s*\(\s*\))", select_tran_count_and_db},
    {nullptr, temp_table},
    {R"((?i)SELECT\s+(SERVERPROPERTY|CONNECTIONPROPERTY|SESSIONPROPERTY))"
     R"(\s*\(\s*N?'([^']*)'\s*\))",
     select_property},
    {R"((?i)SELECT\s+CAST\s*\(\s*SESSIONPROPERTY\s*\(\s*N?'([^']*)'\s*\)\s+AS\s+int\s*\))",
     select_session_int},
    {R"((?i)SELECT\s+CAST\s*\(\s*CONNECTIONPROPERTY\s*\(\s*'encrypt_option'\s*\)\s+AS\s+)"
     R"(nvarchar\s*\(\s*10\s*\)\s*\))",
     select_encrypt_text},
    // A transaction's name stands on its statement's line.
    {R"((?i)BEGIN\s+TRAN(?:SACTION)?([ \t]+\w+)?)", begin_tran},
    {R"((?i)SAVE\s+TRAN(?:SACTION)?\s+(\w+))", save_tran},
    {R"((?i)COMMIT([ \t]+(TRAN(SACTION)?|WORK))?([ \t]+\w+)?)", commit_tran},
    {R"((?i)IF\s+@@TRANCOUNT\s*>\s*0\s+ROLLBACK(\s+TRAN(SACTION)?)?)", rollback_if_open},
    {R"((?i)ROLLBACK(?:[ \t]+(?:TRAN(?:SACTION)?|WORK))?([ \t]+\w+)?)", rollback_tran},
    {R"((?i)KILL\s+(\d{1,9}))", kill_spid},
    {R"((?i)PRINT\s+N?'((?:[^']|'')*)')", print_literal},
};

struct CompiledPattern {
  std::unique_ptr<const RE2> re;  // null: the builder matches by itself
  Builder build;
};

const std::vector<CompiledPattern>& compiled_patterns() {
  // Built once, on the first call; the language makes that initialisation safe when several
  // threads arrive together. Later calls only read the list.
  static const std::vector<CompiledPattern> all = [] {
    std::vector<CompiledPattern> v;
    for (const Pattern& p : kPatterns) {
      v.push_back({p.regex ? std::make_unique<const RE2>(p.regex) : nullptr, p.build});
    }
    return v;
  }();
  return all;
}

// Matches one statement; an empty action when it is not a built-in.
Action match(const std::string& stmt) {
  for (const CompiledPattern& p : compiled_patterns()) {
    if (!p.re) {
      // An empty action means that this builder does not know the statement, and the search goes
      // on with the next pattern.
      if (Action a = p.build(Matched{stmt, {}})) return a;
      continue;
    }
    // All three vectors get their final size before any address is taken. RE2 writes each group
    // through a pointer into m.groups, and a vector that grew later would leave those pointers
    // dangling.
    Matched m{stmt, std::vector<std::string>(size_t(p.re->NumberOfCapturingGroups()))};
    std::vector<RE2::Arg> args(m.groups.size());
    std::vector<const RE2::Arg*> arg_ptrs(m.groups.size());
    for (size_t i = 0; i < m.groups.size(); ++i) {
      args[i] = RE2::Arg(&m.groups[i]);
      arg_ptrs[i] = &args[i];
    }
    if (RE2::FullMatchN(stmt, *p.re, arg_ptrs.data(), int(arg_ptrs.size()))) return p.build(m);
  }
  return Action();
}

}  // namespace

// Returns the language's own name for either spelling, in any letter case, or an empty text when
// it is unknown.
std::string language_name(const std::string& name_or_alias) {
  // A few of SQL Server's languages: its name, then its English alias.
  static const char* const kLanguages[][2] = {
      {"us_english", "English"}, {"Deutsch", "German"},   {"Fran\xC3\xA7" "ais", "French"},
      {"British", "British English"}, {"Espa\xC3\xB1ol", "Spanish"}, {"Italiano", "Italian"},
      {"Nederlands", "Dutch"},   {"Polski", "Polish"},
  };
  for (const auto& l : kLanguages) {
    if (strcasecmp(name_or_alias.c_str(), l[0]) == 0 ||
        strcasecmp(name_or_alias.c_str(), l[1]) == 0) {
      return l[0];
    }
  }
  return "";
}

// Works in two passes: every statement must match before the first action runs. A batch with one
// unknown statement therefore returns false with no action run, so a BEGIN TRAN before it has not
// raised the count.
bool run_builtins(Session& s, Reply& r, const std::string& batch) {
  std::vector<Action> actions;
  std::string whole = trim(batch);
  // The batch is first tried as one statement, because the patterns allow line ends where
  // splitting would cut: "SELECT\n@@VERSION" matches whole, but its two halves would match
  // nothing.
  if (Action a = match(whole)) {
    actions.push_back(std::move(a));
  } else {
    for (const auto& stmt : split_statements(batch)) {
      Action b = match(stmt);
      if (!b) return false;
      actions.push_back(std::move(b));
    }
    // A batch of only white space and semicolons is not a built-in.
    if (actions.empty()) return false;
  }
  // Run in the order of the batch on the same session and reply, so each action sees the changes
  // made by those before it.
  for (auto& a : actions) a(s, r);
  return true;
}

}  // namespace zts
