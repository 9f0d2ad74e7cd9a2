// zk_split_go on the input as a text: batches are non-empty runs of the text's lines, in order,
// without trailing white space, and a text without any "go" is a single batch.
#include <cstring>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool has_go(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if ((s[i] == 'g' || s[i] == 'G') && (s[i + 1] == 'o' || s[i + 1] == 'O')) return true;
  }
  return false;
}

int check(const std::string& text, const zk_batch_list& list) {
  if (list.count < 0 || (list.count > 0 && !list.items)) return broken("list count and items");
  size_t total = 0;
  size_t from = 0;
  for (int i = 0; i < list.count; ++i) {
    const char* b = list.items[i];
    if (!b) return broken("null batch");
    size_t n = strlen(b);
    if (n == 0) return broken("empty batch");
    if (is_space(b[n - 1])) return broken("batch ends with white space");
    size_t at = text.find(b, from, n);
    if (at == std::string::npos) return broken("batch is not a run of the text after the one before");
    // The batch's text begins at the start of its first line (leading white space stays).
    if (!list.first_lines || list.first_lines[i] < 1) return broken("no first line");
    size_t line_start = 0;
    for (int line = 1; line < list.first_lines[i]; ++line) {
      line_start = text.find('\n', line_start);
      if (line_start == std::string::npos) return broken("first line beyond the text");
      ++line_start;
    }
    if (text.compare(line_start, n, b) != 0) return broken("batch does not begin on its first line");
    at = line_start;
    from = at + n;
    total += n;
  }
  if (total > text.size()) return broken("batches hold more bytes than the text");
  if (!has_go(text)) {
    size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    if (end == 0 ? list.count != 0
                 : list.count != 1 || text.compare(0, end, list.items[0]) != 0) {
      return broken("text without a separator is not one batch of itself");
    }
  }
  return 0;
}

}  // namespace

int zelk_fuzz_split_go(const uint8_t* data, size_t size) {
  const std::string text = as_text(data, size);
  zk_batch_list_guard g;
  const int rc = zk_split_go(text.c_str(), &g.list);
  if (rc == -2) {
    // A GO count out of range refuses the whole text, naming a line that holds a GO.
    if (g.list.count != 0 || g.list.items || !has_go(text) || g.list.bad_count_line < 1) {
      return broken("a refused count left a list or named no line");
    }
    return 0;
  }
  if (rc != 0) return broken("zk_split_go did not return 0");
  for (int i = 0; i < g.list.count; ++i) {
    if (!g.list.repeats || g.list.repeats[i] < 0 || g.list.repeats[i] > ZK_GO_MAX_COUNT) {
      return broken("repeat count out of range");
    }
  }
  if (int rc = check(text, g.list)) return rc;
  zk_batch_list_free(&g.list);
  if (g.list.items || g.list.count) return broken("the freed list is not empty");
  return 0;
}
