/*
 * Builds the tokens of a server's reply by appending them to a caller's Bytes buffer. Strings go
 * through put_bvarchar or put_usvarchar, which turn UTF-8 into UTF-16LE behind a length counted in
 * code units. Tokens with a 16-bit length are mostly built in a separate body first, because that
 * length stands before the content. The tds72 flag widens some fields, so one connection must pass
 * the same value throughout.
 */
#include "tokens.h"

#include "charset.h"

namespace zts {

void put_bvarchar(Bytes& b, const std::string& utf8) {
  std::string w = utf8_to_utf16le(utf8);
  // 510 bytes are 255 code units, the most that the length byte can count.
  if (w.size() > 510) w.resize(510);
  b.u8(uint8_t(w.size() / 2));
  b.put(w);
}

void put_usvarchar(Bytes& b, const std::string& utf8) {
  std::string w = utf8_to_utf16le(utf8);
  if (w.size() > 131070) w.resize(131070);
  b.u16(uint16_t(w.size() / 2));
  b.put(w);
}

void tok_loginack(Bytes& b, uint32_t tds_version, const std::string& prog, uint8_t major,
                  uint8_t minor, uint16_t build) {
  Bytes body;
  body.u8(1);  // interface: SQL_TSQL
  body.u32be(tds_version);
  put_bvarchar(body, prog);
  body.u8(major);
  body.u8(minor);
  body.u16be(build);
  b.u8(kTokLoginAck);
  b.u16(uint16_t(body.size()));
  b.put(body);
}

void tok_env_text(Bytes& b, EnvType type, const std::string& now, const std::string& before) {
  Bytes body;
  body.u8(type);
  put_bvarchar(body, now);
  put_bvarchar(body, before);
  b.u8(kTokEnvChange);
  b.u16(uint16_t(body.size()));
  b.put(body);
}

void tok_env_bytes(Bytes& b, EnvType type, const void* now, size_t now_len, const void* before,
                   size_t before_len) {
  // No body buffer is needed here: the length is the type byte, two length bytes and the two
  // values, so 5 new bytes and no old ones give 8.
  b.u8(kTokEnvChange);
  b.u16(uint16_t(3 + now_len + before_len));
  b.u8(type);
  b.u8(uint8_t(now_len));
  b.put(now, now_len);
  b.u8(uint8_t(before_len));
  b.put(before, before_len);
}

void tok_message(Bytes& b, bool error, int number, int state, int severity,
                 const std::string& text, const std::string& server, const std::string& proc,
                 int line, bool tds72) {
  Bytes body;
  body.u32(uint32_t(number));
  body.u8(uint8_t(state));
  body.u8(uint8_t(severity));
  // Keeps the token within its 16-bit length.
  put_usvarchar(body, text.size() > 8000 ? text.substr(0, 8000) : text);
  put_bvarchar(body, server);
  put_bvarchar(body, proc);
  if (tds72) body.u32(uint32_t(line));
  else body.u16(uint16_t(line));
  b.u8(error ? kTokError : kTokInfo);
  b.u16(uint16_t(body.size()));
  b.put(body);
}

void tok_done(Bytes& b, TokenType token, uint16_t status, uint16_t curcmd, uint64_t count,
              bool tds72) {
  b.u8(token);
  b.u16(status);
  b.u16(curcmd);
  if (tds72) b.u64(count);
  else b.u32(uint32_t(count));
}

void tok_return_status(Bytes& b, int32_t value) {
  b.u8(kTokReturnStatus);
  b.u32(uint32_t(value));
}

void tok_colmetadata(Bytes& b, const std::vector<ColType>& types,
                     const std::vector<std::string>& names, bool tds72) {
  b.u8(kTokColMetadata);
  b.u16(uint16_t(types.size()));
  // Indexes names by the position in types, so names needs at least as many entries.
  for (size_t i = 0; i < types.size(); ++i) encode_column(b, types[i], names[i], tds72);
}

}  // namespace zts
