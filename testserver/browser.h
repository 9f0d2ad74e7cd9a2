// The SQL Server Browser's side of its UDP protocol (MC-SQLR), on 127.0.0.1, for clients that
// find an instance's TCP port by its name: CLNT_UCAST_INST (0x04, the instance name, NUL)
// answered by SVR_RESP (0x05, a 16-bit little-endian length, then
// "ServerName;S;InstanceName;I;IsClustered;No;Version;V;tcp;PORT;;"), CLNT_UCAST_EX (0x03)
// and CLNT_BCAST_EX (0x02) by every instance. As the real service does, it stays silent for a
// name it does not know.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zts {

struct BrowserInstance {
  std::string name;  // matched without regard to letter case
  uint16_t tcp_port = 0;
};

class Browser {
 public:
  Browser(std::vector<BrowserInstance> instances, std::string server_name = "ZELKTEST",
          std::string version = "16.0.1000.6");
  ~Browser();  // stops and joins
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Binds 127.0.0.1:port over UDP (0: any free port) and starts answering; returns the port.
  // Throws std::runtime_error when it cannot bind.
  uint16_t Start(uint16_t port = 0);
  void Stop();
  int requests() const { return requests_.load(); }  // datagrams received

 private:
  void serve();
  std::string answer(const std::string& request) const;
  std::vector<BrowserInstance> instances_;
  std::string server_name_, version_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace zts
