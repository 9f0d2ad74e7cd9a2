// The GO splitter: cuts SQL text into batches at separator lines, tracking block comments,
// string literals and bracketed identifiers that span lines so that a GO inside them stays text.
// "GO n" runs the batch before it n times.
#include "common/common.h"

#include <cstdlib>
#include <cstring>

namespace {

struct lex_state {
  bool in_block = false;
  bool in_string = false;
  bool in_bracket = false;
  bool quiet() const { return !in_block && !in_string && !in_bracket; }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// GO, optionally a count, optionally a line comment. *count is the count as written (0 when
// there is none), or -1 for a count out of range (0, or more than the largest).
bool is_separator(const char* s, size_t n, long* count) {
  size_t i = 0;
  while (i < n && is_blank(s[i])) ++i;
  if (i >= n || (s[i] != 'G' && s[i] != 'g')) return false;
  ++i;
  if (i >= n || (s[i] != 'O' && s[i] != 'o')) return false;
  ++i;
  while (i < n && is_blank(s[i])) ++i;
  const size_t digits = i;
  long value = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value >= 0) value = value * 10 + (s[i] - '0');
    if (value > ZK_GO_MAX_COUNT) value = -1;
  }
  const bool has_count = i > digits;
  while (i < n && is_blank(s[i])) ++i;
  if (i != n && !(i + 1 < n && s[i] == '-' && s[i + 1] == '-')) return false;
  *count = !has_count ? 0 : value == 0 ? -1 : value;
  return true;
}

// Bytes that can change the state outside comments, strings and brackets.
bool is_plain_special(char c) { return c == '-' || c == '/' || c == '\'' || c == '['; }

const char* find_byte(const char* s, size_t from, size_t n, char c) {
  return from < n ? static_cast<const char*>(memchr(s + from, c, n - from)) : nullptr;
}

// Carries the lexical flags across one line (without its LF). Runs of bytes that cannot change
// the state are skipped with memchr or a tight loop.
void scan_line(const char* s, size_t n, lex_state* st) {
  size_t i = 0;
  while (i < n) {
    if (st->in_block) {
      const char* star = find_byte(s, i, n, '*');
      for (;;) {
        if (!star) return;
        i = static_cast<size_t>(star - s);
        if (i + 1 < n && s[i + 1] == '/') break;
        star = find_byte(s, i + 1, n, '*');
      }
      st->in_block = false;
      i += 2;
    } else if (st->in_string) {
      const char* q = find_byte(s, i, n, '\'');
      if (!q) return;
      i = static_cast<size_t>(q - s);
      if (i + 1 < n && s[i + 1] == '\'') {
        i += 2;  // a doubled quote stands for one and keeps the string open
      } else {
        st->in_string = false;
        ++i;
      }
    } else if (st->in_bracket) {
      const char* b = find_byte(s, i, n, ']');  // "]]" is not an escape here
      if (!b) return;
      st->in_bracket = false;
      i = static_cast<size_t>(b - s) + 1;
    } else {
      while (i < n && !is_plain_special(s[i])) ++i;
      if (i >= n) return;
      char c = s[i];
      bool has_next = i + 1 < n;
      if (c == '-' && has_next && s[i + 1] == '-') return;
      if (c == '/' && has_next && s[i + 1] == '*') {
        st->in_block = true;
        i += 2;
        continue;
      }
      if (c == '\'') st->in_string = true;
      if (c == '[') st->in_bracket = true;
      ++i;
    }
  }
}

struct batch_buf {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~batch_buf() { zk_release(data); }

  // Appends the line and one LF; false when memory runs out.
  bool add_line(const char* s, size_t n) {
    size_t need = len + n + 3;
    if (need > cap) {
      size_t c = cap ? cap : 256;
      while (c < need) c *= 2;
      char* p = static_cast<char*>(realloc(data, c));
      if (!p) return false;
      data = p;
      cap = c;
    }
    memcpy(data + len, s, n);
    len += n;
    data[len++] = '\n';
    data[len] = '\0';
    return true;
  }
};

bool push_item(zk_batch_list* out, int* room, char* item, int first_line, int repeat) {
  if (out->count == *room) {
    int grown = *room ? *room * 2 : 8;
    auto* p = static_cast<char**>(realloc(out->items, sizeof(char*) * static_cast<size_t>(grown)));
    if (!p) return false;
    out->items = p;
    auto* lines =
        static_cast<int*>(realloc(out->first_lines, sizeof(int) * static_cast<size_t>(grown)));
    if (!lines) return false;
    out->first_lines = lines;
    auto* repeats =
        static_cast<int*>(realloc(out->repeats, sizeof(int) * static_cast<size_t>(grown)));
    if (!repeats) return false;
    out->repeats = repeats;
    *room = grown;
  }
  out->first_lines[out->count] = first_line;
  out->repeats[out->count] = repeat;
  out->items[out->count++] = item;
  return true;
}

// Strips trailing white space; keeps the batch unless nothing is left. `repeat` is the count
// of the GO that ends it (0: none written).
bool close_batch(batch_buf* b, zk_batch_list* out, int* room, int first_line, int repeat) {
  while (b->len > 0) {
    char c = b->data[b->len - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --b->len;
  }
  if (b->len == 0) {
    free(b->data);
    *b = batch_buf{};
    return true;
  }
  b->data[b->len] = '\0';
  if (!push_item(out, room, b->data, first_line, repeat)) return false;
  b->data = nullptr;
  b->len = b->cap = 0;
  return true;
}

}  // namespace

int zk_split_go(const char* text, zk_batch_list* out) {
  out->items = nullptr;
  out->count = 0;
  out->first_lines = nullptr;
  out->repeats = nullptr;
  out->bad_count_line = 0;
  if (!text) return 0;

  // The input is only read, never written, so it is scanned in place: no private copy.
  size_t total = strlen(text);
  int room = 0;  // the list array is made at the first batch
  batch_buf cur;
  lex_state st;

  const char* p = text;
  const char* end = text + total;
  int line = 1;        // of the text, counted at each LF as the server counts a batch's lines
  int first_line = 1;  // the line on which the batch being built begins
  for (;; ++line) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    size_t n = static_cast<size_t>(line_end - p);
    long count = 0;
    if (st.quiet() && is_separator(p, n, &count)) {
      if (count < 0) {
        zk_batch_list_free(out);
        out->bad_count_line = line;
        return -2;
      }
      if (!close_batch(&cur, out, &room, first_line, int(count))) return -1;
    } else {
      if (cur.len == 0) first_line = line;
      if (!cur.add_line(p, n)) return -1;
    }
    scan_line(p, n, &st);
    if (!lf) break;
    p = lf + 1;
  }
  return close_batch(&cur, out, &room, first_line, 0) ? 0 : -1;
}

void zk_batch_list_free(zk_batch_list* list) {
  if (!list || !list->items) return;
  for (int i = 0; i < list->count; ++i) zk_release(list->items[i]);  // a batch may be big
  free(list->items);
  free(list->first_lines);
  free(list->repeats);
  list->items = nullptr;
  list->count = 0;
  list->first_lines = nullptr;
  list->repeats = nullptr;
}
