// What crosses the wire where db-lib hides it: PRELOGIN, token order and DONE flags,
// packet splitting, ATTENTION acknowledgements, transaction descriptors, the journal file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "raw_client.h"
#include "test_server.h"

using zts::Item;
using zts::ResultSet;
using namespace std::chrono_literals;

namespace {

// One decoded token. walk fills only the fields its type carries, so the rest stay zero or empty
// and tests can compare them directly.
struct Token {
  uint8_t type;
  uint16_t status = 0;         // DONE*
  uint64_t count = 0;          // DONE*
  uint32_t number = 0;         // INFO/ERROR number, ENVCHANGE type, RETURNSTATUS value
  std::vector<uint8_t> body;   // ENVCHANGE / LOGINACK bodies
};

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return uint32_t(u16(p)) | (uint32_t(u16(p + 2)) << 16); }

// Walks a token stream whose result columns are all NOT NULL int.
std::vector<Token> walk(const std::vector<uint8_t>& m) {
  // i is the read position. ncols outlives each token, because a row carries no length and can
  // only be measured with the column count of the latest 0x81 token.
  std::vector<Token> out;
  size_t i = 0, ncols = 0;
  while (i < m.size()) {
    Token t;
    t.type = m[i++];
    switch (t.type) {
      case 0xFD: case 0xFE: case 0xFF:
        t.status = u16(&m[i]);
        // The count follows two 16-bit fields, status and current command, so it starts at offset
        // 4, and the whole body is 12 bytes.
        std::memcpy(&t.count, &m[i + 4], 8);
        i += 12;
        break;
      case 0x79:
        t.number = u32(&m[i]);
        i += 4;
        break;
      case 0x81:
        ncols = u16(&m[i]);
        i += 2;
        for (size_t c = 0; c < ncols; ++c) {
          // Four bytes of user type and two of flags precede the type byte. The name follows as a
          // character count and UTF-16 text, so column "a" takes 7 + 1 + 2 = 10 bytes.
          EXPECT_EQ(m[i + 6], 0x38) << "walker knows only NOT NULL int";
          i += 7;
          i += 1 + 2 * m[i];
        }
        break;
      case 0xD1:
        // Each int is four bytes with no length prefix: two columns make an 8-byte row. A nullable
        // column would break this step.
        i += 4 * ncols;
        break;
      default: {  // tokens with a 16-bit length
        // The length does not count its own two bytes, hence the extra 2 when advancing. Body
        // offsets in the tests start after it.
        size_t len = u16(&m[i]);
        t.body.assign(m.begin() + long(i + 2), m.begin() + long(i + 2 + len));
        if (t.type == 0xAA || t.type == 0xAB) t.number = u32(&m[i + 2]);
        if (t.type == 0xE3) t.number = m[i + 2];
        i += 2 + len;
      }
    }
    out.push_back(t);
  }
  return out;
}

// Both columns must stay NOT NULL int, or walk loses its place in the rows.
ResultSet ints(int rows) {
  ResultSet rs;
  rs.columns = {{"a", "int", false}, {"b", "int", false}};
  for (int i = 0; i < rows; ++i) rs.rows.push_back({std::to_string(i), "7"});
  return rs;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc.responders = {
        {"many", false,
         {Item::Result(ints(2)), Item::RowCount(3), Item::Print("p"),
          Item::Error(208, 16, 1, "Invalid object name 'x'.")}},
        {"big", false, {Item::Result(ints(1000))}},
        {"hang", false, {Item::Hang()}},
        {"proc", false, {Item::Result(ints(1)), Item::ReturnStatus(-6)}, true},
        {"print", false, {Item::Print("only")}},
    };
    server = std::make_unique<zts::Server>(sc);
    port = server->Start();
  }
  // A failed ASSERT here leaves only this helper. The test body carries on with the failure
  // recorded.
  void login(uint32_t packet = 4096) {
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Login("u", "p", "", &reply, packet));
  }
  // Uses EXPECT because ASSERT needs a function returning void. The tokens are copies, so they
  // stay valid when the next call reuses reply.
  std::vector<Token> ask(const std::string& sql) {
    EXPECT_TRUE(c.SendBatch(sql));
    EXPECT_TRUE(c.ReadMessage(&reply));
    return walk(reply);
  }
  zts::Scenario sc;
  std::unique_ptr<zts::Server> server;
  uint16_t port = 0;
  zts::RawClient c;
  std::vector<uint8_t> reply;
};

