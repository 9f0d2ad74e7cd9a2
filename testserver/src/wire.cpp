/*
 * Moves raw bytes over a socket or secure channel and frames them as TDS packets. Reading takes
 * one header plus its payload; writing fills a packet buffer and sends it when more bytes arrive
 * than fit. A message is complete only after end_message, which sets the final flag.
 */
#include "wire.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zts {

bool send_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool recv_all(int fd, uint8_t* b, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool Link::send_all(const void* p, size_t n) {
  return secure_ ? secure_->send_all(p, n) : zts::send_all(fd_, p, n);
}

bool Link::recv_all(uint8_t* b, size_t n) {
  return secure_ ? secure_->recv_all(b, n) : zts::recv_all(fd_, b, n);
}

bool read_packet(int fd, uint8_t* type, uint8_t* status, std::vector<uint8_t>* payload) {
  Link link(fd);
  return read_packet(link, type, status, payload);
}

bool read_packet(Link& link, uint8_t* type, uint8_t* status, std::vector<uint8_t>* payload) {
  uint8_t h[kHeaderSize];
  if (!link.recv_all(h, kHeaderSize)) return false;
  // The big-endian length counts the header too: bytes 0x01 0x08 give 264, so 256 payload bytes
  // follow.
  size_t len = (size_t(h[2]) << 8) | h[3];
  if (len < kHeaderSize) return false;
  *type = h[0];
  *status = h[1];
  // Appends, so a caller can gather a multi-packet message in one vector.
  size_t old = payload->size();
  payload->resize(old + len - kHeaderSize);
  return link.recv_all(payload->data() + old, len - kHeaderSize);
}

PacketWriter::PacketWriter(Link& link, uint16_t spid, size_t packet_size)
    : link_(link), spid_(spid), size_(packet_size), pkt_(packet_size) {}

void PacketWriter::set_packet_size(size_t n) {
  size_ = n;
  if (pkt_.size() < n) pkt_.resize(n);
}

void PacketWriter::put(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    size_t room = size_ - len_;
    // A full packet waits until another byte needs room, which leaves the last one for end_message
    // to flag.
    if (room == 0) {
      send_packet(false);
      continue;
    }
    size_t k = n < room ? n : room;
    std::memcpy(pkt_.data() + len_, b, k);
    len_ += k;
    b += k;
    n -= k;
  }
}

bool PacketWriter::send_packet(bool last) {
  size_t len = len_;
  pkt_[0] = type_;
  pkt_[1] = last ? 0x01 : 0x00;
  pkt_[2] = uint8_t(len >> 8);
  pkt_[3] = uint8_t(len);
  pkt_[4] = uint8_t(spid_ >> 8);
  pkt_[5] = uint8_t(spid_);
  pkt_[6] = packet_id_++;
  pkt_[7] = 0;
  // After a failed send, later packets are dropped and ok_ stays false.
  if (ok_) ok_ = link_.send_all(pkt_.data(), len);
  len_ = kHeaderSize;
  return ok_;
}

bool PacketWriter::flush_partial() {
  if (len_ == kHeaderSize) return ok_;
  return send_packet(false);
}

bool PacketWriter::end_message() {
  bool r = send_packet(true);
  packet_id_ = 1;
  return r;
}

}  // namespace zts
