// Statements every server answers whatever the scenario: session settings, database switch,
// identity queries, transactions, KILL and PRINT of a literal.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <re2/re2.h>

#include "session.h"

namespace zts {

namespace {

using Action = Builtin;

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
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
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
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && (c == ';' || c == '\n' || c == '\r')) {
      std::string t = trim(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
      continue;
    }
    cur += c;
  }
  std::string t = trim(cur);
  if (!t.empty()) out.push_back(t);
  return out;
}

void tran_env(Session& s, Reply& r, EnvType type) {
  uint8_t id[8];
  uint64_t v = s.tran_id;
  std::memcpy(id, &v, 8);
  Bytes b;
  if (type == kEnvBeginTran) tok_env_bytes(b, type, id, 8, nullptr, 0);
  else tok_env_bytes(b, type, nullptr, 0, id, 8);
  r.token(b);
}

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
  size_t q = m.find('\'');
  if (q == std::string::npos) return m;
  std::string out;
  for (size_t i = q + 1; i + 1 < m.size(); ++i) {
    out += m[i];
    if (m[i] == '\'' && m[i + 1] == '\'') ++i;
  }
  return out;
}

// Matches one statement; an empty action when it is not a built-in.
Action match(const std::string& stmt) {
  // Whole-statement patterns, letter case ignored; RE2 is linear in the statement's length.
  static const RE2 kTextSize(R"((?i)SET\s+TEXTSIZE\s+(-?\d{1,12}))");
  static const RE2 kSetOnOff(R"((?i)SET\s+(\w+(?:\s*,\s*\w+)*)\s+(ON|OFF))");
  static const RE2 kUse(R"((?i)USE\s+(\[(?:[^\]]|\]\])+\]|[A-Za-z_@#][\w@#$]*))");
  static const RE2 kVersion(R"((?i)SELECT\s+@@VERSION)");
  static const RE2 kDbName(R"((?i)SELECT\s+DB_NAME\s*\(\s*\))");
  static const RE2 kSpid(R"((?i)SELECT\s+@@SPID)");
  static const RE2 kServerName(R"((?i)SELECT\s+@@SERVERNAME)");
  static const RE2 kTranCount(R"((?i)SELECT\s+@@TRANCOUNT)");
  static const RE2 kProperty(
      R"((?i)SELECT\s+(SERVERPROPERTY|CONNECTIONPROPERTY|SESSIONPROPERTY))"
      R"(\s*\(\s*N?'([^']*)'\s*\))");
  static const RE2 kEncryptText(
      R"((?i)SELECT\s+CAST\s*\(\s*CONNECTIONPROPERTY\s*\(\s*'encrypt_option'\s*\)\s+AS\s+)"
      R"(nvarchar\s*\(\s*10\s*\)\s*\))");
  static const RE2 kSessionInt(
      R"((?i)SELECT\s+CAST\s*\(\s*SESSIONPROPERTY\s*\(\s*N?'([^']*)'\s*\)\s+AS\s+int\s*\))");
  // A transaction's name stands on its statement's line.
  static const RE2 kBegin(R"((?i)BEGIN\s+TRAN(?:SACTION)?([ \t]+\w+)?)");
  static const RE2 kSave(R"((?i)SAVE\s+TRAN(?:SACTION)?\s+(\w+))");
  static const RE2 kCommit(R"((?i)COMMIT([ \t]+(TRAN(SACTION)?|WORK))?([ \t]+\w+)?)");
  static const RE2 kRollback(R"((?i)ROLLBACK(?:[ \t]+(?:TRAN(?:SACTION)?|WORK))?([ \t]+\w+)?)");
  static const RE2 kRollbackIfOpen(
      R"((?i)IF\s+@@TRANCOUNT\s*>\s*0\s+ROLLBACK(\s+TRAN(SACTION)?)?)");
  static const RE2 kTranCountAndDb(R"((?i)SELECT\s+@@TRANCOUNT\s*,\s*DB_NAME\s*\(\s*\))");
  static const RE2 kKill(R"((?i)KILL\s+(\d{1,9}))");
  static const RE2 kPrint(R"((?i)PRINT\s+N?'((?:[^']|'')*)')");
  static const RE2 kSetLanguage(
      R"((?i)SET\s+LANGUAGE\s+(\[(?:[^\]]|\]\])+\]|N?'(?:[^']|'')*'|[^\s;'\[]+))");
  static const RE2 kLanguage(R"((?i)SELECT\s+@@LANGUAGE)");

  std::string m1;
  auto value = [](const char* type, bool nullable, std::function<Cell(Session&)> f) -> Action {
    return [=](Session& s, Reply& r) {
      ResultSet rs;
      rs.columns = {{"", type, nullable}};
      rs.rows = {{f(s)}};
      s.send_result(r, rs, -1, kTokDone);
    };
  };
  if (RE2::FullMatch(stmt, kTextSize, &m1)) {
    long long n = std::strtoll(m1.c_str(), nullptr, 10);
    return [n](Session& s, Reply& r) {
      // 0 or less restores the default, which here is no cut at all.
      s.textsize = n > 0 ? size_t(n) : kNoTextSize;
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  std::string names, state;
  if (RE2::FullMatch(stmt, kSetOnOff, &names, &state)) {
    std::vector<std::string> list;
    std::string cur;
    for (char c : names + ",") {
      if (c == ',') {
        list.push_back(trim(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    const bool on = toupper(uint8_t(state[1])) == 'N';
    return [list, on](Session& s, Reply& r) {
      for (const auto& n : list) s.set_option(n, on);
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  if (RE2::FullMatch(stmt, kUse, &m1)) {
    std::string name = unbracket(m1);
    return [name](Session& s, Reply& r) {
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
      s.database = found;
    };
  }
  if (RE2::FullMatch(stmt, kSetLanguage, &m1)) {
    const std::string asked = unquote_language(m1);
    return [asked](Session& s, Reply& r) {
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
  if (RE2::FullMatch(stmt, kLanguage)) {
    return value("nvarchar(128)", true, [](Session& s) { return Cell(s.language); });
  }
  if (RE2::FullMatch(stmt, kVersion)) {
    return value("nvarchar(300)", true, [](Session& s) { return Cell(s.st.version_text); });
  }
  if (RE2::FullMatch(stmt, kDbName)) {
    return value("nvarchar(128)", true, [](Session& s) { return Cell(s.database); });
  }
  if (RE2::FullMatch(stmt, kSpid)) {
    return value("smallint", false, [](Session& s) { return Cell(std::to_string(s.spid)); });
  }
  if (RE2::FullMatch(stmt, kServerName)) {
    return value("nvarchar(128)", true,
                 [](Session& s) { return Cell(s.st.scenario.server_name); });
  }
  if (RE2::FullMatch(stmt, kTranCount)) {
    return value("int", false,
                 [](Session& s) { return Cell(std::to_string(s.tran_count)); });
  }
  if (RE2::FullMatch(stmt, kTranCountAndDb)) {
    return [](Session& s, Reply& r) {
      ResultSet rs;
      rs.columns = {{"", "int", true}, {"", "nvarchar(128)", true}};
      rs.rows = {{Cell(std::to_string(s.tran_count)), Cell(s.database)}};
      s.send_result(r, rs, -1, kTokDone);
    };
  }
  if (Action a = match_temp_table(stmt)) return a;
  std::string which, name;
  if (RE2::FullMatch(stmt, kProperty, &which, &name)) {
    return value("sql_variant", true, [which, name](Session& s) {
      if (strcasecmp(which.c_str(), "SERVERPROPERTY") == 0) return server_property(s, name);
      if (strcasecmp(which.c_str(), "SESSIONPROPERTY") == 0) return session_property(s, name);
      return connection_property(s, name);
    });
  }
  if (RE2::FullMatch(stmt, kSessionInt, &name)) {
    return value("int", true, [name](Session& s) {
      const Cell v = session_property(s, name);
      return v ? Cell(v->substr(v->find(':') + 1)) : v;
    });
  }
  if (RE2::FullMatch(stmt, kEncryptText)) {
    return value("nvarchar(10)", true,
                 [](Session& s) { return Cell(s.encrypted ? "TRUE" : "FALSE"); });
  }
  if (RE2::FullMatch(stmt, kBegin, &m1)) {
    std::string name = trim(m1);
    return [name](Session& s, Reply& r) {
      if (s.tran_count++ == 0) {
        s.tran_id = s.next_tran++;
        s.savepoints.assign(1, {name, s.temp_tables});
        tran_env(s, r, kEnvBeginTran);
      }
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  if (RE2::FullMatch(stmt, kSave, &m1)) {
    std::string name = m1;
    return [name](Session& s, Reply& r) {
      if (s.tran_count == 0) {
        r.failed_statement(628, 16, 0,
                           "Cannot issue SAVE TRANSACTION when there is no active transaction.");
        return;
      }
      s.savepoints.push_back({name, s.temp_tables});
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  if (RE2::FullMatch(stmt, kCommit)) {
    return [](Session& s, Reply& r) {
      if (s.tran_count == 0) {
        r.failed_statement(3902, 16, 1,
                           "The COMMIT TRANSACTION request has no corresponding BEGIN "
                           "TRANSACTION.");
        return;
      }
      if (--s.tran_count == 0) {
        s.savepoints.clear();
        tran_env(s, r, kEnvCommitTran);
      }
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  const bool if_open = RE2::FullMatch(stmt, kRollbackIfOpen);
  if (if_open || RE2::FullMatch(stmt, kRollback, &m1)) {
    std::string name = if_open ? std::string() : trim(m1);
    return [name, if_open](Session& s, Reply& r) {
      if (s.tran_count == 0) {
        if (if_open) return r.done(kTokDone, kDoneFinal, kCmdNone, 0);
        r.failed_statement(3903, 16, 1,
                           "The ROLLBACK TRANSACTION request has no corresponding BEGIN "
                           "TRANSACTION.");
        return;
      }
      // A savepoint's name undoes the work since it and leaves the transaction open.
      for (size_t i = s.savepoints.size(); !name.empty() && i-- > 1;) {
        if (s.savepoints[i].name != name) continue;
        s.temp_tables = s.savepoints[i].tables;
        s.savepoints.resize(i + 1);
        return r.done(kTokDone, kDoneFinal, kCmdNone, 0);
      }
      if (!name.empty() && (s.savepoints.empty() || s.savepoints[0].name != name)) {
        r.failed_statement(6401, 16, 1,
                           "Cannot roll back " + name +
                               ". No transaction or savepoint of that name was found.");
        return;
      }
      if (!s.savepoints.empty()) s.temp_tables = s.savepoints[0].tables;
      s.savepoints.clear();
      s.tran_count = 0;
      tran_env(s, r, kEnvRollbackTran);
      r.done(kTokDone, kDoneFinal, kCmdNone, 0);
    };
  }
  if (RE2::FullMatch(stmt, kKill, &m1)) {
    int target = std::stoi(m1);
    return [target](Session& s, Reply& r) {
      if (target == s.spid) {
        r.failed_statement(6104, 16, 1, "Cannot use KILL to kill your own process.");
      } else if (!s.st.kill(target)) {
        r.failed_statement(6106, 16, 2,
                           "Process ID " + std::to_string(target) +
                               " is not an active process ID.");
      } else {
        r.done(kTokDone, kDoneFinal, kCmdNone, 0);
      }
    };
  }
  if (RE2::FullMatch(stmt, kPrint, &m1)) {
    std::string text;
    const std::string& lit = m1;
    for (size_t i = 0; i < lit.size(); ++i) {
      text += lit[i];
      if (lit[i] == '\'' && i + 1 < lit.size() && lit[i + 1] == '\'') ++i;
    }
    return [text](Session&, Reply& r) {
      Message msg;
      msg.kind = MessageKind::kPrint;
      msg.text = text;
      r.message(msg, false);
    };
  }
  return Action();
}

}  // namespace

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

bool run_builtins(Session& s, Reply& r, const std::string& batch) {
  std::vector<Action> actions;
  std::string whole = trim(batch);
  if (Action a = match(whole)) {
    actions.push_back(std::move(a));
  } else {
    for (const auto& stmt : split_statements(batch)) {
      Action b = match(stmt);
      if (!b) return false;
      actions.push_back(std::move(b));
    }
    if (actions.empty()) return false;
  }
  for (auto& a : actions) a(s, r);
  return true;
}

}  // namespace zts
