// How names and catalogue texts are written into scripts and catalogue statements.
#include "scripting/scripting.h"

#include <cctype>
#include <cstring>

namespace {

bool is_name_char(unsigned char c) { return isalnum(c) || c == '_'; }

// "(max)", "(50)" or "(18,2)": the length or precision the column query appends.
bool is_type_suffix(const char* s) {
  if (strcmp(s, "(max)") == 0) return true;
  if (*s++ != '(') return false;
  int groups = 0;
  for (;;) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    while (isdigit(static_cast<unsigned char>(*s))) ++s;
    ++groups;
    if (*s == ')') return s[1] == '\0';
    if (*s != ',' || groups == 2) return false;
    ++s;
  }
}

}  // namespace

std::string zk_script_bracketed(const char* name) {
  // Room for every byte doubled and the brackets; the string's own NUL ends the text.
  std::string out(2 * strlen(name ? name : "") + 2, '\0');
  zk_text t;
  zk_text_init(&t, out.data(), out.size() + 1);
  zk_quote_ident(&t, name);
  out.resize(t.len);
  return out;
}

std::string zk_script_type_text(const char* type) {
  const char* p = type ? type : "";
  if (!isalpha(static_cast<unsigned char>(*p)) && *p != '_') return zk_script_bracketed(p);
  while (is_name_char(static_cast<unsigned char>(*p))) ++p;
  // A type name that is not a plain word (a user type named anyhow) stays a name.
  if (*p != '\0' && !is_type_suffix(p)) return zk_script_bracketed(type);
  return type;
}

std::string zk_script_comment_text(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return out;
}

int zk_script_name_statement(const char* format, const char* schema, const char* name, char* out,
                             size_t cap) {
  char s[ZK_SCRIPT_LITERAL_CAP], n[ZK_SCRIPT_LITERAL_CAP];
  if (zk_sql_escape(schema, s, sizeof s) != 0 || zk_sql_escape(name, n, sizeof n) != 0) return -1;
  zk_text t;
  zk_text_init(&t, out, cap);
  zk_text_printf(&t, format, s, n);
  return t.cut ? -1 : 0;
}