TEST_F(WireTest, PreloginRefusesEncryptionAndLoginReplyIsInOrder) {
  ASSERT_TRUE(c.Connect(port));
  // Two 5-byte option entries and the 0xFF terminator fill 11 bytes, so the version data starts at
  // offset 11 and, being 6 bytes long, puts the encryption byte at 17.
  std::vector<uint8_t> pre = {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xFF, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(c.SendPacket(0x12, pre));
  ASSERT_TRUE(c.ReadMessage(&reply));
  // Options: token, offset, length (big-endian); find ENCRYPTION and MARS.
  std::map<uint8_t, std::vector<uint8_t>> opts;
  for (size_t i = 0; reply[i] != 0xFF; i += 5) {
    // Offsets count from the start of the message and are big-endian, so u16 cannot read them.
    size_t off = (reply[i + 1] << 8) | reply[i + 2], len = (reply[i + 3] << 8) | reply[i + 4];
    opts[reply[i]].assign(reply.begin() + long(off), reply.begin() + long(off + len));
  }
  EXPECT_EQ(opts[0x01], std::vector<uint8_t>{0x02});  // ENCRYPT_NOT_SUP
  EXPECT_EQ(opts[0x04], std::vector<uint8_t>{0x00});  // no MARS
  EXPECT_EQ(opts[0x00][0], 16);                       // version major

  zts::RawClient c2;
  ASSERT_TRUE(c2.Connect(port));
  ASSERT_TRUE(c2.Login("u", "p", "", &reply, 8192));
  auto t = walk(reply);
  std::vector<std::pair<uint8_t, uint32_t>> kinds;
  for (const auto& k : t) kinds.emplace_back(k.type, k.number);
  // The second number is the change type for 0xE3 and the message number for 0xAB. It stays 0 for
  // 0xAD and 0xFD, where walk sets none.
  const std::vector<std::pair<uint8_t, uint32_t>> want = {
      {0xE3, 1}, {0xAB, 5701}, {0xE3, 7}, {0xE3, 2}, {0xAB, 5703}, {0xAD, 0}, {0xE3, 4},
      {0xFD, 0}};
  EXPECT_EQ(kinds, want);
  const auto& ack = t[5].body;
  EXPECT_EQ(ack[0], 1);
  // The TDS version, 7.4, sent high byte first, after the interface byte.
  EXPECT_EQ(std::vector<uint8_t>(ack.begin() + 1, ack.begin() + 5),
            (std::vector<uint8_t>{0x74, 0, 0, 4}));
  EXPECT_EQ(t.back().status, 0);
}

TEST_F(WireTest, DoneFlagsAndCounts) {
  login();
  auto t = ask("many");
  std::vector<uint8_t> types;
  for (const auto& k : t) types.push_back(k.type);
  // The rows and the bare row count each end in their own 0xFD. The print and the error get none,
  // so the last 0xFD closes the batch.
  EXPECT_EQ(types, (std::vector<uint8_t>{0x81, 0xD1, 0xD1, 0xFD, 0xFD, 0xAB, 0xAA, 0xFD}));
  EXPECT_EQ(t[3].status, 0x11);  // MORE | COUNT
  EXPECT_EQ(t[3].count, 2u);
  EXPECT_EQ(t[4].status, 0x11);
  EXPECT_EQ(t[4].count, 3u);
  EXPECT_EQ(t[6].number, 208u);
  EXPECT_EQ(t[7].status, 0x02);  // ERROR, final

  t = ask("print");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].type, 0xFD);
  EXPECT_EQ(t[1].status, 0);

  t = ask("proc");
  types.clear();
  for (const auto& k : t) types.push_back(k.type);
  // Inside a procedure the result ends with 0xFF, and the return status comes just before the
  // closing 0xFE.
  EXPECT_EQ(types, (std::vector<uint8_t>{0x81, 0xD1, 0xFF, 0x79, 0xFE}));
  EXPECT_EQ(t[2].status, 0x11);
  // walk stores the status unsigned, so -6 arrives as 4294967290 and needs the cast back.
  EXPECT_EQ(int32_t(t[3].number), -6);
  EXPECT_EQ(t[4].status, 0);
}

