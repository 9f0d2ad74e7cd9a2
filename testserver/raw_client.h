// A bare TDS 7.4 client over a socket, for wire-level tests and the stream benchmark:
// PRELOGIN, LOGIN7, SQL_BATCH and ATTENTION out; whole reply messages back as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zts {

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(uint16_t port);
  // PRELOGIN then LOGIN7; `reply` receives the login reply's token stream.
  bool Login(const std::string& user, const std::string& password, const std::string& database,
             std::vector<uint8_t>* reply, uint32_t packet_size = 4096);
  bool SendBatch(const std::string& utf8, uint32_t packet_size = 4096);
  bool SendAttention();
  // Reads one whole reply message (packets joined), false when the socket closed.
  bool ReadMessage(std::vector<uint8_t>* tokens, std::vector<size_t>* packet_sizes = nullptr);
  // Sends raw bytes as one packet of `type`.
  bool SendPacket(uint8_t type, const std::vector<uint8_t>& payload);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace zts
