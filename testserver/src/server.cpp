/*
 * Runs a TCP server on the loopback address that answers batches from a list of responders and
 * keeps a journal of what its clients did. Start binds the socket and launches an acceptor thread,
 * which gives each accepted socket a detached thread of its own in run_connection. Those threads
 * share one ServerState: its mu guards the journal, the journal file and the table of live
 * sessions, while responders_mu guards the responders. A separate mutex in Impl guards the open
 * sockets and the count of running threads, which Stop uses to wake the threads and wait for their
 * end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yyjson.h>

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal.h"

namespace zts {

// ---- journal ----------------------------------------------------------------------------

namespace {

// Takes over the document and frees it, so callers must not touch it afterwards. Should writing
// fail, the line is "{}", which keeps the journal one JSON object per line. The text comes from
// yyjson's default allocator, hence plain free.
std::string json_line(yyjson_mut_doc* doc) {
  size_t len = 0;
  char* text = yyjson_mut_write(doc, 0, &len);
  std::string out = text ? std::string(text, len) : std::string("{}");
  free(text);
  yyjson_mut_doc_free(doc);
  return out;
}

// The caller owns the document until it passes it to json_line. The name is stored by pointer and
// not copied, so it has to outlive the document; the callers pass literals.
yyjson_mut_doc* event(const char* name, int spid, yyjson_mut_val** root) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, *root);
  yyjson_mut_obj_add_str(doc, *root, "event", name);
  yyjson_mut_obj_add_int(doc, *root, "spid", spid);
  return doc;
}

}  // namespace

// Callers hold mu, which keeps lines from different sessions from mixing. Flushing after each line
// lets a reader follow the file while the server runs.
void ServerState::write_journal_line(const std::string& line) {
  if (!journal_file) return;
  std::fwrite(line.data(), 1, line.size(), journal_file);
  std::fputc('\n', journal_file);
  std::fflush(journal_file);
}

// Returns the record's index, which the session passes back to add_batch, add_attention and
// mark_closed. It stays good because records are only appended here; a pointer would not, as the
// vector may move when it grows.
size_t ServerState::add_connection(const LoginRecord& l, bool accepted, bool encrypted, int spid,
                                   int fd) {
  std::lock_guard<std::mutex> g(mu);
  ConnectionRecord c;
  c.spid = spid;
  c.login = l;
  c.login_accepted = accepted;
  c.encrypted = encrypted;
  journal.push_back(c);
  // A refused login is journaled but does not enter live, so kill cannot find it.
  if (accepted) live[spid] = fd;
  if (journal_file) {
    yyjson_mut_val* o;
    yyjson_mut_doc* d = event("login", spid, &o);
    yyjson_mut_obj_add_bool(d, o, "accepted", accepted);
    yyjson_mut_obj_add_strcpy(d, o, "user", l.user.c_str());
    // The file outlives the test: it tells that a password came, never what it was.
    yyjson_mut_obj_add_bool(d, o, "password_sent", !l.password.empty());
    yyjson_mut_obj_add_strcpy(d, o, "app_name", l.app_name.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "host_name", l.host_name.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "database", l.database.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "language", l.language.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "server_name", l.server_name.c_str());
    yyjson_mut_obj_add_strcpy(d, o, "library", l.library.c_str());
    yyjson_mut_obj_add_uint(d, o, "tds_version", l.tds_version);
    yyjson_mut_obj_add_uint(d, o, "packet_size", l.packet_size);
    yyjson_mut_obj_add_int(d, o, "prelogin_encryption", l.prelogin_encryption);
    yyjson_mut_obj_add_bool(d, o, "encrypted", encrypted);
    write_journal_line(json_line(d));
  }
  return journal.size() - 1;
}

void ServerState::add_batch(size_t conn, const std::string& text) {
  std::lock_guard<std::mutex> g(mu);
  journal[conn].batches.push_back(text);
  if (journal_file) {
    yyjson_mut_val* o;
    yyjson_mut_doc* d = event("batch", journal[conn].spid, &o);
    // Passed with its length, so a batch with a zero byte inside is written whole.
    yyjson_mut_obj_add_strncpy(d, o, "text", text.data(), text.size());
    write_journal_line(json_line(d));
  }
}

void ServerState::add_attention(size_t conn) {
  std::lock_guard<std::mutex> g(mu);
  journal[conn].attentions++;
  if (journal_file) {
    yyjson_mut_val* o;
    write_journal_line(json_line(event("attention", journal[conn].spid, &o)));
  }
}

void ServerState::mark_closed(size_t conn, int spid, int open_transactions) {
  {
    std::lock_guard<std::mutex> g(mu);
    journal[conn].closed = true;
    journal[conn].open_transactions_at_close = open_transactions;
    // This happens before connection_done closes the socket, so kill cannot shut down a descriptor
    // number that the system has since given to another connection.
    live.erase(spid);
    if (journal_file) {
      yyjson_mut_val* o;
      yyjson_mut_doc* d = event("close", spid, &o);
      if (open_transactions > 0) {
        yyjson_mut_obj_add_int(d, o, "open_transactions", open_transactions);
        yyjson_mut_obj_add_bool(d, o, "rolled_back", true);
      }
      write_journal_line(json_line(d));
    }
  }
  // Notified after mu is released, so a waiter in WaitForClosed does not wake only to block on it.
  cv.notify_all();
}

// Only shuts the socket down: the session's own thread then sees its reads end and cleans up by
// itself. A second call for the same id returns false, because the entry is gone.
bool ServerState::kill(int spid) {
  std::lock_guard<std::mutex> g(mu);
  auto it = live.find(spid);
  if (it == live.end()) return false;
  ::shutdown(it->second, SHUT_RDWR);
  live.erase(it);
  return true;
}

// The first match in list order wins. The responder is returned as a copy, so message texts can be
// filled in without changing the shared one, and the lock is gone before the reply is sent. The
// shared lock lets many sessions search at once.
std::optional<Responder> ServerState::find_responder(const std::string& batch) const {
  std::shared_lock<std::shared_mutex> g(responders_mu);
  for (const auto& c : responders) {
    // Without a pattern the batch must equal the text byte for byte; icase has no effect on this
    // path.
    if (!c.re) {
      if (c.r.match == batch) return c.r;
      continue;
    }
    // Groups only when a text uses them: a match alone stays on RE2's fastest path.
    std::vector<re2::StringPiece> m(c.uses_groups ? size_t(c.re->NumberOfCapturingGroups()) + 1 : 0);
    // The pattern has to cover the whole batch: "SELECT 1" does not match "SELECT 1;". After a
    // match m[0] holds the whole text and m[g] group g.
    if (!c.re->Match(batch, 0, batch.size(), RE2::ANCHOR_BOTH, m.data(), int(m.size()))) continue;
    Responder r = c.r;
    for (auto& it : r.items) {
      if (it.kind != Item::Kind::kMessage) continue;
      std::string out;
      const std::string& t = it.message.text;
      for (size_t i = 0; i < t.size(); ++i) {
        // With pattern "DROP (.*)" and batch "DROP x", the text "no $1" becomes "no x". One digit
        // is read, so "$10" is group 1 followed by "0", and "$0" or a last "$" is copied as it
        // stands.
        if (t[i] == '$' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
          size_t g = size_t(t[++i] - '0');
          // A number beyond the pattern's groups, or a group that took no part in the match, puts
          // in nothing.
          if (g < m.size() && m[g].data()) out.append(m[g].data(), m[g].size());
          continue;
        }
        out += t[i];
      }
      it.message.text = out;
    }
    return r;
  }
  return std::nullopt;
}

// ---- items ------------------------------------------------------------------------------

Item Item::Result(ResultSet rs) {
  Item i;
  i.kind = Kind::kResult;
  i.result = std::move(rs);
  return i;
}
Item Item::RowCount(int64_t n) {
  Item i;
  i.kind = Kind::kRowCount;
  i.row_count = n;
  return i;
}
Item Item::Print(std::string text, int line) {
  Item i;
  i.kind = Kind::kMessage;
  i.message.kind = MessageKind::kPrint;
  i.message.text = std::move(text);
  i.message.line = line;
  return i;
}
Item Item::Info(int number, std::string text, int line) {
  Item i;
  i.kind = Kind::kMessage;
  i.message.kind = MessageKind::kInfo;
  i.message.number = number;
  i.message.severity = 10;
  i.message.text = std::move(text);
  i.message.line = line;
  return i;
}
Item Item::Error(int number, int severity, int state, std::string text, int line) {
  Item i;
  i.kind = Kind::kMessage;
  i.message.kind = MessageKind::kError;
  i.message.number = number;
  i.message.severity = severity;
  i.message.state = state;
  i.message.text = std::move(text);
  i.message.line = line;
  return i;
}
Item Item::Delay(std::chrono::milliseconds ms) {
  Item i;
  i.kind = Kind::kDelay;
  i.delay = ms;
  return i;
}
// Shares its kind with Drop. Session tells the two apart by drop_after_rows, where a negative
// value means cutting at once, and by whether the result has columns.
Item Item::DropAfterRows(ResultSet rs, int64_t rows) {
  Item i;
  i.kind = Kind::kDrop;
  i.result = std::move(rs);
  i.drop_after_rows = rows;
  return i;
}
Item Item::Drop() {
  Item i;
  i.kind = Kind::kDrop;
  return i;
}
Item Item::Deaf() {
  Item i;
  i.kind = Kind::kDeaf;
  return i;
}

Item Item::Hang() {
  Item i;
  i.kind = Kind::kHang;
  return i;
}
// row_count holds the rows to report when the session's options let the statement go through;
// otherwise the session sends an error and the count is not used.
Item Item::StringTooLong(int64_t rows) {
  Item i;
  i.kind = Kind::kStringTooLong;
  i.row_count = rows;
  return i;
}
Item Item::Overflow(int64_t rows) {
  Item i;
  i.kind = Kind::kOverflow;
  i.row_count = rows;
  return i;
}
Item Item::ReturnStatus(int status) {
  Item i;
  i.kind = Kind::kReturnStatus;
  i.return_status = status;
  return i;
}

// ---- server -----------------------------------------------------------------------------

namespace {

// Must accept the same references as the substitution in find_responder. If it missed one, no
// groups would be captured and the reference would turn into nothing.
bool refers_to_groups(const Responder& r) {
  for (const auto& it : r.items) {
    const std::string& t = it.message.text;
    // Written as i + 1 < size because size - 1 would wrap round on an empty text.
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i] == '$' && t[i + 1] >= '1' && t[i + 1] <= '9') return true;
    }
  }
  return false;
}

// A responder's pattern, compiled once for the process: tests start many servers from one
// scenario, and compiling its patterns again was most of each start. A compiled RE2 is
// matched from any number of threads at once.
std::shared_ptr<const RE2> compiled_pattern(const std::string& text, bool icase) {
  using Key = std::pair<std::string, bool>;
  static std::mutex mu;
  // Never destroyed: a server's threads may still match while the process exits.
  static auto* cache = new std::map<Key, std::shared_ptr<const RE2>>();
  constexpr size_t kMaxPatterns = 4096;  // a bound for runs that add patterns without end
  // Held during compilation too, so two servers asking for the same pattern compile it once. The
  // flag is part of the key, as it changes the compiled form.
  std::lock_guard<std::mutex> g(mu);
  const auto found = cache->find(Key{text, icase});
  if (found != cache->end()) return found->second;
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!icase);
  auto re = std::make_shared<const RE2>(text, o);
  // Thrown before the insert, so a bad pattern never enters the cache.
  if (!re->ok()) throw std::runtime_error("bad responder regex '" + text + "': " + re->error());
  // Responders hold shared pointers, so patterns in use outlive the clearing; only the chance of
  // reuse is lost.
  if (cache->size() >= kMaxPatterns) cache->clear();
  cache->emplace(Key{text, icase}, re);
  return re;
}

// The pattern and the group check read r, so they come before it is moved away. Without regex,
// c.re stays null, which marks an exact match.
CompiledResponder compile(Responder r) {
  CompiledResponder c;
  if (r.regex) {
    c.re = compiled_pattern(r.match, r.icase);
    c.uses_groups = refers_to_groups(r);
  }
  c.r = std::move(r);
  return c;
}

}  // namespace

struct Server::Impl {
  ServerState st;
  int listen_fd = -1;
  // A pipe that ends the acceptor's endless poll: Stop writes to wake[1], accept_loop polls
  // wake[0].
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;          // connection threads still running
  std::vector<int> conns;  // their sockets, to wake them on Stop
  bool started = false;

  void accept_loop();
  bool spawn_connection(int fd);
  void connection_done(int fd);
};

// 2 MiB.
constexpr size_t kSessionStack = 2u << 20;

// The caller must have counted the connection and listed its socket already, as the new thread may
// end before this returns. False means no thread was started and the socket is still the caller's.
bool Server::Impl::spawn_connection(int fd) {
  struct Arg {
    Impl* im;
    int fd;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; Stop waits for the active count to reach zero instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // glibc keeps 40 MiB of ended threads' stacks for reuse: default 8 MiB stacks overflow that
  // with a handful of sessions at once, and each new one then maps and unmaps its stack, which
  // stops every core the process runs on. A session needs far less.
  pthread_attr_setstacksize(&attr, kSessionStack);
  // On the heap because this function may return before the thread reads it. The thread deletes
  // it, or the failure branch below does when no thread ran.
  auto* arg = new Arg{this, fd};
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        const Arg a = *static_cast<Arg*>(p);
        delete static_cast<Arg*>(p);
        run_connection(a.im->st, a.fd);
        // Has to be the thread's last use of a.im: once the count is down, Stop may return and the
        // Impl may be destroyed.
        a.im->connection_done(a.fd);
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc == 0;
}

void Server::Impl::connection_done(int fd) {
  std::lock_guard<std::mutex> g(mu);
  // Closed under the lock, so Stop never shuts down a reused descriptor.
  std::erase(conns, fd);
  ::close(fd);
  --active;
  // Notified with mu still held, so Stop cannot return and let the condition variable be destroyed
  // in the middle of the call.
  cv.notify_all();
}

void Server::Impl::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) || st.stopping) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may be gone between poll and accept; the loop just goes on to the next one.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      // Counted before the thread starts. Otherwise a short connection could run connection_done
      // first, and its socket number would be added to conns after it was closed.
      std::lock_guard<std::mutex> g(mu);
      ++active;
      conns.push_back(fd);
    }
    // Undoes the count by hand. No notify is needed, since Stop joins this thread before it waits
    // on the count.
    if (!spawn_connection(fd)) {
      std::lock_guard<std::mutex> g(mu);
      std::erase(conns, fd);
      ::close(fd);
      --active;
    }
  }
}

Server::Server(Scenario scenario) : impl_(std::make_unique<Impl>()) {
  ServerState& st = impl_->st;
  st.scenario = std::move(scenario);
  st.version_text = st.scenario.version;
  // Finds the version anywhere in the text: "16.0.1000.6" gives 16, 0 and 1000. Without a match
  // the numbers keep their initial values.
  static const RE2 kVer(R"((\d{1,3})\.(\d{1,3})\.(\d{1,5}))");
  int major = 0, minor = 0, build = 0;
  if (RE2::PartialMatch(st.scenario.version, kVer, &major, &minor, &build)) {
    st.ver_major = uint8_t(major);
    st.ver_minor = uint8_t(minor);
    st.ver_build = uint16_t(build);
  }
  // The responders move into their compiled form: the scenario keeps none of its own.
  st.responders.reserve(st.scenario.responders.size());
  // A bad pattern throws from here, so it shows when the server is made and not when a batch
  // arrives.
  for (auto& r : st.scenario.responders) st.responders.push_back(compile(std::move(r)));
  st.scenario.responders.clear();
  if (st.scenario.tls != Tls::kOff) st.tls_identity = std::make_unique<TlsIdentity>(st.scenario.tls_certificate);
}

Server::~Server() {
  // Session threads write to the journal file until they end, so they must be stopped before it is
  // closed.
  Stop();
  if (impl_->st.journal_file) std::fclose(impl_->st.journal_file);
}

// Port 0 lets the system choose one; the chosen port is returned. A call on a running server
// changes nothing and returns its current port.
uint16_t Server::Start(uint16_t port) {
  Impl& im = *impl_;
  if (im.started) return im.port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Read before the close, which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("pipe failed");
  }
  im.listen_fd = fd;
  im.port = ntohs(a.sin_port);
  im.st.stopping = false;
  im.started = true;
  // The thread reads the descriptors and the stopping flag, so it starts after they are set.
  im.acceptor = std::thread([&im] { im.accept_loop(); });
  return im.port;
}

// The order matters: the acceptor is joined first, so no connection can be added after the sockets
// are shut down and no descriptor is closed while it is still polled. After a Stop, Start may be
// called again.
void Server::Stop() {
  Impl& im = *impl_;
  if (!im.started) return;
  im.st.stopping = true;
  char c = 1;
  (void)!::write(im.wake[1], &c, 1);
  im.acceptor.join();
  ::close(im.listen_fd);
  ::close(im.wake[0]);
  ::close(im.wake[1]);
  std::unique_lock<std::mutex> g(im.mu);
  // Wake every connection thread: its socket reads and writes end.
  for (int fd : im.conns) ::shutdown(fd, SHUT_RDWR);
  // The wait gives up mu, which connection_done needs to lower the count.
  im.cv.wait(g, [&im] { return im.active == 0; });
  im.started = false;
}

uint16_t Server::port() const { return impl_->port; }

std::vector<ConnectionRecord> Server::Journal() const {
  std::lock_guard<std::mutex> g(impl_->st.mu);
  return impl_->st.journal;
}

// Grouped by connection in the order of the journal, so batches of parallel connections are not in
// order of time.
std::vector<std::string> Server::AllBatches() const {
  std::lock_guard<std::mutex> g(impl_->st.mu);
  std::vector<std::string> out;
  for (const auto& c : impl_->st.journal) out.insert(out.end(), c.batches.begin(), c.batches.end());
  return out;
}

// Counts closed records since the server was made, not since the call: to wait for one more, pass
// the earlier number plus one. False means the limit passed first.
bool Server::WaitForClosed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(impl_->st.mu);
  return impl_->st.cv.wait_for(g, limit, [&] {
    size_t closed = 0;
    for (const auto& c : impl_->st.journal) closed += c.closed ? 1 : 0;
    return closed >= n;
  });
}

void Server::AddResponder(Responder r) {
  // Compiled before the lock is taken, so a slow pattern does not hold up running sessions. Added
  // last, the responder answers only what no earlier one matches.
  CompiledResponder c = compile(std::move(r));
  std::unique_lock<std::shared_mutex> g(impl_->st.responders_mu);
  impl_->st.responders.push_back(std::move(c));
}

std::string Server::CertificatePem() const {
  const auto& id = impl_->st.tls_identity;
  return id ? id->authority_pem() : std::string();
}

void Server::SetJournalFile(const std::string& path) {
  // Opened before the old file is closed, so a failure leaves the old journal in use. The mode
  // empties an existing file, and events from before the call are not written to it.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write journal " + path + ": " + std::strerror(errno));
  std::lock_guard<std::mutex> g(impl_->st.mu);
  if (impl_->st.journal_file) std::fclose(impl_->st.journal_file);
  impl_->st.journal_file = f;
}

}  // namespace zts
