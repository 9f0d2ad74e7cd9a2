// TLS as SQL Server runs it: PRELOGIN's encryption answers, the handshake inside PRELOGIN
// packets, then the whole session (or the login alone) over TLS, through the real db-lib.
#include <gtest/gtest.h>

#include <thread>

#include "dblib_client.h"
#include "raw_client.h"
#include "test_server.h"

using namespace ztest;
using zts::Item;
using zts::ResultSet;
using zts::Tls;
using namespace std::chrono_literals;

namespace {

constexpr char kEncryptOption[] =
    "SELECT CAST(CONNECTIONPROPERTY('encrypt_option') AS nvarchar(10))";

// The ENCRYPTION byte of a PRELOGIN answer, or -1.
int encryption_of(const std::vector<uint8_t>& reply) {
  // The answer starts with a table of five-byte entries: a token, a two-byte offset and a two-byte
  // length, high byte first, ended by 0xFF. The entry 01 00 11 00 01 therefore points at byte 17.
  // The size check stops the walk if the table is cut short.
  for (size_t i = 0; i + 5 <= reply.size() && reply[i] != 0xFF; i += 5) {
    const size_t off = (reply[i + 1] << 8) | reply[i + 2];
    // The offset comes from the reply itself, so it is checked against the size before use. One
    // that points past the end leads to -1.
    if (reply[i] == 0x01 && off < reply.size()) return reply[off];
  }
  return -1;
}

std::unique_ptr<zts::Server> serve(Tls tls, uint16_t* port) {
  zts::Scenario sc;
  sc.tls = tls;
  ResultSet rs;
  rs.columns = {{"n", "int", false}, {"s", "nvarchar(4000)", true}};
  // Each row has 3000 characters, 6000 bytes in UTF-16, so the whole result is about 600 KB and
  // needs many packets at either packet size tested.
  for (int i = 0; i < 100; ++i) rs.rows.push_back({std::to_string(i), std::string(3000, 'x')});
  sc.responders = {{"SELECT big", false, {Item::Result(rs)}},
                   {"SELECT slow", false, {Item::Delay(3000ms), Item::Result(rs)}}};
  auto server = std::make_unique<zts::Server>(sc);
  *port = server->Start();
  return server;
}

// The two marker texts differ from TRUE and FALSE, so a missing row or a null fails the comparison
// and shows which of them it was.
std::string encrypt_option(DBPROCESS* db) {
  Batch b = run(db, kEncryptOption);
  if (b.results.empty() || b.results[0].rows.empty()) return "<none>";
  return b.results[0].rows[0][0].value_or("<null>");
}

TEST(Tls, PreloginAnswersAsSqlServer) {
  // Client's ENCRYPTION byte: 0 off, 1 on, 2 not supported, 3 required.
  const struct {
    // The answer depends on both sides. With TLS offered, for example, a client sending 3 is
    // answered 1, and one sending 2 gets 2 and goes on in clear.
    Tls tls;
    uint8_t client;
    int answer;
    bool turned_away;
  } cases[] = {
      {Tls::kOff, 0, 2, false},      {Tls::kOff, 1, 2, false},      {Tls::kOff, 2, 2, false},
      {Tls::kOffered, 0, 0, false},  {Tls::kOffered, 1, 1, false},  {Tls::kOffered, 2, 2, false},
      {Tls::kOffered, 3, 1, false},  {Tls::kRequired, 0, 3, false}, {Tls::kRequired, 1, 3, false},
      {Tls::kRequired, 2, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tls " + std::to_string(int(c.tls)) + ", client " + std::to_string(c.client));
    uint16_t port = 0;
    auto server = serve(c.tls, &port);
    zts::RawClient raw;
    ASSERT_TRUE(raw.Connect(port));
    // The table takes 5 + 5 + 1 = 11 bytes, so the six version bytes start at offset 11 and the
    // encryption byte sits at offset 17. Changing the entries means changing these offsets too.
    ASSERT_TRUE(raw.SendPacket(0x12, {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xFF, 1, 0, 0, 0, 0,
                                      0, c.client}));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(raw.ReadMessage(&reply));
    EXPECT_EQ(encryption_of(reply), c.answer);
    // A client that cannot encrypt is not served by a server that requires it.
    if (c.turned_away) {
      EXPECT_FALSE(raw.ReadMessage(&reply));
    }
    // A certificate is expected exactly when TLS is not off. Comparing find with 0 demands that
    // the text begins with the PEM header.
    EXPECT_EQ(server->CertificatePem().find("-----BEGIN CERTIFICATE-----") == 0,
              c.tls != Tls::kOff);
  }
}

TEST(Tls, RequiredEncryptsTheWholeSession) {
  uint16_t port = 0;
  auto server = serve(Tls::kRequired, &port);
  for (int packet : {4096, 16384}) {
    // The 1 s time-out is what makes "SELECT slow", delayed by 3 s, end in an ATTENTION. The other
    // batches must be answered within it.
    DBPROCESS* db = open_session(port, "u", "Secret#1", "", 1, "zts-tls", packet);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(encrypt_option(db), "TRUE");
    // Replies of many packets, each split over TLS records.
    Batch b = run(db, "SELECT big");
    ASSERT_EQ(b.results.size(), 1u);
    ASSERT_EQ(b.results[0].rows.size(), 100u);
    EXPECT_EQ(b.results[0].rows[99][1], std::string(3000, 'x'));
    // The time-out's ATTENTION arrives through TLS too, and the session goes on.
    thread_errors().clear();
    run(db, "SELECT slow");
    bool timed_out = false;
    for (const auto& e : thread_errors()) timed_out |= e.number == SYBETIME;
    EXPECT_TRUE(timed_out);
    ASSERT_FALSE(DBDEAD(db));
    // A full set of 100 rows after the cancel shows that the TLS stream and the packets within it
    // are still in step.
    EXPECT_EQ(run(db, "SELECT big").results.at(0).rows.size(), 100u);
    dbclose(db);
  }
  ASSERT_TRUE(server->WaitForClosed(2, 5s));
  for (const auto& c : server->Journal()) {
    EXPECT_TRUE(c.encrypted);
    // The server can only record the right password if it decrypted the login correctly.
    EXPECT_EQ(c.login.password, "Secret#1");
    EXPECT_EQ(c.login.prelogin_encryption, 0);  // db-lib: encryption where offered
    EXPECT_EQ(c.attentions, 1);
  }
}

TEST(Tls, KillEndsAnEncryptedSession) {
  uint16_t port = 0;
  auto server = serve(Tls::kRequired, &port);
  DBPROCESS* a = open_session(port, "u", "p");
  DBPROCESS* b = open_session(port, "u", "p");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(run(b, "KILL " + std::to_string(dbspid(a))).sent);
  ASSERT_TRUE(server->WaitForClosed(1, 5s));
  // The KILL has already closed the connection on the server's side, and db-lib notices when it
  // next uses it.
  run(a, "SELECT big");
  EXPECT_TRUE(DBDEAD(a));
  dbclose(a);
  dbclose(b);
}

TEST(Tls, OfferedEncryptsTheLoginAlone) {
  uint16_t port = 0;
  auto server = serve(Tls::kOffered, &port);
  DBPROCESS* db = open_session(port, "u", "Secret#1");
  ASSERT_NE(db, nullptr);
  // Encryption ends once the login is through, so a batch sent afterwards sees an unencrypted
  // connection.
  EXPECT_EQ(encrypt_option(db), "FALSE");
  EXPECT_EQ(run(db, "SELECT big").results.at(0).rows.size(), 100u);
  dbclose(db);
  auto j = server->Journal();
  ASSERT_EQ(j.size(), 1u);
  // The flag describes the session after the login, which is why it is false even though the login
  // itself came through TLS.
  EXPECT_FALSE(j[0].encrypted);
  EXPECT_EQ(j[0].login.password, "Secret#1");  // read from inside TLS
  EXPECT_EQ(j[0].login.prelogin_encryption, 0);
}

TEST(Tls, PlainServerAnswersFalse) {
  uint16_t port = 0;
  auto server = serve(Tls::kOff, &port);
  DBPROCESS* db = open_session(port, "u", "p");
  ASSERT_NE(db, nullptr);
  // The server answers 2 when TLS is off, and db-lib then carries on in clear and does not refuse
  // the login.
  EXPECT_EQ(encrypt_option(db), "FALSE");
  dbclose(db);
  EXPECT_FALSE(server->Journal().at(0).encrypted);
  EXPECT_EQ(server->CertificatePem(), "");
}

}  // namespace