TEST_F(WireTest, RepliesAreSplitAtTheNegotiatedPacketSize) {
  for (uint32_t size : {512u, 4096u}) {
    // Logs in again on each pass, since the packet size is requested at login.
    login(size);
    std::vector<size_t> sizes;
    ASSERT_TRUE(c.SendBatch("big"));
    ASSERT_TRUE(c.ReadMessage(&reply, &sizes));
    // A row is 9 bytes, the token and two ints, so 1000 rows make 9000 bytes and need a third
    // packet even at 4096.
    ASSERT_GT(sizes.size(), 2u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], size);
    EXPECT_LE(sizes.back(), size);
    EXPECT_EQ(walk(reply).back().count, 1000u);
  }
}

TEST_F(WireTest, AttentionIsAcknowledged) {
  login();
  // While a hang is pending.
  ASSERT_TRUE(c.SendBatch("hang"));
  // Gives the server time to take up the batch, so that the attention meets a pending hang.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.SendAttention());
  ASSERT_TRUE(c.ReadMessage(&reply));
  auto t = walk(reply);
  // The acknowledgement must be the whole reply: a single DONE with the attention bit, and nothing
  // from the interrupted batch.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].status, 0x20);
  // After a reply that had already ended.
  ask("print");
  ASSERT_TRUE(c.SendAttention());
  ASSERT_TRUE(c.ReadMessage(&reply));
  EXPECT_EQ(walk(reply).at(0).status, 0x20);
  // The session goes on.
  EXPECT_EQ(ask("print").back().status, 0);
  EXPECT_EQ(server->Journal().at(0).attentions, 2);
}

TEST_F(WireTest, TransactionDescriptors) {
  login();
  auto begin = ask("BEGIN TRANSACTION");
  ASSERT_EQ(begin[0].type, 0xE3);
  ASSERT_EQ(begin[0].number, 8u);
  // type, new value (8 bytes), old value (none)
  ASSERT_EQ(begin[0].body.size(), 11u);
  EXPECT_EQ(begin[0].body[1], 8);
  EXPECT_EQ(begin[0].body[10], 0);
  // Bytes 2 to 9 hold the descriptor, after the change type and the length byte. 1 + 1 + 8 + 1
  // gives the 11 bytes checked above.
  std::vector<uint8_t> id(begin[0].body.begin() + 2, begin[0].body.begin() + 10);
  auto commit = ask("COMMIT TRANSACTION");
  ASSERT_EQ(commit[0].number, 9u);
  EXPECT_EQ(commit[0].body[1], 0);
  // Commit mirrors begin: the new value is empty, so the old value's length sits at 2 and its
  // bytes start at 3. They must equal the id handed out by begin.
  EXPECT_EQ(std::vector<uint8_t>(commit[0].body.begin() + 3, commit[0].body.end()), id);
  ask("BEGIN TRAN");
  auto rollback = ask("ROLLBACK TRAN");
  EXPECT_EQ(rollback[0].number, 10u);
  // The rollback has ended the second transaction, so none is open and the commit must fail with
  // 3902.
  auto again = ask("COMMIT");
  EXPECT_EQ(again[0].type, 0xAA);
  EXPECT_EQ(again[0].number, 3902u);
}

TEST(JournalFile, OneJsonLinePerEvent) {
  std::string path = ::testing::TempDir() + "/zts_journal.jsonl";
  {
    // The inner scope destroys the server before the file is read back.
    zts::Scenario sc;
    zts::Server server(sc);
    server.SetJournalFile(path);
    uint16_t port = server.Start();
    zts::RawClient c;
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Login("ann", "pw", "master", &reply));
    ASSERT_TRUE(c.SendBatch("PRINT 'a \"quoted\" é'"));
    ASSERT_TRUE(c.ReadMessage(&reply));
    c.Close();
    // Waits for the server to see the disconnect, so the close event is recorded before shutdown.
    ASSERT_TRUE(server.WaitForClosed(1, 5s));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("event":"login","spid":51,"accepted":true,"user":"ann","password_sent":true,)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("prelogin_encryption":2,"encrypted":false})"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("pw"), std::string::npos) << "the journal file must not hold the password";
  // Compares the whole line: inner quotes are escaped with a backslash, while é stays plain UTF-8.
  EXPECT_EQ(lines[1], R"({"event":"batch","spid":51,"text":"PRINT 'a \"quoted\" é'"})");
  EXPECT_EQ(lines[2], R"({"event":"close","spid":51})");
}

}  // namespace
