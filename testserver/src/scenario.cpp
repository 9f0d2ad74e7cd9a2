// Scenario files: JSON mirroring the C++ structures.
#include <yyjson.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_server.h"
#include "types.h"

namespace zts {

namespace {

// Being noreturn, it lets the value-returning parsers here end in a call to it with no return
// after.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("scenario: " + what);
}

// A missing key gives def, but a key that is present with another type, null included, is an
// error. yyjson_obj_get returns null for a value that is not an object, so such a value reads as
// one with no keys. The length is passed along so that a string holding a zero byte is kept whole.
std::string str(yyjson_val* o, const char* key, const std::string& def = "") {
  yyjson_val* v = yyjson_obj_get(o, key);
  if (!v) return def;
  if (!yyjson_is_str(v)) fail(std::string("\"") + key + "\" must be a string");
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// Only JSON integers pass: 5 is taken, while 5.0 is a real and is refused.
int64_t num(yyjson_val* o, const char* key, int64_t def) {
  yyjson_val* v = yyjson_obj_get(o, key);
  if (!v) return def;
  if (!yyjson_is_int(v)) fail(std::string("\"") + key + "\" must be an integer");
  return yyjson_get_sint(v);
}

bool flag(yyjson_val* o, const char* key, bool def) {
  yyjson_val* v = yyjson_obj_get(o, key);
  if (!v) return def;
  if (!yyjson_is_bool(v)) fail(std::string("\"") + key + "\" must be true or false");
  return yyjson_get_bool(v);
}

// Brings every scalar to the text form that encode_value later turns into the column's type, with
// nullopt for null. So true becomes "1", -3 becomes "-3", and an array or object is refused.
Cell cell(yyjson_val* v) {
  if (yyjson_is_null(v)) return std::nullopt;
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_bool(v)) return std::string(yyjson_get_bool(v) ? "1" : "0");
  // yyjson keeps non-negative and negative integers as separate subtypes, so each is read with its
  // own getter.
  if (yyjson_is_uint(v)) return std::to_string(yyjson_get_uint(v));
  if (yyjson_is_sint(v)) return std::to_string(yyjson_get_sint(v));
  if (yyjson_is_real(v)) {
    char buf[64];
    // Seventeen significant digits are enough to read the same double back; the price is that 0.1
    // is written as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", yyjson_get_real(v));
    return std::string(buf);
  }
  fail("a cell must be a string, number, true/false or null");
}

// Columns are read before rows, because each row's width is checked against them.
ResultSet result(yyjson_val* o) {
  if (!yyjson_is_obj(o)) fail("\"result\" must be an object");
  ResultSet rs;
  yyjson_val* cols = yyjson_obj_get(o, "columns");
  if (!yyjson_is_arr(cols)) fail("a result needs a \"columns\" array");
  size_t i, n;
  yyjson_val* c;
  yyjson_arr_foreach(cols, i, n, c) {
    Column col;
    col.name = str(c, "name");
    col.type = str(c, "type");
    col.nullable = flag(c, "nullable", true);
    // The parsed type is thrown away: the parse runs here so that a bad type stops the load with
    // the column's name. Session::send_result parses the text again when it needs the type.
    ColType t;
    std::string err;
    if (!parse_type(col.type, &t, &err)) fail("column " + col.name + ": " + err);
    rs.columns.push_back(col);
  }
  // A result without "rows" is valid: the loop over a null array runs zero times and the client
  // gets columns alone.
  yyjson_val* rows = yyjson_obj_get(o, "rows");
  if (rows && !yyjson_is_arr(rows)) fail("\"rows\" must be an array of arrays");
  yyjson_val* row;
  yyjson_arr_foreach(rows, i, n, row) {
    if (!yyjson_is_arr(row) || yyjson_arr_size(row) != rs.columns.size())
      fail("each row must be an array with one value per column");
    std::vector<Cell> cells;
    size_t j, m;
    yyjson_val* v;
    yyjson_arr_foreach(row, j, m, v) cells.push_back(cell(v));
    rs.rows.push_back(std::move(cells));
  }
  // The whole row list is sent this many times: 3 rows with a repeat of 1000 make 3000 rows, and 0
  // sends the columns with no rows.
  rs.repeat = num(o, "repeat", 1);
  return rs;
}

// The kind picks the defaults: an error without its own values gets number 50000 and severity 16,
// an info message gets 0 and 10.
Message message(yyjson_val* o, MessageKind kind) {
  if (!yyjson_is_obj(o)) fail("a message must be an object");
  Message m;
  m.kind = kind;
  m.number = int(num(o, "number", kind == MessageKind::kError ? 50000 : 0));
  m.severity = int(num(o, "severity", kind == MessageKind::kError ? 16 : 10));
  m.state = int(num(o, "state", 1));
  m.line = int(num(o, "line", 1));
  m.text = str(o, "text");
  m.procedure = str(o, "procedure");
  return m;
}

// The first key found decides the kind, so the order of the tests is part of the format.
// "drop_after_rows" has to come before "result", since one item may carry both.
Item item(yyjson_val* o) {
  if (!yyjson_is_obj(o)) fail("an item must be an object");
  if (yyjson_val* d = yyjson_obj_get(o, "drop_after_rows")) {
    if (!yyjson_is_int(d)) fail("\"drop_after_rows\" must be an integer");
    yyjson_val* r = yyjson_obj_get(o, "result");
    // Without a "result" the item has no columns, which Session::run_items takes as an order to
    // cut the next result instead.
    return Item::DropAfterRows(r ? result(r) : ResultSet(), yyjson_get_sint(d));
  }
  if (yyjson_val* r = yyjson_obj_get(o, "result")) return Item::Result(result(r));
  if (yyjson_obj_get(o, "row_count")) return Item::RowCount(num(o, "row_count", 0));
  if (yyjson_obj_get(o, "print")) return Item::Print(str(o, "print"), int(num(o, "line", 1)));
  if (yyjson_val* m = yyjson_obj_get(o, "info")) {
    // The factory is used only to set the item's kind; its message is then replaced whole by the
    // parsed one.
    Item it = Item::Info(0, "");
    it.message = message(m, MessageKind::kInfo);
    return it;
  }
  if (yyjson_val* m = yyjson_obj_get(o, "error")) {
    Item it = Item::Error(0, 16, 1, "");
    it.message = message(m, MessageKind::kError);
    return it;
  }
  if (yyjson_obj_get(o, "delay_ms")) {
    return Item::Delay(std::chrono::milliseconds(num(o, "delay_ms", 0)));
  }
  // These three count only when true. An item holding nothing but "drop": false falls through to
  // the error at the end.
  if (flag(o, "drop", false)) return Item::Drop();
  if (flag(o, "hang", false)) return Item::Hang();
  if (flag(o, "deaf", false)) return Item::Deaf();
  if (yyjson_obj_get(o, "string_too_long")) {
    return Item::StringTooLong(num(o, "string_too_long", 0));
  }
  if (yyjson_obj_get(o, "overflow")) return Item::Overflow(num(o, "overflow", 0));
  if (yyjson_obj_get(o, "return_status")) {
    return Item::ReturnStatus(int(num(o, "return_status", 0)));
  }
  fail("unknown item (result, row_count, print, info, error, delay_ms, drop, "
       "drop_after_rows, hang, deaf, return_status, string_too_long, overflow)");
}

}  // namespace

