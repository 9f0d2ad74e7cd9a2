/*
 * Answers instance lookups over UDP on loopback from a background thread. Start binds the socket
 * and launches serve, which polls, counts each datagram, has answer build the reply and sends it
 * to the asker. The instance list and the texts are set in the constructor and not changed
 * afterwards, so the thread reads them without a lock; only the stop flag and the counter are
 * atomic.
 */
#include "browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zts {

namespace {

constexpr unsigned char kBroadcastEx = 0x02, kUnicastEx = 0x03, kUnicastInstance = 0x04,
                        kServerResponse = 0x05;

}  // namespace

Browser::Browser(std::vector<BrowserInstance> instances, std::string server_name,
                 std::string version)
    : instances_(std::move(instances)), server_name_(std::move(server_name)),
      version_(std::move(version)) {}

Browser::~Browser() { Stop(); }

uint16_t Browser::Start(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("browser: socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("browser: cannot bind UDP 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system chooses the port, so the real number is read back from the socket.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  thread_ = std::thread([this] { serve(); });
  return ntohs(a.sin_port);
}

void Browser::Stop() {
  stop_ = true;
  // The thread is joined before the socket is closed, since it may still be using it. A second
  // call, as from the destructor, finds nothing left to do.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// An empty result means that no reply is sent.
std::string Browser::answer(const std::string& request) const {
  if (request.empty()) return "";
  const unsigned char kind = static_cast<unsigned char>(request[0]);
  std::string text;
  auto describe = [&](const BrowserInstance& i) {
    text += "ServerName;" + server_name_ + ";InstanceName;" + i.name +
            ";IsClustered;No;Version;" + version_ + ";tcp;" + std::to_string(i.tcp_port) + ";;";
  };
  if (kind == kUnicastInstance) {
    // The name ends at its NUL (or at the end of a datagram that lacks one).
    std::string name = request.substr(1);
    if (size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    for (const auto& i : instances_)
      if (strcasecmp(i.name.c_str(), name.c_str()) == 0) describe(i);
  } else if (kind == kUnicastEx || kind == kBroadcastEx) {
    for (const auto& i : instances_) describe(i);
  }
  if (text.empty()) return "";
  std::string out(1, char(kServerResponse));
  // The length goes low byte first: 300 bytes (0x012C) become 2C 01.
  out += char(text.size() & 0xFF);
  out += char((text.size() >> 8) & 0xFF);
  return out + text;
}

void Browser::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag when no datagram arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ++requests_;
    const std::string reply = answer(std::string(buf, size_t(n)));
    if (!reply.empty())
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace zts
