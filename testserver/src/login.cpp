/*
 * Handles the opening exchange of a connection on message bytes already read. The client's
 * ENCRYPTION byte is extracted first, encryption_answer combines it with the server's TLS setting,
 * and the result goes into the reply that prelogin_reply builds. The login message is then decoded
 * into a LoginRecord. No state is kept between calls. PRELOGIN numbers are big-endian, while
 * LOGIN7 numbers are little-endian.
 */
#include "login.h"

#include <cstring>

#include "charset.h"

namespace zts {

namespace {
enum : uint8_t { kOptVersion = 0, kOptEncryption = 1, kOptInstOpt = 2, kOptThreadId = 3,
                 kOptMars = 4, kOptTerminator = 0xFF };

// No bounds check here or in rd32: the caller must know the bytes exist.
uint16_t rd16(const std::vector<uint8_t>& m, size_t at) { return uint16_t(m[at] | (m[at + 1] << 8)); }
uint32_t rd32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) | (uint32_t(m[at + 1]) << 8) | (uint32_t(m[at + 2]) << 16) |
         (uint32_t(m[at + 3]) << 24);
}
}  // namespace

int prelogin_encryption(const std::vector<uint8_t>& m) {
  // Option headers (token, big-endian offset and length) up to the terminator.
  for (size_t i = 0; i < m.size() && m[i] != kOptTerminator; i += 5) {
    if (i + 5 > m.size()) return -1;
    const size_t off = (size_t(m[i + 1]) << 8) | m[i + 2];
    const size_t len = (size_t(m[i + 3]) << 8) | m[i + 4];
    // The offset counts from the start of the message, not from the end of the headers. An empty
    // option or an offset past the end counts as no answer.
    if (m[i] == kOptEncryption) return len >= 1 && off < m.size() ? m[off] : -1;
  }
  return -1;
}

uint8_t encryption_answer(Tls tls, int client) {
  const bool client_tls = client == kEncryptOff || client == kEncryptOn || client == kEncryptReq;
  switch (tls) {
    case Tls::kOff:
      return kEncryptNotSup;
    case Tls::kOffered:
      if (!client_tls) return kEncryptNotSup;
      // A client that sent "off" gets "off" back; "on" and "required" both get "on".
      return client == kEncryptOff ? kEncryptOff : kEncryptOn;
    case Tls::kRequired:
      return kEncryptReq;
  }
  return kEncryptNotSup;
}

Bytes prelogin_reply(uint8_t major, uint8_t minor, uint16_t build, uint8_t encryption) {
  struct Opt {
    uint8_t token;
    std::vector<uint8_t> data;
  };
  const Opt opts[] = {
      {kOptVersion, {major, minor, uint8_t(build >> 8), uint8_t(build), 0, 0}},
      {kOptEncryption, {encryption}},
      {kOptInstOpt, {0}},
      {kOptThreadId, {}},
      {kOptMars, {0}},
  };
  const size_t n = sizeof(opts) / sizeof(opts[0]);
  Bytes b;
  // Data starts after five 5-byte headers and the terminator, at 26. The version takes 6 bytes, so
  // encryption lands at 32.
  uint16_t offset = uint16_t(n * 5 + 1);
  for (const auto& o : opts) {
    b.u8(o.token);
    b.u16be(offset);
    b.u16be(uint16_t(o.data.size()));
    offset = uint16_t(offset + o.data.size());
  }
  b.u8(kOptTerminator);
  // The data must follow in header order, because the offsets above were summed in that order.
  for (const auto& o : opts) b.put(o.data.data(), o.data.size());
  return b;
}

bool parse_login7(const std::vector<uint8_t>& m, LoginRecord* out) {
  // 94 bytes is the fixed part, so the fixed-position reads below stay inside the message.
  if (m.size() < 94) return false;
  uint32_t total = rd32(m, 0);
  // A declared length beyond the buffer is cut to it; a shorter one still limits the text fields.
  if (total > m.size()) total = uint32_t(m.size());
  out->tds_version = rd32(m, 4);
  out->packet_size = rd32(m, 8);
  out->option_flags1 = m[24];
  out->option_flags2 = m[25];
  out->type_flags = m[26];
  out->option_flags3 = m[27];
  // (offset, length in characters) pairs, UTF-16LE text.
  auto text = [&](size_t at, bool password) -> std::string {
    size_t off = rd16(m, at), len = size_t(rd16(m, at + 2)) * 2;
    // A field reaching past the end reads as empty, and the login still parses.
    if (off + len > total) return std::string();
    std::vector<uint8_t> raw(m.begin() + long(off), m.begin() + long(off + len));
    if (password) {
      // Each byte was nibble-swapped then XORed with 0xA5.
      for (auto& c : raw) {
        // The XOR has to be undone before the swap, the reverse of the sender's order: B3 becomes
        // 16, then 61, the letter 'a'.
        c ^= 0xA5;
        c = uint8_t((c >> 4) | (c << 4));
      }
    }
    return utf16le_to_utf8(raw.data(), raw.size());
  };
  out->host_name = text(36, false);
  out->user = text(40, false);
  out->password = text(44, true);
  out->app_name = text(48, false);
  out->server_name = text(52, false);
  out->library = text(60, false);
  out->language = text(64, false);
  out->database = text(68, false);
  return true;
}

}  // namespace zts
