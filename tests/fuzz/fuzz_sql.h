// What the statement fuzz targets check in a built statement: a reader of its tokens that
// fails on anything a name or value could have turned into code (an unbalanced quote or
// bracket, a bare word that is no keyword, a comment, a second statement), and the match of a
// literal against the JSON value it was written from. Written apart from the builders, so that
// the two check each other.
#pragma once

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelk_fuzz {

enum class tok { word, ident, nstring, number, punct };

struct sql_token {
  tok kind;
  std::string text;  // names and strings undoubled, as the server reads them
};

// Splits stmt into tokens. Null on success, else what is wrong. Outside names and literals
// only single spaces, the words listed, numbers and ( ) , = . may appear, and parentheses
// must pair up.
inline const char* sql_tokens(const std::string& s, std::initializer_list<const char*> words,
                              std::vector<sql_token>* out) {
  out->clear();
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      ++i;
    } else if (c == '[' || (c == 'N' && i + 1 < s.size() && s[i + 1] == '\'')) {
      const char close = c == '[' ? ']' : '\'';
      i += c == '[' ? 1 : 2;
      std::string inside;
      for (;; ++i) {
        if (i >= s.size()) return c == '[' ? "a name's bracket is never closed" : "a literal's quote is never closed";
        if (s[i] != close) {
          if (c == '[' && static_cast<unsigned char>(s[i]) < 0x20) return "a control byte in a name";
          inside += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == close) {
          inside += close;
          ++i;
        } else {
          ++i;
          break;
        }
      }
      out->push_back({c == '[' ? tok::ident : tok::nstring, inside});
    } else if (c == '\'') {
      return "a quote outside a literal";
    } else if (c == ']') {
      return "a closing bracket outside a name";
    } else if (isalpha(c) || c == '_' || c == '@') {
      size_t j = i;
      while (j < s.size() && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '@')) ++j;
      const std::string w = s.substr(i, j - i);
      if (std::none_of(words.begin(), words.end(), [&](const char* k) { return w == k; })) {
        return "a bare word: a name outside brackets";
      }
      out->push_back({tok::word, w});
      i = j;
    } else if (isdigit(c) || (c == '-' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i + 1;
      while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || strchr(".eE", s[j]) ||
                              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      const std::string n = s.substr(i, j - i);
      char* end = nullptr;
      strtod(n.c_str(), &end);
      if (end != n.c_str() + n.size()) return "a malformed number";
      out->push_back({tok::number, n});
      i = j;
    } else if (strchr("(),=.", c) && c != '\0') {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) return "a closing parenthesis without its opening one";
      out->push_back({tok::punct, std::string(1, char(c))});
      ++i;
    } else {
      return "an unexpected byte outside names and literals";
    }
  }
  return depth == 0 ? nullptr : "an opening parenthesis never closed";
}

// Whether zk_grid_literal_from_json can write v whole: yes, no, or either (a string at the edge of
// the literal's room, whose exact limit is the builder's to choose).
enum class can_render { yes, no, either };

inline can_render renderable(yyjson_val* v) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NONE:
    case YYJSON_TYPE_NULL:
    case YYJSON_TYPE_BOOL:
    case YYJSON_TYPE_NUM:
    case YYJSON_TYPE_RAW:
      return can_render::yes;
    case YYJSON_TYPE_STR: {
      const char* s = yyjson_get_str(v);
      const size_t n = yyjson_get_len(v);
      size_t escaped = 0;
      for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return can_render::no;
        escaped += c == '\'' ? 2 : 1;
      }
      // Room for 8,192 bytes of escaped text and its NUL in a buffer of 8,200.
      if (escaped <= 8191) return can_render::yes;
      return escaped <= 8200 ? can_render::either : can_render::no;
    }
    default:
      return can_render::no;
  }
}

// Whether the literal token t gives back the value v: the same string bytes, the same
// number, NULL for null or none, 1 and 0 for true and false.
inline bool literal_matches(const sql_token& t, yyjson_val* v) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NONE:
    case YYJSON_TYPE_NULL:
      return t.kind == tok::word && t.text == "NULL";
    case YYJSON_TYPE_BOOL:
      return t.kind == tok::number && t.text == (yyjson_get_bool(v) ? "1" : "0");
    case YYJSON_TYPE_RAW:
      return t.kind == tok::number && t.text == std::string(yyjson_get_raw(v), yyjson_get_len(v));
    case YYJSON_TYPE_STR:
      return t.kind == tok::nstring && t.text == std::string(yyjson_get_str(v), yyjson_get_len(v));
    case YYJSON_TYPE_NUM:
      if (t.kind != tok::number) return false;
      if (yyjson_is_uint(v)) return t.text == std::to_string(yyjson_get_uint(v));
      if (yyjson_is_sint(v)) return t.text == std::to_string(yyjson_get_sint(v));
      {
        const double d = strtod(t.text.c_str(), nullptr);
        const double want = yyjson_get_real(v);
        return d == want && std::signbit(d) == std::signbit(want);
      }
    default:
      return false;
  }
}

}  // namespace zelk_fuzz
