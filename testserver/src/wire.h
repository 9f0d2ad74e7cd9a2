// Byte buffers, little/big-endian writers and TDS packet framing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zts {

// TDS packet types this server reads and writes.
enum PacketType : uint8_t {
  kPktSqlBatch = 0x01,
  kPktRpc = 0x03,
  kPktReply = 0x04,
  kPktAttention = 0x06,
  kPktLogin7 = 0x10,
  kPktPrelogin = 0x12,
};

constexpr size_t kHeaderSize = 8;

// What carries a connection's bytes once TLS is set up over its socket.
class SecureChannel {
 public:
  virtual ~SecureChannel() = default;
  virtual bool send_all(const void* p, size_t n) = 0;
  virtual bool recv_all(uint8_t* b, size_t n) = 0;
  // Decrypted bytes already read from the socket (a poll on the socket cannot see them).
  virtual bool buffered() const = 0;
};

// The byte stream of one connection: its socket, or the secure channel over it.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  void set_secure(SecureChannel* c) { secure_ = c; }
  bool secure() const { return secure_ != nullptr; }
  bool send_all(const void* p, size_t n);
  bool recv_all(uint8_t* b, size_t n);
  bool buffered() const { return secure_ && secure_->buffered(); }

 private:
  int fd_;
  SecureChannel* secure_ = nullptr;
};

// A growable byte buffer with the little-endian writers the token stream needs.
class Bytes {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void u16be(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
  void u32be(uint32_t v) { u16be(uint16_t(v >> 16)); u16be(uint16_t(v)); }
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const Bytes& b) { put(b.data(), b.size()); }
  // Patches a little-endian u16 written earlier at `at`.
  void patch_u16(size_t at, uint16_t v) { std::memcpy(&buf_[at], &v, 2); }
  size_t size() const { return buf_.size(); }
  const uint8_t* data() const { return buf_.data(); }
  void clear() { buf_.clear(); }
  std::vector<uint8_t>& vec() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// Writes one reply message to a socket as packets of at most `packet_size` bytes.
// Tokens are encoded straight into the current packet; a full packet goes out at once.
class PacketWriter {
 public:
  PacketWriter(Link& link, uint16_t spid, size_t packet_size);
  // Packets of another type (PRELOGIN during the TLS handshake).
  void set_type(uint8_t type) { type_ = type; }
  void set_spid(uint16_t spid) { spid_ = spid; }
  void set_packet_size(size_t n);
  size_t packet_size() const { return size_; }

  void put(const void* p, size_t n);
  void put(const Bytes& b) { put(b.data(), b.size()); }
  // Fast path for small pieces that fit the current packet.
  void put_small(const void* p, size_t n) {
    if (len_ + n <= size_) {
      std::memcpy(pkt_.data() + len_, p, n);
      len_ += n;
    } else {
      put(p, n);
    }
  }
  // Sends what is buffered as a packet without the end-of-message flag (before a pause).
  bool flush_partial();
  // Sends the last packet of the message (end-of-message flag set).
  bool end_message();
  // False once a send failed (the peer went away).
  bool ok() const { return ok_; }

 private:
  bool send_packet(bool last);
  Link& link_;
  uint8_t type_ = kPktReply;
  uint16_t spid_;
  size_t size_;
  uint8_t packet_id_ = 1;
  bool ok_ = true;
  std::vector<uint8_t> pkt_;
  size_t len_ = kHeaderSize;
};

// Reads one packet: false when the socket closed or the header is invalid.
bool read_packet(Link& link, uint8_t* type, uint8_t* status, std::vector<uint8_t>* payload);
bool read_packet(int fd, uint8_t* type, uint8_t* status, std::vector<uint8_t>* payload);
// Sends or receives all bytes on a plain socket; false on failure.
bool send_all(int fd, const void* p, size_t n);
bool recv_all(int fd, uint8_t* b, size_t n);

}  // namespace zts
