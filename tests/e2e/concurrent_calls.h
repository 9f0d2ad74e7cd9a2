// The calls the concurrency tests make from many threads at once against the demo scenario:
// one of each command, each carrying a tag of its own (a PRINT text, an object, database or
// user name, a spid) that must come back in its own answer and nowhere else.
#pragma once

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/conn_json.h"
#include "zelk_core.h"

namespace concurrent {

// The demo's login with rights everywhere.
constexpr char kUser[] = "sa";
constexpr char kPassword[] = "Demo#2024";


// A parsed answer; members are read by JSON pointer.
class Answer {
 public:
  explicit Answer(const std::string& text) : text_(text) {
    doc_ = yyjson_read(text_.data(), text_.size(), 0);
  }
  ~Answer() { yyjson_doc_free(doc_); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  bool valid() const { return doc_ != nullptr; }
  yyjson_val* at(const char* ptr) const { return doc_ ? yyjson_doc_ptr_get(doc_, ptr) : nullptr; }
  bool ok() const { return yyjson_is_true(at("/ok")); }
  std::string str(const char* ptr) const {
    yyjson_val* v = at(ptr);
    return yyjson_is_str(v) ? yyjson_get_str(v) : "<not a text>";
  }
  int64_t num(const char* ptr) const {
    yyjson_val* v = at(ptr);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
  }
  // The "error" member as zelk_core_last_error should report it: null is the empty text.
  std::string error() const {
    yyjson_val* v = at("/error");
    if (yyjson_is_null(v)) return "";
    return yyjson_is_str(v) ? yyjson_get_str(v) : "<no error member>";
  }
  // The answer with "spid" and "elapsed_ms" of the root left out, for comparing whole answers.
  std::string stable() const {
    if (!doc_) return text_;
    yyjson_mut_doc* m = yyjson_doc_mut_copy(doc_, nullptr);
    yyjson_mut_val* root = yyjson_mut_doc_get_root(m);
    yyjson_mut_obj_remove_key(root, "spid");
    yyjson_mut_obj_remove_key(root, "elapsed_ms");
    char* out = yyjson_mut_write(m, 0, nullptr);
    yyjson_mut_doc_free(m);
    std::string s = out ? out : "";
    free(out);
    return s;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  yyjson_doc* doc_ = nullptr;
};

inline std::string take(char* p) {
  std::string s = p ? p : "<null>";
  zelk_core_free(p);
  return s;
}

// The answers of the calls whose answer is the same every time, made once beforehand.
struct Reference {
  std::string tree, grid, activity, storage, logins;
};

struct Env {
  uint16_t port = 0;
  Reference ref;
  // The spids killed: far above any the test server hands out in a few thousand sessions, so
  // that each kill is refused with its own number. A longer run, whose ids wrap round, kills
  // the server's own ids below 51 instead.
  int absent_spid_base = 20000;
  int absent_spid_span = 10000;

  std::string conn(const std::string& user = kUser, const std::string& password = kPassword,
                   const char* database = "Sales") const {
    return testing_common::conn_json(port, user, password,
                                     std::string(",\"database\":\"") + database + "\",\"timeout_s\":30");
  }
};

// What one call left: its answer, the thread's last error right after it, the spid the answer
// names (0 when none) and, when the answer is not its call's, what is wrong.
struct Outcome {
  std::string answer;
  std::string last_error;
  int spid = 0;
  std::string fault;
};

// One call: `seq` is unique over the whole run and makes the tag; `plain` chooses the variant
// whose answer is the reference (or, for calls without one, a second tagged variant).
using CallFn = void (*)(const Env&, int seq, bool plain, Outcome&);

inline std::string tag_of(int seq) { return "c" + std::to_string(seq); }

inline std::string login_refused(const std::string& user) {
  return "Login failed for user '" + user + "'. (msg 18456, severity 14, state 1, line 1)";
}
inline std::string no_database(const std::string& db) {
  return "Cannot open database \"" + db + "\" requested by the login. The login failed. "
         "(msg 4060, severity 11, state 1, line 1)";
}

inline void expect_error(const Answer& a, const std::string& want, Outcome& o) {
  if (a.ok() || a.error() != want) o.fault = "want error \"" + want + "\"";
}
inline void expect_same(const Answer& a, const std::string& ref, Outcome& o) {
  if (!a.ok() || a.stable() != Answer(ref).stable()) o.fault = "not the reference answer";
}

inline void call_query(const Env& env, int seq, bool plain, Outcome& o) {
  const std::string tag = tag_of(seq);
  if (plain) {
    // The session reports its own id, then prints the tag.
    o.answer = take(zelk_core_query(env.conn().c_str(), nullptr,
                                    ("SELECT @@SPID\nGO\nPRINT '" + tag + "'").c_str(), 10, 0));
    Answer a(o.answer);
    o.spid = int(a.num("/spid"));
    if (!a.ok() || a.num("/batches/0/results/0/rows/0/0") != o.spid ||
        a.str("/batches/1/messages/0/text") != tag) {
      o.fault = "want the session's own spid and the print " + tag;
    }
  } else {
    o.answer = take(zelk_core_query(
        env.conn().c_str(), nullptr,
        ("PRINT 'p" + tag + "'\nGO\nRAISERROR('e" + tag + "', 16, 1)").c_str(), 10, 0));
    Answer a(o.answer);
    o.spid = int(a.num("/spid"));
    if (a.ok() || a.str("/batches/0/messages/0/text") != "p" + tag ||
        a.str("/batches/1/messages/0/text") != "e" + tag ||
        a.error() != "e" + tag + " (msg 50000, severity 16, state 1, line 1)") {
      o.fault = "want the print p" + tag + " and the error e" + tag;
    }
  }
}

inline void call_tree(const Env& env, int seq, bool plain, Outcome& o) {
  if (plain) {
    o.answer = take(zelk_core_tree(env.conn().c_str(), "databases", nullptr, nullptr, nullptr));
    expect_same(Answer(o.answer), env.ref.tree, o);
  } else {
    const std::string db = "db" + tag_of(seq);
    o.answer = take(zelk_core_tree(env.conn().c_str(), "tables", db.c_str(), nullptr, nullptr));
    expect_error(Answer(o.answer), no_database(db), o);
  }
}

inline void call_script(const Env& env, int seq, bool plain, Outcome& o) {
  const std::string obj = "Missing" + tag_of(seq);
  const char* db = plain ? "Sales" : "master";
  o.answer = take(zelk_core_script_object(env.conn().c_str(), db, "table", "dbo", obj.c_str(),
                                          "drop_create"));
  Answer a(o.answer);
  const std::string want = "DROP TABLE [dbo].[" + obj + "];\r\nGO\r\n";
  if (!a.ok() || a.str("/sql") != want) o.fault = "want the script of " + obj;
}

inline void call_grid_load(const Env& env, int seq, bool plain, Outcome& o) {
  if (plain) {
    o.answer = take(zelk_core_editgrid_load(env.conn().c_str(), nullptr, nullptr, "Customers", 0));
    expect_same(Answer(o.answer), env.ref.grid, o);
  } else {
    const std::string table = "T" + tag_of(seq);
    o.answer =
        take(zelk_core_editgrid_load(env.conn().c_str(), nullptr, nullptr, table.c_str(), 10));
    expect_error(Answer(o.answer), "table not found: dbo." + table, o);
  }
}

// A dry run builds the statement of an edit whose value is the tag, and sends none of it.
inline void call_apply(const Env& env, int seq, bool plain, Outcome& o) {
  const std::string tag = tag_of(seq);
  const int key = 1 + seq % 9;
  const std::string ops = "[{\"op\":\"update\",\"pk\":{\"CustomerID\":" + std::to_string(key) +
                          "},\"values\":{\"" + (plain ? "City" : "Country") + "\":\"" + tag +
                          "\"}}]";
  o.answer = take(zelk_core_editgrid_apply(env.conn().c_str(), nullptr, nullptr, "Customers",
                                           ops.c_str(), 1));
  Answer a(o.answer);
  const std::string want = std::string("UPDATE [Sales].[dbo].[Customers] SET [") +
                           (plain ? "City" : "Country") + "] = N'" + tag +
                           "' WHERE [CustomerID] = " + std::to_string(key);
  if (!a.ok() || a.str("/statements/0") != want) o.fault = "want the statement " + want;
}

inline void call_activity(const Env& env, int seq, bool plain, Outcome& o) {
  if (plain) {
    o.answer = take(zelk_core_activity(env.conn().c_str(), "sessions"));
    expect_same(Answer(o.answer), env.ref.activity, o);
  } else {
    const std::string view = "v" + tag_of(seq);
    o.answer = take(zelk_core_activity(env.conn().c_str(), view.c_str()));
    expect_error(Answer(o.answer),
                 "unknown activity view: " + view + " (sessions|waits|expensive|blocking)", o);
  }
}

inline void call_storage(const Env& env, int seq, bool plain, Outcome& o) {
  if (plain) {
    o.answer = take(zelk_core_storage(env.conn().c_str(), "Sales", "files", nullptr));
    expect_same(Answer(o.answer), env.ref.storage, o);
  } else {
    const std::string db = "db" + tag_of(seq);
    o.answer = take(zelk_core_storage(env.conn().c_str(), db.c_str(), "files", nullptr));
    expect_error(Answer(o.answer), no_database(db), o);
  }
}

inline void call_logins(const Env& env, int seq, bool plain, Outcome& o) {
  if (plain) {
    o.answer = take(zelk_core_admin(env.conn().c_str(), "logins", nullptr, nullptr));
    expect_same(Answer(o.answer), env.ref.logins, o);
  } else {
    // A user of its own with a wrong password of its own.
    const std::string user = "u" + tag_of(seq);
    o.answer = take(zelk_core_admin(env.conn(user, "pw" + tag_of(seq)).c_str(), "logins", nullptr,
                                    nullptr));
    expect_error(Answer(o.answer), login_refused(user), o);
  }
}

inline void call_connect_test(const Env& env, int seq, bool plain, Outcome& o) {
  const std::string user = plain ? kUser : "u" + tag_of(seq);
  const std::string password = plain ? kPassword : "pw" + tag_of(seq);
  o.answer = take(zelk_core_connect_test("127.0.0.1", env.port, user.c_str(), password.c_str(),
                                         "Sales", 0, 30));
  Answer a(o.answer);
  if (plain) {
    o.spid = int(a.num("/spid"));
    if (!a.ok() || a.str("/database") != "Sales" || o.spid <= 0) o.fault = "want a session";
  } else {
    expect_error(a, login_refused(user), o);
  }
}

inline void call_kill(const Env& env, int seq, bool, Outcome& o) {
  const int spid = env.absent_spid_base + seq % env.absent_spid_span;
  o.answer = take(zelk_core_kill_spid(env.conn().c_str(), spid));
  Answer a(o.answer);
  expect_error(a,
               "Process ID " + std::to_string(spid) +
                   " is not an active process ID. (msg 6106, severity 16, state 2, line 1)",
               o);
  if (a.num("/spid") != spid) o.fault += "; want spid " + std::to_string(spid);
}

struct CallKind {
  const char* name;
  CallFn fn;
};

inline const std::vector<CallKind>& kinds() {
  static const std::vector<CallKind> k = {
      {"query", call_query},       {"tree", call_tree},         {"script", call_script},
      {"grid load", call_grid_load}, {"apply", call_apply},     {"activity", call_activity},
      {"storage", call_storage},   {"logins", call_logins},     {"connect test", call_connect_test},
      {"kill", call_kill},
  };
  return k;
}

// Makes one call and checks, beside the answer, that the thread's last error is this call's.
inline Outcome run_call(const Env& env, const CallKind& kind, int seq, bool plain) {
  Outcome o;
  kind.fn(env, seq, plain, o);
  o.last_error = zelk_core_last_error();
  Answer a(o.answer);
  if (!a.valid()) {
    o.fault = "not JSON";
  } else if (o.last_error != a.error()) {
    o.fault += "; last error \"" + o.last_error + "\" is not the answer's";
  }
  if (!o.fault.empty()) {
    o.fault = std::string(kind.name) + " " + tag_of(seq) + (plain ? " (plain)" : " (tagged)") +
              ": " + o.fault + "; answer: " + o.answer.substr(0, 400);
  }
  return o;
}

// The answers every plain call must repeat, from calls made one at a time.
inline Reference make_reference(const Env& env) {
  Reference r;
  r.tree = take(zelk_core_tree(env.conn().c_str(), "databases", nullptr, nullptr, nullptr));
  r.grid = take(zelk_core_editgrid_load(env.conn().c_str(), nullptr, nullptr, "Customers", 0));
  r.activity = take(zelk_core_activity(env.conn().c_str(), "sessions"));
  r.storage = take(zelk_core_storage(env.conn().c_str(), "Sales", "files", nullptr));
  r.logins = take(zelk_core_admin(env.conn().c_str(), "logins", nullptr, nullptr));
  return r;
}

}  // namespace concurrent
