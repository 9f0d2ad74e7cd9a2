/*
 * Asks a host over UDP which TCP port a named instance listens on. One request datagram goes out,
 * then replies are read until one names a usable port or a fixed deadline passes. Parsing is kept
 * apart from the socket work and takes any bytes, reporting 0 for what it cannot use, so the
 * waiting loop can ignore such a reply and go on.
 */
#include "browser_lookup.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelk {

namespace {

constexpr unsigned char kUnicastInstance = 0x04, kServerResponse = 0x05;
constexpr char kDefaultBrowserPort[] = "1434";

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

// The result has at least one element, and a trailing separator adds an empty one: "a;b;" gives
// "a", "b" and "".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

}  // namespace

int port_from_answer(const std::string& d, const std::string& instance) {
  if (d.size() < 3 || static_cast<unsigned char>(d[0]) != kServerResponse) return 0;
  // The length is little-endian: bytes 0x2C 0x01 mean 300. The casts matter because a signed char
  // of 0x80 or above would turn negative and spoil the sum.
  const size_t len = static_cast<unsigned char>(d[1]) | size_t(static_cast<unsigned char>(d[2])) << 8;
  // The size check above keeps this subtraction from wrapping. A cut-off datagram is rejected,
  // while bytes past the stated length are ignored.
  if (len > d.size() - 3) return 0;
  // "key;value;" pairs; ";;" ends one instance and the next may follow.
  for (const std::string& one : [&] {
         std::vector<std::string> parts;
         std::string text = d.substr(3, len);
         for (size_t at; (at = text.find(";;")) != std::string::npos; text.erase(0, at + 2))
           parts.push_back(text.substr(0, at));
         if (!text.empty()) parts.push_back(text);
         return parts;
       }()) {
    const auto f = split(one, ';');
    std::string name, port;
    // Names and values alternate, so the step is two; a last name without a value is skipped.
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
      if (strcasecmp(f[i].c_str(), "InstanceName") == 0) name = f[i + 1];
      if (strcasecmp(f[i].c_str(), "tcp") == 0) port = f[i + 1];
    }
    if (strcasecmp(name.c_str(), instance.c_str()) != 0 || port.empty() ||
        port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
      continue;
    // At most five digits get here, so atoi cannot overflow; 0 and values such as 70000 fall to
    // the range test.
    const int p = atoi(port.c_str());
    if (p >= 1 && p <= 65535) return p;
  }
  return 0;
}

int browser_port(const std::string& host, const std::string& instance, int timeout_ms,
                 std::string* error) {
  const char* env = getenv("ZELK_BROWSER_PORT");
  const std::string service = env && *env ? env : kDefaultBrowserPort;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "cannot find host " + host + " (" + gai_strerror(rc) + ")";
    return 0;
  }
  fd_guard s;
  s.fd = socket(found->ai_family, SOCK_DGRAM, 0);
  // For instance "AB" the request is four bytes: 0x04, 'A', 'B' and a closing zero.
  std::string request(1, char(kUnicastInstance));
  request += instance;
  request += '\0';
  // Connected, so that a port where nothing listens reads as an error at once.
  const bool sent = s.fd >= 0 && connect(s.fd, found->ai_addr, found->ai_addrlen) == 0 &&
                    send(s.fd, request.data(), request.size(), 0) == ssize_t(request.size());
  // Freed only after connect has used the address, and before the check so that both outcomes
  // release it.
  freeaddrinfo(found);
  if (!sent) {
    *error = std::string("cannot ask the SQL Server Browser on ") + host + ": " + strerror(errno);
    return 0;
  }
  // The deadline is set once, so replies that do not match cannot prolong the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    pollfd p{s.fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the test on the remaining time first.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // a refused port (ICMP) reads as an error: nothing answers there
    if (int port = port_from_answer(std::string(buf, size_t(n)), instance)) return port;
  }
  *error = "the SQL Server Browser on " + host + " (UDP " + service +
           ") did not name a TCP port for instance " + instance + " within " +
           std::to_string((timeout_ms + 999) / 1000) + " s";
  return 0;
}

}  // namespace zelk
