// Encryption: "encrypt" true runs the whole session in TLS with the server's certificate checked
// against the trusted authorities and the host name, or refuses and says why; "encrypt" false
// keeps db-lib's default (the login alone inside TLS where the server can). Checked through
// the real db-lib against test servers that offer or require TLS with certificates of every
// kind, and with a relay that records every byte that crosses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;

namespace {

const char kNoEncryption[] = "the server does not support encryption";
const char kUnknownIssuer[] =
    "the server's certificate is not trusted (its issuer is not among the trusted authorities)";
const char kExpired[] = "the server's certificate is not trusted (it has expired)";
const char kOtherName[] = "the server's certificate does not name host 127.0.0.1";

std::string write_scratch(const std::string& name, const std::string& text) {
  const std::string path = "/tmp/zelk-enc-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string json_text(const yyjson_val* v) { return yyjson_get_str(const_cast<yyjson_val*>(v)); }

// The answer's "ok", "error" and "encrypted".
struct Outcome {
  bool ok = false;
  std::string error;
  bool encrypted = false;
  bool has_encrypted = false;
};
Outcome outcome_of(const std::string& answer) {
  Outcome o;
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  if (!d) return o;
  yyjson_val* root = yyjson_doc_get_root(d);
  o.ok = yyjson_get_bool(yyjson_obj_get(root, "ok"));
  if (yyjson_val* e = yyjson_obj_get(root, "error"); yyjson_is_str(e)) o.error = json_text(e);
  yyjson_val* enc = yyjson_obj_get(root, "encrypted");
  o.has_encrypted = yyjson_is_bool(enc);
  o.encrypted = yyjson_get_bool(enc);
  yyjson_doc_free(d);
  return o;
}

// A server offering or requiring TLS with one kind of certificate, and its authority on disk.
struct TlsServer {
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
  std::string ca_path;
  TlsServer(zts::Tls tls, zts::TlsCertificate cert, const std::string& tag) {
    zts::Scenario sc;
    sc.tls = tls;
    sc.tls_certificate = cert;
    zts::ResultSet rs;
    rs.columns = {{"secret", "nvarchar(40)", false}};
    rs.rows = {{"CANARY_ROW_91bd"}};
    sc.responders.push_back({"SELECT 'CANARY_QUERY_7f3a'", false, {zts::Item::Result(rs)}});
    server = std::make_unique<zts::Server>(std::move(sc));
    port = server->Start(0);
    if (tls != zts::Tls::kOff) ca_path = write_scratch(tag + ".pem", server->CertificatePem());
  }
  ~TlsServer() {
    if (!ca_path.empty()) unlink(ca_path.c_str());
  }
  std::string Conn(const std::string& members, const std::string& host = "127.0.0.1",
                   uint16_t via_port = 0, int timeout_s = 5) const {
    return "{\"host\":\"" + host + "\",\"port\":" + std::to_string(via_port ? via_port : port) +
           ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":" + std::to_string(timeout_s) +
           members + "}";
  }
};

class EncryptionTest : public ::testing::Test {};

// Every setting against every kind of server: the outcome, the reason of a refusal, what the
// answer says and what the server saw.
TEST_F(EncryptionTest, EverySettingAgainstEveryServer) {
  using zts::Tls;
  using C = zts::TlsCertificate;
  TlsServer offered(Tls::kOffered, C::kLocalhost, "offered");
  TlsServer required(Tls::kRequired, C::kLocalhost, "required");
  TlsServer off(Tls::kOff, C::kLocalhost, "off");
  TlsServer other(Tls::kOffered, C::kOtherHost, "other");
  TlsServer expired(Tls::kOffered, C::kExpired, "expired");
  const std::string wrong_ca = offered.ca_path;  // trusted by no other server

  struct Case {
    const char* name;
    const TlsServer* server;
    std::string members;  // after the common ones; "$CA" stands for the server's own CA file
    const char* host;
    const char* error;  // null: the session opens
    bool whole_session_tls;
  };
  const std::string enc = ",\"encrypt\":true,\"ca_file\":\"$CA\"";
  const Case cases[] = {
      {"offered, right CA, address", &offered, enc, "127.0.0.1", nullptr, true},
      {"offered, right CA, localhost", &offered, enc, "localhost", nullptr, true},
      {"required, right CA", &required, enc, "127.0.0.1", nullptr, true},
      {"off server", &off, ",\"encrypt\":true", "127.0.0.1", kNoEncryption, false},
      {"off server, trust", &off, ",\"encrypt\":true,\"trust_server_certificate\":true",
       "127.0.0.1", kNoEncryption, false},
      {"wrong CA", &required, ",\"encrypt\":true,\"ca_file\":\"" + wrong_ca + "\"", "127.0.0.1",
       kUnknownIssuer, false},
      {"system store", &offered, ",\"encrypt\":true", "127.0.0.1", kUnknownIssuer, false},
      {"system store named", &offered, ",\"encrypt\":true,\"ca_file\":\"system\"", "127.0.0.1",
       kUnknownIssuer, false},
      {"trust, wrong CA", &required,
       ",\"encrypt\":true,\"trust_server_certificate\":true,\"ca_file\":\"" + wrong_ca + "\"",
       "127.0.0.1", nullptr, true},
      {"other host's certificate", &other, enc, "127.0.0.1", kOtherName, false},
      {"other host's certificate, no host check", &other,
       enc + ",\"check_host_name\":false", "127.0.0.1", nullptr, true},
      {"expired", &expired, enc, "127.0.0.1", kExpired, false},
      {"expired, trust", &expired, ",\"encrypt\":true,\"trust_server_certificate\":true",
       "127.0.0.1", nullptr, true},
      {"not asked, offered: the login alone", &offered, "", "127.0.0.1", nullptr, false},
      {"not asked, off", &off, ",\"encrypt\":false", "127.0.0.1", nullptr, false},
      {"not asked, required", &required, "", "127.0.0.1", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string members = c.members;
    if (size_t at = members.find("$CA"); at != std::string::npos) {
      members.replace(at, 3, c.server->ca_path);
    }
    const size_t before = c.server->server->Journal().size();
    const std::string conn = c.server->Conn(members, c.host);
    const std::string a = take(zelk_core_query(conn.c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0));
    const bool asked = members.find("\"encrypt\":true") != std::string::npos;
    if (c.error) {
      EXPECT_EQ(a, envelope(c.error));
      continue;
    }
    const Outcome o = outcome_of(a);
    EXPECT_TRUE(o.ok) << a;
    EXPECT_NE(a.find("CANARY_ROW_91bd"), std::string::npos) << a;
    ASSERT_TRUE(o.has_encrypted) << a;
    EXPECT_EQ(o.encrypted, asked);
    const auto j = c.server->server->Journal();
    ASSERT_EQ(j.size(), before + 1);
    EXPECT_EQ(j.back().encrypted, c.whole_session_tls);
    // ENCRYPT_ON when asked; db-lib's ENCRYPT_OFF ("where the server can") otherwise.
    EXPECT_EQ(j.back().login.prelogin_encryption, asked ? 1 : 0);
  }
}

// The connection test's `encrypt` argument means "encrypt" true with the defaults: the
// system's authorities, which do not know the test server's.
TEST_F(EncryptionTest, ConnectionTestArgumentAsksForTheWholeSession) {
  TlsServer required(zts::Tls::kRequired, zts::TlsCertificate::kLocalhost, "ct");
  const std::string a =
      take(zelk_core_connect_test("127.0.0.1", required.port, "u", "p", nullptr, 1, 5));
  EXPECT_EQ(masked(a), std::string("{\"ok\":false,\"server_version\":null,\"spid\":0,"
                                   "\"database\":null,\"elapsed_ms\":0,\"error\":\"") +
                           kUnknownIssuer + "\",\"encrypted\":false}");
  const std::string b =
      take(zelk_core_connect_test("127.0.0.1", required.port, "u", "p", nullptr, 0, 5));
  EXPECT_NE(b.find("\"ok\":true"), std::string::npos) << b;
}

// A login the server refuses over a verified TLS session keeps the server's reason.
TEST_F(EncryptionTest, ServerRefusalKeepsItsReason) {
  TlsServer offered(zts::Tls::kOffered, zts::TlsCertificate::kLocalhost, "refusal");
  zts::Scenario sc;
  sc.tls = zts::Tls::kOffered;
  sc.logins = {{"u", "right"}};
  zts::Server server(sc);
  const uint16_t port = server.Start(0);
  const std::string ca = write_scratch("refusal-ca.pem", server.CertificatePem());
  const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                           ",\"user\":\"u\",\"password\":\"wrong\",\"encrypt\":true,"
                           "\"ca_file\":\"" + ca + "\"}";
  EXPECT_EQ(take(zelk_core_query(conn.c_str(), nullptr, "SELECT 1", 0, 0)),
            envelope("Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)"));
  unlink(ca.c_str());
}

// A relay between the library and the server records both directions: with "encrypt" true
// neither the statement nor the row crosses in clear; without it both do (the control).
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  std::string Captured() {
    std::lock_guard<std::mutex> g(mu_);
    return captured_;
  }

 private:
  // One connection at a time, both directions pumped until either side closes (bounded by the
  // stop flag, checked every 50 ms).
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(client, server);
      close(client);
      close(server);
    }
  }
  void Pump(int client, int server) {
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> g(mu_);
          captured_.append(buf, size_t(n));
        }
        if (send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
  uint16_t target_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string captured_;
};

bool holds(const std::string& bytes, const std::string& ascii) {
  std::string utf16;
  for (char ch : ascii) {
    utf16 += ch;
    utf16 += '\0';
  }
  return bytes.find(ascii) != std::string::npos || bytes.find(utf16) != std::string::npos;
}

TEST_F(EncryptionTest, NothingCrossesInClearWhenEncrypted) {
  TlsServer offered(zts::Tls::kOffered, zts::TlsCertificate::kLocalhost, "relay");
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypt" : "not asked");
    Relay relay(offered.port);
    const std::string members =
        encrypt ? ",\"encrypt\":true,\"ca_file\":\"" + offered.ca_path + "\"" : "";
    const std::string conn = offered.Conn(members, "127.0.0.1", relay.port());
    const std::string a =
        take(zelk_core_query(conn.c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0));
    ASSERT_NE(a.find("CANARY_ROW_91bd"), std::string::npos) << a;
    ASSERT_TRUE(offered.server->WaitForClosed(encrypt ? 1 : 2, milliseconds(3000)));
    const std::string bytes = relay.Captured();
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(holds(bytes, "CANARY_QUERY_7f3a"), !encrypt);
    EXPECT_EQ(holds(bytes, "CANARY_ROW_91bd"), !encrypt);
    EXPECT_EQ(holds(bytes, "SET TEXTSIZE"), !encrypt);
  }
}

