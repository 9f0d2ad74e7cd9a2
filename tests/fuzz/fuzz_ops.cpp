// The grid's statement building: the input is an ops_json text, built operation by operation
// against one fixed table (hostile names, a two-column key, identity, computed and ambiguous
// columns) as the apply does. Each operation ends as its rules say (built, refused or a
// failed call), and a built statement reads back, token by token, as exactly the names and
// values the operation gave: every name bracketed, every value whole, nothing else.
#include <utility>
#include <vector>

#include "editgrid/editgrid.h"
#include "fuzz_entry.h"
#include "fuzz_sql.h"

using namespace zelk_fuzz;

namespace {

struct read_doc {
  yyjson_doc* d;
  ~read_doc() { yyjson_doc_free(d); }
};

// Columns of types that take every value as the host wrote it: what is checked here is the
// statements' shape (the literals of each declared type have a unit table of their own).
const zk_grid_columns& columns() {
  static const zk_grid_columns cols = {
      {"id", "sql_variant", true, false, false},  {"name", "nvarchar(max)", false, false, true},
      {"Qty", "sql_variant", false, false, true}, {"qty", "sql_variant", false, false, true},
      {"total", "sql_variant", false, true, true}, {"we]ird", "sql_variant", false, false, false},
      {"N'x", "nvarchar(max)", false, false, true},
      {"\xC3\xBCn\xC3\xAF", "sql_variant", false, false, true},
      {"a b", "sql_variant", false, false, true}, {"c\x01", "sql_variant", false, false, true},
  };
  return cols;
}
const zk_grid_key kKey = {"id", "we]ird"};
const char* const kQualified[] = {"d]b", "dbo", "t'x"};

constexpr std::initializer_list<const char*> kWords = {"INSERT", "INTO", "VALUES", "UPDATE", "SET",
                                                        "WHERE", "AND", "DELETE", "FROM", "NULL"};

enum class outcome { built, refused, failed, either };

// What the operation must give: the (column, value) pairs of the column list or SET clause and
// of the key conditions, in the order they must appear.
struct expected {
  outcome o = outcome::built;
  std::vector<std::pair<std::string, yyjson_val*>> sets, conds;
  size_t value_bytes = 0;  // a lower bound of the statement's length
};

// -1: no column; -2: several match only when letters are folded.
int column_for(const char* name, size_t len) {
  const zk_grid_columns& cols = columns();
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  int found = -1, folded = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string c = cols[i].name;
    if (c == std::string(name, len)) return int(i);
    bool same = c.size() == len;
    for (size_t k = 0; same && k < len; ++k) same = fold(c[k]) == fold(name[k]);
    if (same && folded++ == 0) found = int(i);
  }
  return folded > 1 ? -2 : found;
}

// Adds v under the column name, or marks the outcome: values that cannot be written fail the call.
void add(expected* e, std::vector<std::pair<std::string, yyjson_val*>>* list, const std::string& col,
         yyjson_val* v) {
  const can_render r = renderable(v);
  if (r == can_render::no) e->o = outcome::failed;
  if (r == can_render::either && e->o == outcome::built) e->o = outcome::either;
  list->push_back({col, v});
  e->value_bytes += col.size() + (yyjson_is_str(v) ? yyjson_get_len(v) : 0);
}

void expect_values(expected* e, yyjson_val* values, bool skip_identity) {
  yyjson_val *k, *v;
  yyjson_obj_iter it = yyjson_obj_iter_with(values);
  while ((k = yyjson_obj_iter_next(&it))) {
    v = yyjson_obj_iter_get_val(k);
    const int i = column_for(yyjson_get_str(k), yyjson_get_len(k));
    if (i < 0) {
      e->o = outcome::failed;
      continue;
    }
    const zk_grid_column& c = columns()[size_t(i)];
    if (c.is_computed || (skip_identity && c.is_identity)) continue;
    if (zk_grid_has_control_byte(c.name)) e->o = outcome::failed;
    add(e, &e->sets, c.name, v);
  }
}