TlsCertificate ParseTlsCertificate(const std::string& name) {
  if (name == "localhost") return TlsCertificate::kLocalhost;
  if (name == "other_host") return TlsCertificate::kOtherHost;
  if (name == "expired") return TlsCertificate::kExpired;
  fail("\"tls_certificate\" must be \"localhost\", \"other_host\" or \"expired\", not '" + name +
       "'");
}

Tls ParseTls(const std::string& name) {
  if (name == "off") return Tls::kOff;
  if (name == "offered") return Tls::kOffered;
  if (name == "required") return Tls::kRequired;
  fail("\"tls\" must be \"off\", \"offered\" or \"required\", not '" + name + "'");
}

Scenario Scenario::FromJsonText(const std::string& text) {
  yyjson_read_err err;
  // The cast is needed for yyjson's signature only: the text is written to just when the in-place
  // flag is given, and it is not given here.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text.data()), text.size(),
                                     YYJSON_READ_ALLOW_COMMENTS, nullptr, &err);
  if (!doc) fail(std::string("bad JSON at byte ") + std::to_string(err.pos) + ": " + err.msg);
  // Frees the document on every way out, the throws from fail included. Values point into the
  // document, so all that the scenario keeps is copied out of it first.
  struct Free {
    yyjson_doc* d;
    ~Free() { yyjson_doc_free(d); }
  } guard{doc};
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) fail("the top level must be an object");
  Scenario sc;
  // The field's own initial value serves as the default, so a missing key leaves it as it was.
  sc.version = str(root, "version", sc.version);
  sc.server_name = str(root, "server_name", sc.server_name);
  sc.login_delay = std::chrono::milliseconds(num(root, "login_delay_ms", 0));
  // Tested for presence first, because the empty string that str gives for a missing key would be
  // refused by ParseTls.
  if (yyjson_obj_get(root, "tls")) sc.tls = ParseTls(str(root, "tls"));
  if (yyjson_obj_get(root, "tls_certificate")) {
    sc.tls_certificate = ParseTlsCertificate(str(root, "tls_certificate"));
  }
  sc.login_hang = flag(root, "login_hang", false);
  if (yyjson_val* f = yyjson_obj_get(root, "batch_fault")) {
    if (!yyjson_is_obj(f)) fail("\"batch_fault\" must be an object");
    const std::string kind = str(f, "kind");
    if (kind == "drop") sc.batch_fault.kind = Fault::kDrop;
    else if (kind == "hang") sc.batch_fault.kind = Fault::kHang;
    else if (kind == "malformed") sc.batch_fault.kind = Fault::kMalformed;
    else fail("\"batch_fault\" kind must be \"drop\", \"hang\" or \"malformed\", not '" + kind + "'");
    sc.batch_fault.at = int(num(f, "at", 0));
  }
  size_t i, n;
  yyjson_val* v;
  // With no entries the list stays empty, and Session::login then accepts every user.
  if (yyjson_val* logins = yyjson_obj_get(root, "logins")) {
    yyjson_arr_foreach(logins, i, n, v) sc.logins.push_back({str(v, "user"), str(v, "password")});
  }
  if (yyjson_val* dbs = yyjson_obj_get(root, "databases")) {
    // A "databases" key replaces the built-in list and does not add to it.
    sc.databases.clear();
    yyjson_arr_foreach(dbs, i, n, v) {
      if (!yyjson_is_str(v)) fail("\"databases\" must hold names");
      sc.databases.emplace_back(yyjson_get_str(v));
    }
  }
  // The names are only noted here; FromJsonFile loads them, since it knows the directory they are
  // relative to.
  if (yyjson_val* inc = yyjson_obj_get(root, "include")) {
    if (!yyjson_is_arr(inc)) fail("\"include\" must be an array of file names");
    yyjson_arr_foreach(inc, i, n, v) {
      if (!yyjson_is_str(v)) fail("\"include\" must hold file names");
      sc.includes.emplace_back(yyjson_get_str(v));
    }
  }
  if (yyjson_val* rs = yyjson_obj_get(root, "responders")) {
    if (!yyjson_is_arr(rs)) fail("\"responders\" must be an array");
    yyjson_arr_foreach(rs, i, n, v) {
      Responder r;
      // Two spellings are taken: "regex": "SELECT .*" holds the pattern itself, while "match":
      // "SELECT .*" with "regex": true marks the match text as a pattern.
      if (yyjson_obj_get(v, "regex")) {
        yyjson_val* re = yyjson_obj_get(v, "regex");
        if (yyjson_is_str(re)) {
          r.match = str(v, "regex");
          r.regex = true;
        } else {
          r.match = str(v, "match");
          r.regex = flag(v, "regex", false);
        }
      } else {
        r.match = str(v, "match");
      }
      r.procedure = flag(v, "procedure", false);
      r.icase = flag(v, "icase", false);
      yyjson_val* items = yyjson_obj_get(v, "items");
      if (!yyjson_is_arr(items)) fail("responder '" + r.match + "' needs an \"items\" array");
      size_t j, m;
      yyjson_val* it;
      yyjson_arr_foreach(items, j, m, it) r.items.push_back(item(it));
      sc.responders.push_back(std::move(r));
    }
  }
  return sc;
}

// Calls itself for each include, so nested includes arrive already merged. Only the responders of
// an included file are used; its logins, TLS and other settings are dropped.
Scenario Scenario::FromJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("scenario: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Scenario sc = FromJsonText(ss.str());
  // Included files answer first, in the order listed; the including file's catch-alls stay last.
  const size_t slash = path.rfind('/');
  // For "a/b/main.json" this is "a/b/", so an include of "x.json" opens "a/b/x.json". Without a
  // slash it is empty and names are relative to the working directory; absolute names are used as
  // they are.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<Responder> merged;
  for (const std::string& name : sc.includes) {
    Scenario part = FromJsonFile(name.empty() || name[0] == '/' ? name : dir + name);
    for (Responder& r : part.responders) merged.push_back(std::move(r));
  }
  // The order matters because ServerState::find_responder stops at the first match.
  for (Responder& r : sc.responders) merged.push_back(std::move(r));
  sc.responders = std::move(merged);
  return sc;
}

}  // namespace zts
