// The bounded text builder: input bytes 0-1 choose the capacity (1..520), byte 2 how the text is
// cut into pieces, the rest is the text. Whatever the pieces, the result fits its capacity, is a
// prefix of the text and, for valid UTF-8, is the longest prefix that ends between characters.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

constexpr size_t kGuard = 8;  // bytes past the capacity that must stay untouched
constexpr char kFill = '\x5A';

struct buffer {
  std::vector<char> bytes;
  size_t cap;
  explicit buffer(size_t c) : bytes(c + kGuard, kFill), cap(c) {}
  char* data() { return bytes.data(); }
};

int check(buffer& b, const std::string& text, const std::string& what) {
  for (size_t i = b.cap; i < b.bytes.size(); ++i) {
    if (b.bytes[i] != kFill) return broken((what + ": wrote past the capacity").c_str());
  }
  const char* nul = static_cast<const char*>(memchr(b.data(), '\0', b.cap));
  if (!nul) return broken((what + ": no NUL within the capacity").c_str());
  size_t len = static_cast<size_t>(nul - b.data());
  if (text.compare(0, len, b.data(), len) != 0) {
    return broken((what + ": not a prefix of the text").c_str());
  }
  if (!utf8_valid(text)) return 0;
  if (!utf8_valid(std::string(b.data(), len))) {
    return broken((what + ": a cut split a character").c_str());
  }
  if (len != utf8_cut(text, b.cap - 1)) {
    return broken((what + ": not the longest prefix that ends between characters").c_str());
  }
  return 0;
}

// Appends the text in pieces of 0 to 7 bytes, some through zk_text_append, some formatted;
// the pieces fall anywhere, also inside a character.
int build_in_pieces(buffer& b, const std::string& text, uint8_t seed) {
  zk_text t;
  zk_text_init(&t, b.data(), b.cap);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t at = 0; at < text.size();) {
    state = state * 1103515245u + 12345u;
    size_t n = std::min<size_t>((state >> 16) % 8, text.size() - at);
    if ((state >> 24) & 1) {
      zk_text_printf(&t, "%.*s", static_cast<int>(n), text.data() + at);
    } else {
      zk_text_append(&t, text.data() + at, n);
    }
    at += n;
  }
  if (t.len != strlen(b.data())) return broken("pieces: len is not the text's length");
  if (t.cut != (text.size() > b.cap - 1)) return broken("pieces: cut flag");
  return check(b, text, "pieces");
}

}  // namespace

int zelk_fuzz_text(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t cap = 1 + ((static_cast<size_t>(data[0]) << 8) | data[1]) % 520;
  const std::string text = as_text(data + 3, size - 3);

  buffer copied(cap);
  zk_copy_text(copied.data(), cap, text.c_str());
  if (int rc = check(copied, text, "zk_copy_text")) return rc;

  buffer formatted(cap);
  zk_format_text(formatted.data(), cap, "%s", text.c_str());
  if (int rc = check(formatted, text, "zk_format_text")) return rc;

  buffer pieces(cap);
  if (int rc = build_in_pieces(pieces, text, data[2])) return rc;

  // No capacity: nothing is written.
  buffer none(0);
  zk_text t;
  zk_text_init(&t, none.data(), 0);
  zk_text_append(&t, text.data(), text.size());
  zk_text_puts(&t, text.c_str());
  if (t.len != 0 || none.bytes[0] != kFill) return broken("capacity 0 written to");
  return 0;
}
