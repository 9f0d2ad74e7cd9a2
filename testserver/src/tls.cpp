/*
 * Runs the server side of TLS on a client socket through GnuTLS, with the handshake carried inside
 * PRELOGIN packets and later records sent bare. TlsIdentity creates a fresh authority and a server
 * certificate signed by it, and TlsChannel uses those credentials for one session. The GnuTLS
 * callbacks share the channel's Transport: while in_prelogin is set, output collects there until
 * flush() packs and sends it, and input is unpacked from packets. handshake() clears that flag at
 * its end, so it must succeed before send_all() or recv_all() is used.
 */
#include "tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <gnutls/crypto.h>
#include <stdexcept>

namespace zts {

namespace {

// GnuTLS enforces this limit through the pull_timeout callback.
constexpr unsigned kHandshakeTimeoutMs = 10000;
// Under TDS 7.x SQL Server negotiates at most TLS 1.2 (1.3 only comes with TDS 8), and a 1.3
// server would send its session tickets after the handshake, where no PRELOGIN wraps them.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
// Size of a whole packet, header included, so the payload is smaller by kHeaderSize.
constexpr size_t kHandshakePacket = 4096;

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

TlsChannel::Transport* transport(gnutls_transport_ptr_t p) {
  return static_cast<TlsChannel::Transport*>(p);
}

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  TlsChannel::Transport* t = transport(p);
  // Reports everything as taken, so a failed send shows up only later, from flush().
  if (t->in_prelogin) {
    const auto* b = static_cast<const uint8_t*>(data);
    t->out.insert(t->out.end(), b, b + n);
    return ssize_t(n);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. A short count is fine, as GnuTLS pushes the rest.
    ssize_t w = ::send(t->fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  TlsChannel::Transport* t = transport(p);
  if (!t->in_prelogin) {
    for (;;) {
      ssize_t r = ::recv(t->fd, data, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  // The peer answers only after our flight: send it before waiting.
  if (!t->flush()) return -1;
  // A loop, because a packet may have an empty payload and returning 0 would mean end of stream.
  while (t->in_pos >= t->in.size()) {
    uint8_t type = 0, status = 0;
    t->in.clear();
    t->in_pos = 0;
    if (!read_packet(t->fd, &type, &status, &t->in)) return 0;
    if (type != kPktPrelogin) {
      errno = EPROTO;
      return -1;
    }
  }
  // GnuTLS often asks for less than a packet holds: after 5 bytes of a 300-byte payload, the other
  // 295 wait in `in` for the next calls.
  size_t k = std::min(n, t->in.size() - t->in_pos);
  std::memcpy(data, t->in.data() + t->in_pos, k);
  t->in_pos += k;
  return ssize_t(k);
}

int pull_timeout(gnutls_transport_ptr_t p, unsigned ms) {
  TlsChannel::Transport* t = transport(p);
  if (t->in_prelogin) {
    // GnuTLS may wait here before it pulls, so pending output has to leave first or both sides
    // would wait for each other.
    if (!t->flush()) return -1;
    // These bytes have already left the socket, so poll would not report them.
    if (t->in_pos < t->in.size()) return 1;
  }
  pollfd pf{t->fd, POLLIN, 0};
  int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : int(ms);
  for (;;) {
    int r = ::poll(&pf, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

bool TlsChannel::Transport::flush() {
  // Cuts the output into packets and marks just the last as end of message. With the 8-byte TDS
  // header, 5000 bytes go as 4088 and 912; the second packet's length field is 920, sent high byte
  // first as 03 98. Empty output sends nothing and succeeds.
  size_t at = 0;
  while (at < out.size()) {
    size_t k = std::min(out.size() - at, kHandshakePacket - kHeaderSize);
    const bool last = at + k == out.size();
    uint8_t h[kHeaderSize] = {kPktPrelogin, uint8_t(last ? 1 : 0), uint8_t((k + kHeaderSize) >> 8),
                              uint8_t(k + kHeaderSize), 0, 0, 1, 0};
    if (!zts::send_all(fd, h, kHeaderSize) || !zts::send_all(fd, out.data() + at, k)) return false;
    at += k;
  }
  out.clear();
  return true;
}

// ---- identity -----------------------------------------------------------------------------

namespace {

// Frees both handles even when a check() throws halfway. Pass it by pointer: a copy would free the
// same handles twice.
struct x509_parts {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~x509_parts() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

void make_key(x509_parts* p) {
  check(gnutls_x509_privkey_init(&p->key), "key");
  check(gnutls_x509_privkey_generate(p->key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");
  check(gnutls_x509_crt_init(&p->crt), "certificate");
}

void set_basics(gnutls_x509_crt_t crt, unsigned char serial, const char* cn, time_t from,
                time_t until) {
  // Both certificates have the same issuer, so their serials must differ; the last byte does that.
  const unsigned char s[] = {0x01, serial};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, s, sizeof s), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, from), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, until), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, strlen(cn)),
        "subject");
}

std::string pem_of(gnutls_x509_crt_t crt) {
  gnutls_datum_t pem{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem), "export");
  // Copied first, because GnuTLS allocated the buffer and it is freed on the next line.
  std::string out(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  return out;
}

}  // namespace

TlsIdentity::TlsIdentity(TlsCertificate kind) {
  const time_t now = time(nullptr);
  // The authority a client trusts by loading its certificate as the CA file.
  x509_parts ca;
  make_key(&ca);
  // A name of its own, so that another server's authority is a stranger, not an impostor.
  unsigned char tag[4];
  check(gnutls_rnd(GNUTLS_RND_NONCE, tag, sizeof tag), "random");
  char ca_name[64];
  snprintf(ca_name, sizeof ca_name, "zelk-testserver CA %02x%02x%02x%02x", tag[0], tag[1], tag[2],
           tag[3]);
  set_basics(ca.crt, 0x01, ca_name, now - 3600, now + 7 * 86400);
  // Marks a CA with path length 0: it may sign server certificates but no further authorities.
  check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, 0), "constraints");
  check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "key usage");
  check(gnutls_x509_crt_set_key(ca.crt, ca.key), "public key");
  // Signing comes after all fields are set, since the signature covers them. Subject and issuer
  // are the same certificate here, which makes it self-signed.
  check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca.key, GNUTLS_DIG_SHA256, 0), "signature");
  ca_pem_ = pem_of(ca.crt);

  // The server's own, signed by the authority: naming localhost and 127.0.0.1 (or another
  // host), valid for a week (or expired yesterday).
  x509_parts srv;
  make_key(&srv);
  const bool other = kind == TlsCertificate::kOtherHost;
  const char* dns = other ? kOtherCertificateHost : "localhost";
  const bool expired = kind == TlsCertificate::kExpired;
  set_basics(srv.crt, 0x02, dns, expired ? now - 30 * 86400 : now - 3600,
             expired ? now - 86400 : now + 7 * 86400);
  check(gnutls_x509_crt_set_subject_alt_name(srv.crt, GNUTLS_SAN_DNSNAME, dns, strlen(dns),
                                             GNUTLS_FSAN_SET),
        "DNS name");
  if (!other) {
    const unsigned char ip[] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(srv.crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip,
                                               GNUTLS_FSAN_APPEND),
          "IP address");
  }
  check(gnutls_x509_crt_set_basic_constraints(srv.crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(srv.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(srv.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  check(gnutls_x509_crt_set_key(srv.crt, srv.key), "public key");
  check(gnutls_x509_crt_sign2(srv.crt, ca.crt, ca.key, GNUTLS_DIG_SHA256, 0), "signature");

  gnutls_certificate_credentials_t cred = nullptr;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");
  // The server's certificate must come first, followed by its issuer.
  gnutls_x509_crt_t chain[] = {srv.crt, ca.crt};
  const int rc = gnutls_certificate_set_x509_key(cred, chain, 2, srv.key);
  if (rc < 0) {
    // The destructor does not run when a constructor throws, so the credentials are released by
    // hand before check() raises the error.
    gnutls_certificate_free_credentials(cred);
    check(rc, "credentials");
  }
  // The credentials hold their own copies.
  cred_ = cred;
}

TlsIdentity::~TlsIdentity() {
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// ---- channel ------------------------------------------------------------------------------

TlsChannel::TlsChannel(int fd, const TlsIdentity& id) {
  t_.fd = fd;
  gnutls_session_t s = nullptr;
  // A constructor has no result to return, so this failure is reported by handshake(), which tests
  // for a missing session.
  if (gnutls_init(&s, GNUTLS_SERVER) < 0) return;
  session_ = s;
  gnutls_priority_set_direct(s, kPriority, nullptr);
  // The session keeps a pointer to the credentials, so the identity must outlive the channel.
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                         static_cast<gnutls_certificate_credentials_t>(id.credentials()));
  // Clients are not asked for a certificate.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  // GnuTLS keeps the address of t_, so the channel must stay in place while the session lives.
  gnutls_transport_set_ptr(s, &t_);
  gnutls_transport_set_push_function(s, push);
  gnutls_transport_set_pull_function(s, pull);
  gnutls_transport_set_pull_timeout_function(s, pull_timeout);
  gnutls_handshake_set_timeout(s, kHandshakeTimeoutMs);
}

TlsChannel::~TlsChannel() {
  if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
}

bool TlsChannel::handshake(std::string* err) {
  auto s = static_cast<gnutls_session_t>(session_);
  if (!s) {
    *err = "cannot start a TLS session";
    return false;
  }
  int rc;
  // Non-fatal results, such as a warning alert, only mean the call has to be repeated.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  // The last flight of the handshake still goes out inside PRELOGIN.
  const bool sent = t_.flush();
  // Cleared only after the flush, on failure too, so a collected alert still goes out wrapped.
  t_.in_prelogin = false;
  if (rc < 0) {
    *err = gnutls_strerror(rc);
    return false;
  }
  if (!sent) *err = "the client went away during the TLS handshake";
  return sent;
}

bool TlsChannel::send_all(const void* p, size_t n) {
  auto s = static_cast<gnutls_session_t>(session_);
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // One call takes at most one record, 16384 bytes by default, so 40000 bytes need three rounds:
    // 16384, 16384 and 7232.
    ssize_t w = gnutls_record_send(s, b, n);
    if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool TlsChannel::recv_all(uint8_t* b, size_t n) {
  auto s = static_cast<gnutls_session_t>(session_);
  while (n > 0) {
    ssize_t r = gnutls_record_recv(s, b, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    // Zero means the peer closed the stream. Bytes read before that stay in the buffer, but the
    // call still fails.
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool TlsChannel::buffered() const {
  // Counts decrypted bytes GnuTLS already holds. Polling the socket cannot reveal them, so a
  // caller about to wait for input should ask here first.
  return gnutls_record_check_pending(static_cast<gnutls_session_t>(session_)) > 0;
}

}  // namespace zts
