// TLS the way SQL Server runs it under TDS 7.x: the handshake's records travel inside PRELOGIN
// packets, then TLS records go straight over the socket, carrying the TDS packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_server.h"
#include "wire.h"

namespace zts {

// An authority made when the server starts and the server's certificate it signed (naming
// localhost and 127.0.0.1, another host, or expired), with its key; shared read-only by every
// connection.
class TlsIdentity {
 public:
  explicit TlsIdentity(TlsCertificate kind);  // throws std::runtime_error
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  // What a client loads as its CA file.
  const std::string& authority_pem() const { return ca_pem_; }
  void* credentials() const { return cred_; }  // gnutls_certificate_credentials_t

 private:
  void* cred_ = nullptr;
  std::string ca_pem_;
};

// The server's end of one connection's TLS.
class TlsChannel : public SecureChannel {
 public:
  TlsChannel(int fd, const TlsIdentity& id);
  ~TlsChannel() override;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Runs the handshake with its records inside PRELOGIN packets (bounded in time); afterwards
  // the channel reads and writes TLS records on the socket itself.
  bool handshake(std::string* err);

  bool send_all(const void* p, size_t n) override;
  bool recv_all(uint8_t* b, size_t n) override;
  bool buffered() const override;

  // State shared with the transport callbacks.
  struct Transport {
    int fd;
    bool in_prelogin = true;
    std::vector<uint8_t> out;     // handshake bytes to send as one PRELOGIN message
    std::vector<uint8_t> in;      // payload of the last PRELOGIN packet read
    size_t in_pos = 0;
    bool flush();
  };

 private:
  void* session_ = nullptr;  // gnutls_session_t
  Transport t_;
};

}  // namespace zts
