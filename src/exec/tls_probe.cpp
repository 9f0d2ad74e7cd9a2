// Why an encrypted login failed. db-lib reports every TLS failure as its generic "connection
// failed"; a user needs to know whether the server cannot encrypt, whether its certificate is
// not trusted or names another host, or whether the handshake itself broke. So after such a
// failure the opening runs a handshake of its own, checked the same way, and says which.
//
// TDS carries the handshake inside PRELOGIN packets: the client's PRELOGIN asks for encryption,
// the server's answer says whether it can, then each TLS flight travels as one PRELOGIN message.
#include "exec/exec.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Opens a socket of its own, asks for encryption in a PRELOGIN, then runs a GnuTLS client
// handshake whose bytes pass through push and pull instead of going straight to the socket. All
// steps share one probe_io: the socket, the deadline that bounds the socket waits, and the two
// buffers between GnuTLS and the packets. The order is fixed: connect, PRELOGIN exchange,
// credentials, session, handshake. The result is 0 once zk_seterr holds an explanation and -1 when
// there is none to give.
constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kOptVersion = 0x00;
constexpr uint8_t kOptEncryption = 0x01;
constexpr uint8_t kOptEnd = 0xff;
constexpr uint8_t kEncryptOn = 0x01;
constexpr uint8_t kEncryptNotSup = 0x02;
constexpr uint8_t kEncryptReq = 0x03;
// A packet's length field counts these 8 bytes too, so a full packet carries 4096 - 8 = 4088 bytes
// of payload.
constexpr size_t kHeader = 8;
constexpr size_t kPacketMax = 4096;

struct probe_io {
  int fd = -1;
  int64_t deadline_ms = 0;
  std::string out;       // handshake bytes waiting to go out as one PRELOGIN message
  std::string in;        // payload of the PRELOGIN packet being read
  size_t in_at = 0;
  ~probe_io() {
    if (fd >= 0) close(fd);
  }
};

// A passed deadline must become 0, as poll takes a negative timeout to mean waiting without end.
int left_ms(const probe_io* io) {
  const int64_t left = io->deadline_ms - zk_now_ms();
  return left > 0 ? int(left) : 0;
}

bool wait_for(probe_io* io, short events) {
  for (;;) {
    pollfd p{io->fd, events, 0};
    const int r = poll(&p, 1, left_ms(io));
    // The retry computes the time left anew, so signals cannot stretch the wait past the deadline.
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
  }
}

