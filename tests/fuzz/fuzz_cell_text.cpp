// A cell's text reaching an answer: input byte 0 chooses the column's type name, the rest
// (NUL bytes and invalid UTF-8 included) is the text as a cell rendered it. The row holds the
// value typed by that name and the same text as a plain string; the written answer is strict
// JSON and valid UTF-8. It says ok exactly when the text is valid UTF-8, and then the string
// is the text byte for byte and a typed number has the text's own value.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

// Type names as the column describer writes them.
const char* const kTypes[] = {
    "int",       "bigint",         "tinyint",  "smallint",    "bit",      "float",
    "real",      "numeric(38,10)", "numeric(10,2)", "money", "nvarchar(50)", "varchar(8000)",
    "text",      "type_36",        "datetime", "char(10)",
    "decimal(12,2)", "decimal(38,38)", "smallmoney", "datetime2(7)", "uniqueidentifier",
    "sql_variant",
};

struct read_doc {
  yyjson_doc* d;
  ~read_doc() { yyjson_doc_free(d); }
};

// A decimal text as sign, digits without leading or trailing zeros and the power of ten
// after the last digit; false when it is not [+-]digits[.digits] (exponent allowed when asked).
struct decimal {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool operator==(const decimal& o) const {
    return negative == o.negative && digits == o.digits && exponent == o.exponent;
  }
};

bool read_decimal(std::string_view s, bool with_exponent, decimal* d) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d->negative = s[i++] == '-';
  bool point = false, any = false;
  long frac = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
    } else if (s[i] >= '0' && s[i] <= '9') {
      any = true;
      d->digits += s[i];
      if (point) ++frac;
    } else {
      break;
    }
  }
  if (!any) return false;
  long exp = 0;
  if (i < s.size() && with_exponent && (s[i] == 'e' || s[i] == 'E')) {
    size_t e = i + 1;
    if (e < s.size() && s[e] == '+') ++e;
    auto r = std::from_chars(s.data() + e, s.data() + s.size(), exp);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  } else if (i != s.size()) {
    return false;
  }
  d->exponent = exp - frac;
  size_t lead = d->digits.find_first_not_of('0');
  d->digits.erase(0, lead == std::string::npos ? d->digits.size() : lead);
  while (!d->digits.empty() && d->digits.back() == '0') {
    d->digits.pop_back();
    ++d->exponent;
  }
  if (d->digits.empty()) *d = decimal{};
  return true;
}

// The typed value (v, read with numbers kept as their written text) against the text.
int check_typed(zk_kind kind, const std::string& text, yyjson_val* v) {
  if (yyjson_is_str(v)) {
    if (kind == zk_kind::bit) return broken("bit written as a string");
    if (std::string(yyjson_get_str(v), yyjson_get_len(v)) != text) return broken("typed string is not the text");
    // Only text that is no number of its kind may stay a string.
    decimal d;
    const bool plain = read_decimal(text, false, &d) && text[0] != '+' && text.find('.') == std::string::npos;
    const size_t magnitude = d.digits.size() + size_t(d.exponent);
    if (kind == zk_kind::integer && plain && magnitude <= 18) return broken("an integer stayed a string");
    return 0;
  }
  if (kind == zk_kind::bit) {
    if (!yyjson_is_bool(v) || yyjson_get_bool(v) != (!text.empty() && text[0] == '1')) {
      return broken("bit is not whether the text begins with 1");
    }
    return 0;
  }
  if (!yyjson_is_raw(v)) return broken("typed value is neither a string nor a number");
  if (kind == zk_kind::text) return broken("a text column gave a number");
  const std::string_view written(yyjson_get_raw(v), yyjson_get_len(v));
  decimal want, got;
  if (!read_decimal(written, true, &got)) return broken("written number unreadable");
  // Exact numbers keep the column's scale: the fraction digits as the text has them.
  if (kind == zk_kind::exact) {
    const size_t tp = text.find('.'), wp = written.find('.');
    const std::string tf = tp == std::string::npos ? "" : text.substr(tp + 1);
    const std::string wf = wp == std::string::npos ? "" : std::string(written.substr(wp + 1));
    if (tf != wf) return broken("an exact number lost its scale");
  }
  // Integers, and decimal texts as long as db-lib writes them (38 digits, sign and point),
  // keep every digit.
  if (kind != zk_kind::real && text.size() <= 40 && text.find_first_of("eE") == std::string::npos &&
      read_decimal(text, false, &want)) {
    return want == got ? 0 : broken("number is not the text's value");
  }
  // Anything else is read as a double: the written number names the same double.
  const std::string t(text);
  const double expect = strtod(t.c_str(), nullptr);
  const double back = strtod(std::string(written).c_str(), nullptr);
  return expect == back ? 0 : broken("number is not the double the text names");
}

}  // namespace

int zelk_fuzz_cell_text(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const zk_kind kind = zk_kind_of(type);

  zk_reset();
  yyjson_mut_doc* d = zk_new_doc();
  if (!d) return broken("no document");
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val* rows = yyjson_mut_arr(d);
  yyjson_mut_val* row = yyjson_mut_arr(d);
  yyjson_mut_val* typed = zk_typed_value(d, kind, text.data(), text.size());
  yyjson_mut_val* plain = zk_typed_value(d, zk_kind::text, text.data(), text.size());
  if (!typed || !plain || !yyjson_mut_arr_append(row, typed) || !yyjson_mut_arr_append(row, plain) ||
      !yyjson_mut_arr_append(rows, row) || !yyjson_mut_obj_add_bool(d, root, "ok", true) ||
      !yyjson_mut_obj_add_val(d, root, "rows", rows) || !yyjson_mut_obj_add_null(d, root, "error")) {
    yyjson_mut_doc_free(d);
    return broken("document could not grow");
  }
  char* answer = zk_finish_doc(d);
  zk_reset();
  if (!answer) return broken("no answer");
  const std::string out = answer;
  free(answer);

  if (!utf8_valid(out)) return broken("answer is not valid UTF-8");
  read_doc a{yyjson_read(out.data(), out.size(), YYJSON_READ_NUMBER_AS_RAW)};
  yyjson_val* r = yyjson_doc_get_root(a.d);
  if (!yyjson_is_obj(r)) return broken("answer is not a strict JSON object");
  yyjson_val* ok = yyjson_obj_get(r, "ok");
  if (!yyjson_is_bool(ok)) return broken("answer without ok");
  if (yyjson_get_bool(ok) != utf8_valid(text)) return broken("ok is not whether the text is valid UTF-8");
  if (!yyjson_get_bool(ok)) return 0;

  yyjson_val* got = yyjson_arr_get_first(yyjson_obj_get(r, "rows"));
  if (yyjson_arr_size(got) != 2) return broken("row does not hold its two values");
  yyjson_val* as_text = yyjson_arr_get(got, 1);
  if (!yyjson_is_str(as_text) || std::string(yyjson_get_str(as_text), yyjson_get_len(as_text)) != text) {
    return broken("the text is not in the answer byte for byte");
  }
  return check_typed(kind, text, yyjson_arr_get(got, 0));
}