void expect_key(expected* e, yyjson_val* pk) {
  for (const std::string& name : kKey) {
    yyjson_val *k, *v = nullptr;
    yyjson_obj_iter it = yyjson_obj_iter_with(pk);
    while ((k = yyjson_obj_iter_next(&it))) {
      if (std::string(yyjson_get_str(k), yyjson_get_len(k)) == name) {
        v = yyjson_obj_iter_get_val(k);
        break;
      }
    }
    if (!v) {
      e->o = outcome::failed;
      continue;
    }
    add(e, &e->conds, name, v);
  }
}

expected expect(yyjson_val* op, int n, std::string* kind) {
  expected e;
  e.o = outcome::refused;
  if (n > ZK_GRID_MAX_OPS || !yyjson_is_obj(op) || yyjson_obj_size(op) == 0) return e;
  yyjson_val* k = yyjson_obj_get(op, "op");
  yyjson_val* pk = yyjson_obj_get(op, "pk");
  yyjson_val* values = yyjson_obj_get(op, "values");
  if (!yyjson_is_str(k)) return e;
  *kind = std::string(yyjson_get_str(k), yyjson_get_len(k));
  if (*kind == "insert") {
    if (!yyjson_is_obj(values)) return e;
    e.o = outcome::built;
    expect_values(&e, values, false);
  } else if (*kind == "update") {
    if (!yyjson_is_obj(pk) || !yyjson_is_obj(values)) return e;
    e.o = outcome::built;
    expect_values(&e, values, true);
    expect_key(&e, pk);
  } else if (*kind == "delete") {
    if (!yyjson_is_obj(pk)) return e;
    e.o = outcome::built;
    expect_key(&e, pk);
  }
  return e;
}

// Reads the statement's tokens as the statement of the operation kind and compares them with
// what the operation must give.
struct reader {
  const std::vector<sql_token>& t;
  size_t at = 0;
  bool is(tok k, const char* text) const {
    return at < t.size() && t[at].kind == k && t[at].text == text;
  }
  bool take(tok k, const char* text) { return is(k, text) ? (++at, true) : false; }
  bool word(const char* w) { return take(tok::word, w); }
  bool punct(const char* p) { return take(tok::punct, p); }
  bool ident(std::string* name) {
    if (at >= t.size() || t[at].kind != tok::ident) return false;
    *name = t[at++].text;
    return true;
  }
  const sql_token* literal() {
    if (at >= t.size()) return nullptr;
    const sql_token& x = t[at];
    if (x.kind == tok::nstring || x.kind == tok::number || (x.kind == tok::word && x.text == "NULL")) {
      ++at;
      return &x;
    }
    return nullptr;
  }
  bool qualified_name() {
    std::string name;
    for (size_t i = 0; i < 3; ++i) {
      if ((i > 0 && !punct(".")) || !ident(&name) || name != kQualified[i]) return false;
    }
    return true;
  }
  // "name = literal" pairs joined by sep, matching want in order.
  bool pairs(const std::vector<std::pair<std::string, yyjson_val*>>& want, const char* sep, bool is_word) {
    for (size_t i = 0; i < want.size(); ++i) {
      if (i > 0 && !(is_word ? word(sep) : punct(sep))) return false;
      std::string name;
      if (!ident(&name) || name != want[i].first || !punct("=")) return false;
      const sql_token* lit = literal();
      if (!lit || !literal_matches(*lit, want[i].second)) return false;
    }
    return true;
  }
  bool insert(const expected& e) {
    if (!word("INSERT") || !word("INTO") || !qualified_name() || !punct("(")) return false;
    for (size_t i = 0; i < e.sets.size(); ++i) {
      std::string name;
      if ((i > 0 && !punct(",")) || !ident(&name) || name != e.sets[i].first) return false;
    }
    if (!punct(")") || !word("VALUES") || !punct("(")) return false;
    for (size_t i = 0; i < e.sets.size(); ++i) {
      if (i > 0 && !punct(",")) return false;
      const sql_token* lit = literal();
      if (!lit || !literal_matches(*lit, e.sets[i].second)) return false;
    }
    return punct(")") && at == t.size();
  }
  bool update(const expected& e) {
    return word("UPDATE") && qualified_name() && word("SET") && pairs(e.sets, ",", false) &&
           word("WHERE") && pairs(e.conds, "AND", true) && at == t.size();
  }
  bool remove(const expected& e) {
    return word("DELETE") && word("FROM") && qualified_name() && word("WHERE") &&
           pairs(e.conds, "AND", true) && at == t.size();
  }
};

