// Shared state of a running server and the per-connection entry point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_server.h"
#include "tls.h"

namespace re2 {
class RE2;
}

namespace zts {

struct CompiledResponder {
  Responder r;
  std::shared_ptr<const re2::RE2> re;  // null for an exact match
  bool uses_groups = false;            // a message text refers to $1..$9
};

// The session ids handed out: below 51 are the server's own, above 32767 none.
constexpr int kFirstSpid = 51;
constexpr int kLastSpid = 32767;

struct ServerState {
  Scenario scenario;  // its responders moved into `responders`
  std::string version_text;          // @@version
  uint8_t ver_major = 16, ver_minor = 0;
  uint16_t ver_build = 1000;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Matched by every session at once; a test adds to it only now and then.
  mutable std::shared_mutex responders_mu;
  std::vector<CompiledResponder> responders;
  std::vector<ConnectionRecord> journal;
  std::map<int, int> live;           // spid -> socket of a logged-in connection
  int next_spid = kFirstSpid;
  std::FILE* journal_file = nullptr;
  std::atomic<bool> stopping{false};
  std::unique_ptr<TlsIdentity> tls_identity;  // unless the scenario's tls is kOff

  // Journal updates (thread-safe); `conn` is the index into `journal`.
  size_t add_connection(const LoginRecord& login, bool accepted, bool encrypted, int spid, int fd);
  void add_batch(size_t conn, const std::string& text);
  void add_attention(size_t conn);
  // `open_transactions`: the connection's @@TRANCOUNT at its end (rolled back by the close).
  void mark_closed(size_t conn, int spid, int open_transactions);
  // Ends another connection's session; false when no live session has that spid.
  bool kill(int spid);
  // The first responder matching the whole batch text, copied.
  std::optional<Responder> find_responder(const std::string& batch) const;
  void write_journal_line(const std::string& line);
};

// Runs one accepted connection to its end; the caller closes the socket.
void run_connection(ServerState& st, int fd);

}  // namespace zts