// Sixteen threads, each with its own setting, against three servers at once: every call ends
// as its own setting says.
TEST_F(EncryptionTest, SixteenThreadsWithDifferentSettingsAtOnce) {
  TlsServer offered(zts::Tls::kOffered, zts::TlsCertificate::kLocalhost, "t-offered");
  TlsServer other(zts::Tls::kOffered, zts::TlsCertificate::kOtherHost, "t-other");
  TlsServer off(zts::Tls::kOff, zts::TlsCertificate::kLocalhost, "t-off");
  struct Setting {
    std::string conn;
    const char* error;
    bool encrypted;
  };
  const std::vector<Setting> settings = {
      {offered.Conn(",\"encrypt\":true,\"ca_file\":\"" + offered.ca_path + "\""), nullptr, true},
      {offered.Conn(""), nullptr, false},
      {offered.Conn(",\"encrypt\":true,\"ca_file\":\"" + other.ca_path + "\""), kUnknownIssuer,
       false},
      {other.Conn(",\"encrypt\":true,\"ca_file\":\"" + other.ca_path + "\""), kOtherName, false},
      {other.Conn(",\"encrypt\":true,\"ca_file\":\"" + other.ca_path +
                  "\",\"check_host_name\":false"),
       nullptr, true},
      {other.Conn(",\"encrypt\":true,\"trust_server_certificate\":true"), nullptr, true},
      {off.Conn(",\"encrypt\":true"), kNoEncryption, false},
      {off.Conn("", "127.0.0.1", 0, 7), nullptr, false},
  };
  constexpr int kThreads = 16, kCalls = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const Setting& s = settings[size_t(t + i) % settings.size()];
        const std::string a = take(zelk_core_query(s.conn.c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0));
        const Outcome o = outcome_of(a);
        const bool right = s.error ? a == envelope(s.error)
                                   : o.ok && o.encrypted == s.encrypted &&
                                         a.find("CANARY_ROW_91bd") != std::string::npos;
        if (!right) {
          ++wrong;
          ADD_FAILURE() << s.conn << " -> " << a;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// The generated configuration: private, without passwords, bounded, and hostile host names
// never reach it.
TEST_F(EncryptionTest, GeneratedConfigurationIsPrivateAndBounded) {
  TlsServer off(zts::Tls::kOff, zts::TlsCertificate::kLocalhost, "conf");
  EXPECT_NE(take(zelk_core_query(off.Conn(",\"password\":\"pw-never-written\"").c_str(), nullptr,
                                 "SELECT 'CANARY_QUERY_7f3a'", 0, 0))
                .find("\"ok\":true"),
            std::string::npos);
  const std::string path = zk_tds_config_path();
  ASSERT_FALSE(path.empty());
  struct stat st {};
  ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Every distinct time-out is a section of its own; unused ones are pruned.
  for (int t = 1; t <= 100; ++t) {
    const std::string a = take(zelk_core_query(
        off.Conn("", "127.0.0.1", 0, t).c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0));
    ASSERT_NE(a.find("\"ok\":true"), std::string::npos) << a;
  }
  EXPECT_LE(zk_tds_section_count(), 64u + 1);  // the unused ones kept, and the one just used
  const std::string text = read_whole(path);
  EXPECT_EQ(text.find("pw-never-written"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_NE(text.find("\ttimeout = 100\n"), std::string::npos);
  EXPECT_EQ(text.find("\ttimeout = 1\n"), std::string::npos);

  const char* const hostile[] = {"a b", "db;x", "db#1", "db]", "[db", "db=1", "db\\nx", "db\\tx",
                                 "db\\\"x"};
  for (const char* host : hostile) {
    SCOPED_TRACE(host);
    const std::string conn = "{\"host\":\"" + std::string(host) + "\",\"user\":\"u\"}";
    const std::string a = take(zelk_core_query(conn.c_str(), nullptr, "SELECT 1", 0, 0));
    EXPECT_NE(a.find("cannot be used"), std::string::npos) << a;
  }
  const std::string after = read_whole(path);
  EXPECT_EQ(after.find("db;x"), std::string::npos);
  EXPECT_EQ(after.find("a b"), std::string::npos);
}

}  // namespace

namespace {

// A server that says yes to encryption, then answers the handshake with bytes that are no TLS:
// the refusal names the handshake and GnuTLS's reason.
TEST_F(EncryptionTest, BrokenHandshakeIsNamed) {
  const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listen_fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  // Each connection (db-lib's, then the library's own check): PRELOGIN answered with
  // ENCRYPT_ON, then the first handshake message answered with a PRELOGIN packet of junk.
  std::thread fake([&] {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 2000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
        // A reply of 26 bytes: the header, VERSION and ENCRYPTION (ENCRYPT_ON).
        const unsigned char reply[] = {0x04, 0x01, 0x00, 0x1a, 0x00, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 0x0b, 0x00, 0x06, 0x01, 0x00, 0x11,
                                       0x00, 0x01, 0xff, 0x10, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x01};
        send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        if (poll(&c, 1, 2000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
          const unsigned char junk[] = {0x12, 0x01, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00,
                                        'n',  'o',  't',  ' ',  't',  'l',  's',  '!'};
          send(fd, junk, sizeof junk, MSG_NOSIGNAL);
          poll(&c, 1, 500);
        }
      }
      close(fd);
    }
  });
  const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                           ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":3,"
                           "\"encrypt\":true,\"trust_server_certificate\":true}";
  const std::string answer = take(zelk_core_query(conn.c_str(), nullptr, "SELECT 1", 0, 0));
  stop = true;
  fake.join();
  close(listen_fd);
  EXPECT_EQ(answer.rfind("{\"ok\":false,\"error\":\"TLS handshake failed (", 0), 0u) << answer;
}

}  // namespace

namespace {

// A child the host forks and that ends with exit() leaves the configuration to its parent,
// whose later openings still find their sections.
TEST_F(EncryptionTest, AForkedChildLeavesTheConfigurationToItsParent) {
  TlsServer off(zts::Tls::kOff, zts::TlsCertificate::kLocalhost, "fork");
  const std::string conn = off.Conn("");
  auto works = [&] {
    return take(zelk_core_query(conn.c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0))
               .find("CANARY_ROW_91bd") != std::string::npos;
  };
  ASSERT_TRUE(works());
  // The server's session thread is done before the fork: the child's leak check (under the
  // sanitizers) would otherwise meet its memory, whose thread the child does not have.
  ASSERT_TRUE(off.server->WaitForClosed(1, milliseconds(5000)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* a = zelk_core_query(conn.c_str(), nullptr, "SELECT 'CANARY_QUERY_7f3a'", 0, 0);
    const bool ok = a && strstr(a, "CANARY_ROW_91bd");
    free(a);
    // What the library runs when a process ends, then an end without the leak check of the
    // sanitizer builds: the test server's threads did not follow the fork, so the memory they
    // held would be reported as lost.
    zk_tds_config_remove();
    _exit(ok ? 0 : 3);
  }
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  EXPECT_EQ(stat(zk_tds_config_path().c_str(), &st), 0);
  EXPECT_TRUE(works());
}

}  // namespace