int check_built(const std::string& kind, const expected& e, const std::string& s) {
  if (!utf8_valid(s)) return broken("statement is not valid UTF-8");
  std::vector<sql_token> t;
  if (const char* why = sql_tokens(s, kWords, &t)) return broken(why);
  reader r{t};
  const bool ok = kind == "insert" ? r.insert(e) : kind == "update" ? r.update(e) : r.remove(e);
  return ok ? 0 : broken("statement does not read back as the operation's names and values");
}

// A call failure answers the error envelope: strict JSON, "ok" false.
int check_failed_call() {
  if (!zk_err()[0]) return broken("failed call without an error text");
  char* answer = zk_err_json();
  read_doc a{answer ? yyjson_read(answer, strlen(answer), 0) : nullptr};
  free(answer);
  yyjson_val* ok = yyjson_obj_get(yyjson_doc_get_root(a.d), "ok");
  return yyjson_is_false(ok) ? 0 : broken("error envelope is not strict JSON with ok false");
}

}  // namespace

int zelk_fuzz_ops(const uint8_t* data, size_t size) {
  const std::string text = as_text(data, size);
  read_doc doc{yyjson_read(text.data(), text.size(), YYJSON_READ_NUMBER_AS_RAW)};
  yyjson_val* ops = yyjson_doc_get_root(doc.d);
  if (yyjson_is_obj(ops)) ops = yyjson_obj_get(ops, "ops");
  if (!yyjson_is_arr(ops)) return 0;

  std::string full_name;
  if (zk_grid_qualified_name(kQualified[0], kQualified[1], kQualified[2], &full_name) != 0) {
    return broken("the table's name was refused");
  }
  const zk_grid_target target{&columns(), &kKey, full_name.c_str()};
  yyjson_val* op;
  yyjson_arr_iter it = yyjson_arr_iter_with(ops);
  for (int n = 1; (op = yyjson_arr_iter_next(&it)); ++n) {
    std::string kind;
    const expected e = expect(op, n, &kind);
    std::string s;
    char msg[ZK_GRID_MSG_CAP] = "";
    zk_reset();
    const zk_grid_build_outcome r = zk_grid_build_statement(&target, op, n, &s, msg, sizeof msg);
    if (r == ZK_GRID_REFUSED) {
      // The message goes into the apply's answer, which must still write.
      if (!msg[0] || !utf8_valid(msg)) return broken("refusal without a valid UTF-8 message");
      const bool too_long = e.value_bytes > 60000 && strstr(msg, "is longer than");
      if (e.o != outcome::refused && !too_long) return broken("operation refused against its rules");
      return 0;
    }
    if (r == ZK_GRID_CALL_FAILED) {
      if (e.o != outcome::failed && e.o != outcome::either) return broken("call failed against the rules");
      return check_failed_call();
    }
    if (r != ZK_GRID_BUILT) return broken("unknown outcome");
    if (e.o != outcome::built && e.o != outcome::either) return broken("built an operation its rules refuse");
    if (int rc = check_built(kind, e, s)) return rc;
  }
  zk_reset();
  return 0;
}
