// Scripts that cannot leave a transaction open: every batch a plain SELECT, and no word that
// begins, saves or ends a transaction, runs other code (a procedure, dynamic SQL, a trigger
// through a change of data) or changes a session setting (IMPLICIT_TRANSACTIONS,
// ANSI_DEFAULTS). The per-call query then skips its read of @@TRANCOUNT, a round trip of its
// own. The reading is deliberately narrow: a comment, an unclosed quote or any word of the list
// anywhere, even where it would be harmless, keeps the read.
#include "query/query.h"

#include <strings.h>

#include <cstring>

namespace {

// Upper case; a word matches whatever its case.
constexpr const char* kWordsThatMayChangeTransactions[] = {
    "BEGIN",    "SAVE",       "COMMIT",   "ROLLBACK",  "TRAN",        "TRANSACTION",
    "EXEC",     "EXECUTE",    "SET",      "INTO",      "INSERT",      "UPDATE",
    "DELETE",   "MERGE",      "TRUNCATE", "CREATE",    "ALTER",       "DROP",
    "DECLARE",  "DBCC",       "USE",      "BULK",      "GRANT",       "DENY",
    "REVOKE",   "RECEIVE",    "SEND",     "OPENQUERY", "OPENROWSET",  "OPENDATASOURCE",
    "BACKUP",   "RESTORE",    "KILL",     "RECONFIGURE", "CHECKPOINT", "SHUTDOWN",
    "WRITETEXT", "UPDATETEXT",
};

// Letters, digits and what T-SQL lets a name hold (@, #, $, _); a byte of a multi-byte
// character counts as a letter, so no word is found inside a name written in another script.
bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80;
}

bool listed(const char* w, size_t n) {
  char up[16];
  if (n >= sizeof up) return false;  // longer than every listed word
  for (size_t i = 0; i < n; ++i) up[i] = (w[i] >= 'a' && w[i] <= 'z') ? char(w[i] - 32) : w[i];
  up[n] = '\0';
  for (const char* k : kWordsThatMayChangeTransactions) {
    if (strcmp(up, k) == 0) return true;
  }
  return false;
}

// Whether the word, or a part of it between @, # and $ (the server may read "INTO#t" as INTO
// and a temporary table's name), is listed.
bool has_listed_part(const char* w, size_t n) {
  if (listed(w, n)) return true;
  size_t from = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && w[i] != '@' && w[i] != '#' && w[i] != '$') continue;
    if (i > from && listed(w + from, i - from)) return true;
    from = i + 1;
  }
  return false;
}

// The end of the quoted part that starts at s[0] (', " or [), past its closing character; a
// doubled closing character stands for itself. Null when it does not close.
const char* past_quoted(const char* s) {
  const char close = *s == '[' ? ']' : *s;
  for (const char* p = s + 1; *p; ++p) {
    if (*p != close) continue;
    if (p[1] == close) {
      ++p;
      continue;
    }
    return p + 1;
  }
  return nullptr;
}

bool batch_reads_only(const char* s) {
  bool first = true;
  for (const char* p = s; *p;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c == '-' && p[1] == '-') || (c == '/' && p[1] == '*')) return false;
    if (c == '\'' || c == '"' || c == '[') {
      if (first) return false;
      p = past_quoted(p);
      if (!p) return false;
      continue;
    }
    if (!word_byte(c)) {
      if (first && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
      ++p;
      continue;
    }
    const char* w = p;
    while (*p && word_byte(static_cast<unsigned char>(*p))) ++p;
    const size_t n = size_t(p - w);
    if (first) {
      if (n != 6 || strncasecmp(w, "SELECT", 6) != 0) return false;
      first = false;
    } else if (has_listed_part(w, n)) {
      return false;
    }
  }
  return !first;
}

}  // namespace

bool zk_query_script_reads_only(const zk_batch_list* batches) {
  if (!batches || batches->count <= 0) return false;
  for (int i = 0; i < batches->count; ++i) {
    if (!batch_reads_only(batches->items[i])) return false;
  }
  return true;
}