bool send_bytes(probe_io* io, const char* p, size_t n) {
  while (n > 0) {
    if (!wait_for(io, POLLOUT)) return false;
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t w = send(io->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool recv_bytes(probe_io* io, char* p, size_t n) {
  while (n > 0) {
    if (!wait_for(io, POLLIN)) return false;
    const ssize_t r = recv(io->fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A connection closed before all n bytes came (recv gives 0) is a failure, so callers see a
    // full buffer or false.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One message as PRELOGIN packets of at most 4096 bytes.
bool send_prelogin(probe_io* io, const std::string& payload) {
  size_t at = 0;
  do {
    const size_t k = std::min(payload.size() - at, kPacketMax - kHeader);
    // A payload of 5000 bytes goes out as 4088 bytes with length 4096 and status 0, then 912 with
    // length 920 and status 1, which marks the end of the message. An empty payload still sends
    // one bare header.
    const bool last = at + k == payload.size();
    const size_t len = k + kHeader;
    const char h[kHeader] = {char(kPrelogin), char(last ? 1 : 0), char(len >> 8), char(len & 0xff),
                             0, 0, 1, 0};
    if (!send_bytes(io, h, kHeader) || !send_bytes(io, payload.data() + at, k)) return false;
    at += k;
  } while (at < payload.size());
  return true;
}

// The payload of the next PRELOGIN packet.
bool recv_prelogin_packet(probe_io* io, std::string* payload) {
  char h[kHeader];
  if (!recv_bytes(io, h, kHeader) || (uint8_t(h[0]) != 0x04 && uint8_t(h[0]) != kPrelogin)) {
    return false;
  }
  const size_t len = (size_t(uint8_t(h[2])) << 8) | uint8_t(h[3]);
  // A length below the header's own size would wrap round in the unsigned subtraction below and
  // ask for a huge buffer.
  if (len < kHeader) return false;
  payload->assign(len - kHeader, '\0');
  return recv_bytes(io, payload->data(), payload->size());
}

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  // Only collects: GnuTLS may write one flight in several pieces, and pull sends them together as
  // one message when GnuTLS turns to reading.
  static_cast<probe_io*>(p)->out.append(static_cast<const char*>(data), n);
  return ssize_t(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  probe_io* io = static_cast<probe_io*>(p);
  // The server answers only after our flight.
  if (!io->out.empty()) {
    if (!send_prelogin(io, io->out)) return -1;
    io->out.clear();
  }
  // A packet is read whole and handed out in pieces: of 100 bytes held, a request for 5 moves
  // in_at to 5 and the next continues there. The loop passes over empty packets; a failed read
  // returns 0, which GnuTLS takes as end of stream.
  while (io->in_at >= io->in.size()) {
    io->in_at = 0;
    if (!recv_prelogin_packet(io, &io->in)) return 0;
  }
  const size_t k = std::min(n, io->in.size() - io->in_at);
  memcpy(data, io->in.data() + io->in_at, k);
  io->in_at += k;
  return ssize_t(k);
}

int pull_timeout(gnutls_transport_ptr_t p, unsigned) {
  probe_io* io = static_cast<probe_io*>(p);
  // Unsent bytes count as ready, because the server stays silent until pull sends them and a wait
  // here would run to the deadline. GnuTLS's own timeout argument is ignored in favour of that
  // deadline.
  if (!io->out.empty() || io->in_at < io->in.size()) return 1;
  return wait_for(io, POLLIN) ? 1 : 0;
}

bool connect_to(probe_io* io, const char* host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a && !ok; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and wait_for can hold it to
    // the deadline.
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    io->fd = fd;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && wait_for(io, POLLOUT))) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also makes the socket writable; SO_ERROR tells the two apart.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
      close(fd);
      // Keeps the destructor from closing the same descriptor again when no address works.
      io->fd = -1;
    }
  }
  freeaddrinfo(list);
  return ok;
}

// The server's answer to a PRELOGIN that asks for encryption: its ENCRYPTION byte, or -1.
int ask_for_encryption(probe_io* io) {
  std::string p;
  // Each option entry is five bytes: token, two-byte offset, two-byte length. Two entries and the
  // end mark take 11 bytes, so the version data starts at 11 and, being 6 long, puts the
  // encryption byte at 17.
  p += char(kOptVersion);
  p += '\0';
  p += char(11);
  p += '\0';
  p += char(6);
  p += char(kOptEncryption);
  p += '\0';
  p += char(17);
  p += '\0';
  p += char(1);
  p += char(kOptEnd);
  p += std::string("\x0b\x00\x00\x00\x00\x00", 6);  // client version, not looked at
  p += char(kEncryptOn);
  std::string reply;
  if (!send_prelogin(io, p) || !recv_prelogin_packet(io, &reply)) return -1;
  for (size_t i = 0; i + 5 <= reply.size() && uint8_t(reply[i]) != kOptEnd; i += 5) {
    if (uint8_t(reply[i]) != kOptEncryption) continue;
    const size_t off = (size_t(uint8_t(reply[i + 1])) << 8) | uint8_t(reply[i + 2]);
    // The offset comes from the server and must be checked against the reply before it is used.
    return off < reply.size() ? uint8_t(reply[off]) : -1;
  }
  return -1;
}

const char* untrusted_reason(unsigned status) {
  // Several bits can be set at once and the first match wins: an expired certificate from an
  // unknown issuer is reported as expired. Null means none of these bits is set, which lets the
  // caller look at the host name.
  if (status & GNUTLS_CERT_EXPIRED) return "it has expired";
  if (status & GNUTLS_CERT_NOT_ACTIVATED) return "it is not valid yet";
  if (status & GNUTLS_CERT_REVOKED) return "it has been revoked";
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) {
    return "its issuer is not among the trusted authorities";
  }
  if (status & GNUTLS_CERT_SIGNATURE_FAILURE) return "its signature does not verify";
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) return "it is signed with an insecure algorithm";
  return nullptr;
}

bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

struct tls_guard {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ~tls_guard() {
    // The session refers to the credentials, so it goes first. The guard is declared after the
    // probe_io and is therefore destroyed before it, while the transport pointer is still valid.
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace

int zk_tls_explain_refusal(const zk_tds_target* t, int wait_ms) {
  probe_io io;
  io.deadline_ms = zk_now_ms() + wait_ms;
  if (!connect_to(&io, t->host, t->port)) return -1;
  const int answer = ask_for_encryption(&io);
  if (answer < 0) return -1;
  if (answer != kEncryptOn && answer != kEncryptReq) {
    (void)kEncryptNotSup;
    zk_seterr("the server does not support encryption");
    return 0;
  }

  tls_guard g;
  if (gnutls_certificate_allocate_credentials(&g.cred) < 0) return -1;
  const bool verify = !t->trust_server_certificate;
  if (verify) {
    const int loaded = strcmp(t->ca_file, "system") == 0
                           ? gnutls_certificate_set_x509_system_trust(g.cred)
                           : gnutls_certificate_set_x509_trust_file(g.cred, t->ca_file,
                                                                     GNUTLS_X509_FMT_PEM);
    if (loaded < 0) {
      zk_seterr("the server's certificate is not trusted (no authority could be read from %s)",
                t->ca_file);
      return 0;
    }
  }
  if (gnutls_init(&g.session, GNUTLS_CLIENT) < 0) return -1;
  gnutls_set_default_priority(g.session);
  gnutls_credentials_set(g.session, GNUTLS_CRD_CERTIFICATE, g.cred);
  // The TLS server name extension carries DNS names, not addresses.
  if (!is_ip_literal(t->host)) {
    gnutls_server_name_set(g.session, GNUTLS_NAME_DNS, t->host, strlen(t->host));
  }
  // A null name leaves the chain checked but not the host. Without this call no certificate check
  // is set up, and the handshake can fail only for other reasons.
  if (verify) gnutls_session_set_verify_cert(g.session, t->check_host_name ? t->host : nullptr, 0);
  gnutls_transport_set_ptr(g.session, &io);
  gnutls_transport_set_push_function(g.session, push);
  gnutls_transport_set_pull_function(g.session, pull);
  gnutls_transport_set_pull_timeout_function(g.session, pull_timeout);
  gnutls_handshake_set_timeout(g.session, unsigned(wait_ms));
  int rc;
  do {
    rc = gnutls_handshake(g.session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc) && left_ms(&io) > 0);
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    const unsigned status = gnutls_session_get_verify_cert_status(g.session);
    // Trust problems come before the name: a certificate that is both expired and issued for
    // another host is reported as expired.
    if (const char* why = untrusted_reason(status)) {
      zk_seterr("the server's certificate is not trusted (%s)", why);
    } else if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
      zk_seterr("the server's certificate does not name host %s", t->host);
    } else {
      zk_seterr("the server's certificate is not trusted (verification status 0x%x)", status);
    }
    return 0;
  }
  if (rc < 0) {
    zk_seterr("TLS handshake failed (%s)", gnutls_strerror(rc));
    return 0;
  }
  return -1;  // the handshake passed every check: the refusal came from elsewhere
}
