/*
 * Speaks the client side of the protocol over a loopback socket, building the packets by hand.
 * Connect comes first, then Login, which sends PRELOGIN and LOGIN7 and waits for a reply to each.
 * After that SendBatch or SendAttention sends a request, and ReadMessage collects the answer. They
 * share fd_, which is -1 while no socket is held. Failures are reported as false and leave the
 * socket open until Close, the next Connect or destruction.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "charset.h"
#include "wire.h"

namespace zts {

RawClient::~RawClient() { Close(); }

// Resetting fd_ makes repeated calls harmless, which Connect and the destructor rely on.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Connect(uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // no test waits forever on a silent server
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Sends the payload as a single packet marked as the end of its message. The length field is 16
// bits, big-endian, and includes the header, so both together must stay below 65536 bytes.
bool RawClient::SendPacket(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(kHeaderSize);
  p.insert(p.end(), payload.begin(), payload.end());
  p[0] = type;
  p[1] = 0x01;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[6] = 1;
  return send_all(fd_, p.data(), p.size());
}

// Joins packet payloads until one has the end-of-message bit. tokens is emptied first, but
// packet_sizes is appended to, so sizes from earlier calls remain. The sizes include the header.
bool RawClient::ReadMessage(std::vector<uint8_t>* tokens, std::vector<size_t>* packet_sizes) {
  tokens->clear();
  for (;;) {
    uint8_t type, status;
    size_t before = tokens->size();
    if (!read_packet(fd_, &type, &status, tokens)) return false;
    if (packet_sizes) packet_sizes->push_back(tokens->size() - before + kHeaderSize);
    if (status & 0x01) return true;
  }
}

bool RawClient::Login(const std::string& user, const std::string& password,
                      const std::string& database, std::vector<uint8_t>* reply,
                      uint32_t packet_size) {
  // PRELOGIN: version and "encryption not supported".
  std::vector<uint8_t> pre = {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xFF,
                              1, 0, 0, 0, 0, 0, 2};
  // The two option headers and the terminator take 11 bytes, hence version data at 11 and
  // encryption at 17. This reply is overwritten by the login's.
  if (!SendPacket(kPktPrelogin, pre) || !ReadMessage(reply)) return false;

  // The order is that of the offset table written below; unused fields stay empty but keep their
  // slots.
  std::string fields[9] = {utf8_to_utf16le("raw-host"), utf8_to_utf16le(user),
                           utf8_to_utf16le(password), utf8_to_utf16le("raw-client"),
                           utf8_to_utf16le("127.0.0.1"), std::string(),
                           utf8_to_utf16le("zts-raw"), std::string(),
                           utf8_to_utf16le(database)};
  // Swaps nibbles, then XORs, which parse_login7 undoes in reverse. 'a' is 61 00 in UTF-16LE and
  // becomes B3 A5.
  for (auto& c : fields[2]) {
    auto b = uint8_t(c);
    c = char(uint8_t((b >> 4) | (b << 4)) ^ 0xA5);
  }
  Bytes b;
  b.u32(0);  // length, patched below
  b.u32(0x74000004);
  b.u32(packet_size);
  b.u32(7);  // client program version
  b.u32(uint32_t(::getpid()));
  b.u32(0);
  b.u8(0xE0);  // option flags 1: USE_DB, INIT_DB_FATAL, SET_LANG
  b.u8(0x03);  // option flags 2: INIT_LANG_FATAL, ODBC
  b.u8(0);
  b.u8(0);
  b.u32(0);
  b.u32(0x0409);
  // Text starts after 36 fixed bytes, nine 4-byte pairs, 6 id bytes, three more pairs and a final
  // 4 bytes: 94 in total. The 16-byte host name puts the user at 110.
  uint16_t off = 94;
  for (int i = 0; i < 9; ++i) {
    b.u16(off);
    b.u16(uint16_t(fields[i].size() / 2));
    off = uint16_t(off + fields[i].size());
  }
  for (int i = 0; i < 6; ++i) b.u8(0);  // client id
  for (int i = 0; i < 3; ++i) {         // SSPI, attach file, change password
    b.u16(off);
    b.u16(0);
  }
  b.u32(0);
  for (const auto& f : fields) b.put(f);
  std::vector<uint8_t> login(b.data(), b.data() + b.size());
  uint32_t len = uint32_t(login.size());
  // The total is known only once the text is appended.
  std::memcpy(login.data(), &len, 4);
  // True means a complete reply arrived, not that the login was accepted; the caller must look
  // into the tokens.
  return SendPacket(kPktLogin7, login) && ReadMessage(reply);
}

bool RawClient::SendBatch(const std::string& utf8, uint32_t packet_size) {
  Bytes b;
  // ALL_HEADERS with the transaction descriptor header.
  b.u32(22);
  // This header is 4 + 2 + 8 + 4 = 18 bytes; the total of 22 adds its own 4.
  b.u32(18);
  b.u16(2);
  b.u64(0);
  b.u32(1);
  b.put(utf8_to_utf16le(utf8));
  // packet_size must exceed kHeaderSize, as chunk is the loop step and a divisor. With a chunk of
  // 504, 1200 bytes go out as 504, 504 and 192.
  const size_t chunk = packet_size - kHeaderSize;
  for (size_t at = 0; at < b.size() || at == 0; at += chunk) {
    size_t n = std::min(chunk, b.size() - at);
    std::vector<uint8_t> p(kHeaderSize + n);
    p[0] = kPktSqlBatch;
    // Only the last packet carries the end-of-message bit.
    p[1] = at + n >= b.size() ? 0x01 : 0x00;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    // Numbers start at 1 and wrap to 0 after 255.
    p[6] = uint8_t(at / chunk + 1);
    std::memcpy(p.data() + kHeaderSize, b.data() + at, n);
    if (!send_all(fd_, p.data(), p.size())) return false;
  }
  return true;
}

bool RawClient::SendAttention() { return SendPacket(kPktAttention, {}); }

}  // namespace zts
