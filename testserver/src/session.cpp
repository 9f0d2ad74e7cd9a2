/*
 * Speaks the server side of TDS on one socket: prelogin and TLS, login, then one reply for each
 * client message until the connection ends. run_connection builds a Session, whose run calls login
 * and then passes batches to handle_batch, which answers from a matching responder or else from
 * the builtins. Replies go through Reply, which holds each DONE token back until it is known
 * whether more follows. The item functions return false once the reply is already over, and their
 * callers must then add nothing to it.
 */
#include "session.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "charset.h"
#include "login.h"

namespace zts {

namespace {
constexpr size_t kMaxMessage = 64u << 20;    // larger client messages end the connection
constexpr size_t kDefaultPacket = 4096;
// How many rows go out between two looks for a client's cancel; a lower number reacts sooner but
// polls more often.
constexpr int kAttentionCheckRows = 256;


// Counts UTF-8 characters, not bytes, so a cut never splits one. Bytes of the form 10xxxxxx belong
// to the character before them: with n = 1, a text starting with a two-byte letter gives both
// bytes.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}
}  // namespace

// ---- Reply ------------------------------------------------------------------------------

Reply::Reply(Session& s) : s_(s) {}

// Sends the held DONE. Its "more" bit depends on what comes next, which is why it could not be
// sent when it was made.
void Reply::flush_pending(bool more) {
  if (!has_pending_) return;
  has_pending_ = false;
  s_.scratch.clear();
  tok_done(s_.scratch, p_tok_, uint16_t(p_status_ | (more ? kDoneMore : 0)), p_cmd_, p_count_,
           s_.tds72);
  s_.w.put(s_.scratch);
}

void Reply::token(const Bytes& b) {
  flush_pending(true);
  s_.w.put(b);
}

// Two calls in a row send the first DONE with the "more" bit and hold the second.
void Reply::done(TokenType tok, uint16_t status, uint16_t curcmd, uint64_t count) {
  flush_pending(true);
  has_pending_ = true;
  p_tok_ = tok;
  p_status_ = status;
  p_cmd_ = curcmd;
  p_count_ = count;
}

void Reply::finish() {
  // A reply without statements still needs a DONE, or the client would wait for one.
  if (!has_pending_) done(kTokDone, kDoneFinal, kCmdNone, 0);
  flush_pending(false);
  s_.w.end_message();
}

// Forgets the held DONE and sends what is buffered without ending the message, so the client is
// left with an unfinished reply.
void Reply::cut() {
  has_pending_ = false;
  s_.w.flush_partial();
}

// Ends the message itself, so finish must not follow. A DONE still held goes out first, marked as
// having more after it.
void Reply::attention() {
  flush_pending(true);
  s_.scratch.clear();
  tok_done(s_.scratch, kTokDone, kDoneAttn, kCmdNone, 0, s_.tds72);
  s_.w.put(s_.scratch);
  s_.w.end_message();
}

// The flag, not m.kind, picks the token that is written.
void Reply::message(const Message& m, bool error) {
  Bytes b;
  tok_message(b, error, m.number, m.state, m.severity, m.text, s_.st.scenario.server_name,
              m.procedure, m.line, s_.tds72);
  token(b);
}

void Reply::error(int number, int severity, int state, const std::string& text) {
  Message m;
  m.kind = MessageKind::kError;
  m.number = number;
  m.severity = severity;
  m.state = state;
  m.text = text;
  message(m, true);
}

void Reply::failed_statement(int number, int severity, int state, const std::string& text) {
  error(number, severity, state, text);
  done(kTokDone, kDoneError, kCmdNone, 0);
}

// ---- Session ----------------------------------------------------------------------------

Session::Session(ServerState& st_, int fd_)
    : st(st_), fd(fd_), link(fd_), w(link, 0, kDefaultPacket) {}

// Joins packets until one has the end-of-message bit 0x01 in its status. The type comes from the
// first packet, and false means that the read failed or the message grew too large.
bool Session::read_message(uint8_t* type, std::vector<uint8_t>* data) {
  data->clear();
  for (;;) {
    uint8_t t, status;
    size_t before = data->size();
    if (!read_packet(link, &t, &status, data)) return false;
    if (before == 0) *type = t;
    // Checked while packets arrive, so a client that never ends its message cannot make the buffer
    // grow without bound.
    if (data->size() > kMaxMessage) return false;
    if (status & 0x01) return true;
  }
}

// A negative timeout waits without limit, and 0 only looks. An ATTENTION is journaled here, but
// answering it is left to the caller.
Input Session::wait_input(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = -1;
    // Worked out anew on every turn, so a signal or an ignored packet does not lengthen the wait.
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
      left = ms < 0 ? 0 : int(ms);
    }
    // Bytes TLS already decrypted are not seen by a poll of the socket.
    if (!link.buffered()) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Input::kClosed;
      if (r == 0) return Input::kNone;
    }
    uint8_t t, status;
    std::vector<uint8_t> payload;
    if (!read_packet(link, &t, &status, &payload)) {
      closed = true;
      return Input::kClosed;
    }
    if (t == kPktAttention) {
      st.add_attention(rec);
      return Input::kAttention;
    }
    // Anything else during a reply breaks the protocol's turn-taking: ignore it.
    if (timeout_ms == 0) return Input::kNone;
  }
}

// The descriptor stays open: Server::Impl::connection_done closes it once the thread is finished
// with it.
void Session::drop() {
  ::shutdown(fd, SHUT_RDWR);
  closed = true;
}

// The answer goes out in plain bytes, and only then does the TLS handshake start on the same
// socket. False ends the connection.
bool Session::prelogin(const std::vector<uint8_t>& msg, LoginRecord* lr, bool* login_only) {
  const int client = prelogin_encryption(msg);
  lr->prelogin_encryption = client;
  const uint8_t answer = encryption_answer(st.scenario.tls, client);
  w.put(prelogin_reply(st.ver_major, st.ver_minor, st.ver_build, answer));
  if (!w.end_message()) return false;
  if (answer == kEncryptNotSup) return true;
  // Required, but the client cannot: SQL Server ends the connection after its answer.
  if (client != kEncryptOff && client != kEncryptOn && client != kEncryptReq) return false;
  tls = std::make_unique<TlsChannel>(fd, *st.tls_identity);
  std::string err;
  if (!tls->handshake(&err)) {
    std::fprintf(stderr, "zelk-testserver: TLS handshake failed: %s\n", err.c_str());
    return false;
  }
  link.set_secure(tls.get());
  *login_only = answer == kEncryptOff;
  return true;
}

// A client may skip PRELOGIN and send LOGIN7 at once. After a PRELOGIN a second message is read,
// through TLS if that was agreed.
bool Session::read_login7(LoginRecord* lr) {
  uint8_t type = 0;
  std::vector<uint8_t> msg;
  if (!read_message(&type, &msg)) return false;
  if (type == kPktPrelogin) {
    bool login_only = false;
    if (!prelogin(msg, lr, &login_only)) return false;
    if (!read_message(&type, &msg)) return false;
    // Encryption of the login alone: the rest of the connection is plain again.
    if (login_only) link.set_secure(nullptr);
  }
  // Read after the switch above, so it tells how the rest of the connection runs: a login-only
  // encryption counts as plain.
  encrypted = link.secure();
  return type == kPktLogin7 && parse_login7(msg, lr);
}

void Session::hang_in_login(const LoginRecord& lr) {
  {
    // Released before add_connection, which locks the same mutex.
    std::lock_guard<std::mutex> g(st.mu);
    spid = st.next_spid++;
  }
  rec = st.add_connection(lr, false, encrypted, spid, fd);
  // Short waits let the thread notice that the server is stopping. An ATTENTION from the client
  // ends the hang too.
  while (!st.stopping && wait_input(200) == Input::kNone) {
  }
}

void Session::take_spid() {
  std::lock_guard<std::mutex> g(st.mu);
  // Session ids are smallint, as SQL Server's: past the last they wrap round to the first,
  // passing over ids still in use, so a long run never answers an id out of range.
  do {
    spid = st.next_spid;
    // Moved on under the lock, so two logins at the same time get different ids even before either
    // is in live.
    st.next_spid = spid >= kLastSpid ? kFirstSpid : spid + 1;
  } while (st.live.count(spid));
}

void Session::start_settings(const LoginRecord& lr) {
  // The login's language when the server knows it, else the server's default.
  if (!language_name(lr.language).empty()) language = language_name(lr.language);
  // OptionFlags2's fODBC bit: the server sets the options an ODBC driver expects.
  constexpr uint8_t kOdbcFlag = 0x02;
  if (lr.option_flags2 & kOdbcFlag) {
    set_option("ANSI_DEFAULTS", true);
    // ANSI_DEFAULTS has just turned this option and the next one on, so these two lines must come
    // after it.
    set_option("IMPLICIT_TRANSACTIONS", false);
    set_option("CURSOR_CLOSE_ON_COMMIT", false);
    set_option("CONCAT_NULL_YIELDS_NULL", true);
  }
}

// One message carries the session's database, collation, language and packet size together with
// the login acknowledgement.
void Session::send_login_ack(Reply& r, uint32_t version, size_t packet_size) {
  const Scenario& sc = st.scenario;
  Bytes b;
  tok_env_text(b, kEnvDatabase, database, "master");
  tok_message(b, false, 5701, 2, 0, "Changed database context to '" + database + "'.",
              sc.server_name, "", 1, tds72);
  tok_env_bytes(b, kEnvCollation, kCollation, 5, nullptr, 0);
  tok_env_text(b, kEnvLanguage, language, "");
  tok_message(b, false, 5703, 1, 0, "Changed language setting to " + language + ".",
              sc.server_name, "", 1, tds72);
  tok_loginack(b, version, "Microsoft SQL Server", st.ver_major, st.ver_minor, st.ver_build);
  tok_env_text(b, kEnvPacketSize, std::to_string(packet_size), std::to_string(packet_size));
  r.token(b);
  r.finish();
}

bool Session::login() {
  LoginRecord lr;
  if (!read_login7(&lr)) return false;
  if (st.scenario.login_hang) {
    hang_in_login(lr);
    return false;
  }

  // The version this server speaks: 7.4, or the client's when it asks for less.
  uint32_t version = lr.tds_version < 0x74000004 ? lr.tds_version : 0x74000004;
  // Decides the token layouts for the whole session: a client asking for 0x71000001 gets the older
  // ones, one asking for 0x74000004 the newer.
  tds72 = version >= 0x72090002;
  const Scenario& sc = st.scenario;

  // An empty login list accepts every user.
  bool user_ok = sc.logins.empty();
  for (const auto& l : sc.logins) {
    if (l.user == lr.user && l.password == lr.password) user_ok = true;
  }
  std::string db = lr.database.empty() ? "master" : lr.database;
  std::string db_found;
  for (const auto& d : sc.databases) {
    // Names compare without regard to case, and the scenario's spelling is kept: a request for
    // "MASTER" finds "master" and reports it that way.
    if (strcasecmp(d.c_str(), db.c_str()) == 0) db_found = d;
  }
  bool accepted = user_ok && !db_found.empty();
  // A refused login gets an id and a journal record as well; the record needs the id, so it comes
  // first.
  take_spid();
  w.set_spid(uint16_t(spid));
  rec = st.add_connection(lr, accepted, encrypted, spid, fd);

  Reply r(*this);
  if (!accepted) {
    // A wrong database is named only to a user whose login was right; the general failure follows
    // in both cases.
    if (user_ok) {
      r.error(4060, 11, 1,
              "Cannot open database \"" + db + "\" requested by the login. The login failed.");
    }
    r.error(18456, 14, 1, "Login failed for user '" + lr.user + "'.");
    r.done(kTokDone, kDoneError, kCmdNone, 0);
    r.finish();
    return false;
  }
  database = db_found;
  start_settings(lr);
  // Slept in steps of 10 ms, so that Stop need not wait out a long delay.
  for (auto waited = std::chrono::milliseconds(0); waited < sc.login_delay && !st.stopping;
       waited += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // For example 0 becomes 4096, 100 becomes 512 and 65535 becomes 32767.
  size_t psize = lr.packet_size == 0 ? kDefaultPacket : lr.packet_size;
  if (psize < 512) psize = 512;
  if (psize > 32767) psize = 32767;
  send_login_ack(r, version, psize);
  // Comes after the acknowledgement, which is what tells the client the new size and so still goes
  // out in the old one.
  w.set_packet_size(psize);
  return w.ok();
}

// True means that the reply goes on, even if the result could not be encoded and an error took its
// place. False means that the connection was dropped or closed, or an ATTENTION was answered.
bool Session::send_result(Reply& r, const ResultSet& rs, int64_t drop_after,
                          TokenType done_tok) {
  std::vector<ColType> types(rs.columns.size());
  std::vector<std::string> names(rs.columns.size());
  std::string err;
  for (size_t i = 0; i < rs.columns.size(); ++i) {
    if (!parse_type(rs.columns[i].type, &types[i], &err)) {
      r.failed_statement(50000, 16, 1, "zelk-testserver: column " + rs.columns[i].name + ": " + err);
      return true;
    }
    types[i].nullable = rs.columns[i].nullable;
    names[i] = rs.columns[i].name;
  }
  // Rows are encoded once; repeats copy the bytes.
  if (cut_answer && drop_after < 0) {
    drop_after = int64_t(rs.rows.size()) * (rs.repeat > 0 ? rs.repeat : 0) / 2;
  }
  Bytes block;
  // Each entry is where a row ends in block: rows of 5 and 7 bytes give 5 and 12, so the second is
  // bytes 5 to 11. All rows are encoded before the metadata goes out, so that a bad value can be
  // reported with nothing of the result sent.
  std::vector<size_t> ends;
  ends.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    block.u8(kTokRow);
    for (size_t i = 0; i < types.size(); ++i) {
      // A row shorter than the column list is filled up with nulls.
      Cell cell = i < row.size() ? row[i] : Cell();
      if (!encode_value(block, types[i], cell, &err, textsize)) {
        r.failed_statement(50000, 16, 1,
                           "zelk-testserver: column " + names[i] + ": " + err);
        return true;
      }
    }
    ends.push_back(block.size());
  }
  Bytes meta;
  tok_colmetadata(meta, types, names, tds72);
  r.token(meta);
  int64_t sent = 0;
  int since_check = 0;
  for (int64_t rep = 0; rep < rs.repeat; ++rep) {
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      // Tested before each row, so a limit of 0 sends the column metadata and no row.
      if (drop_after >= 0 && sent >= drop_after) {
        w.flush_partial();
        drop();
        return false;
      }
      w.put_small(block.data() + start, ends[k] - start);
      start = ends[k];
      ++sent;
      if (++since_check >= kAttentionCheckRows) {
        since_check = 0;
        if (!w.ok()) {
          closed = true;
          return false;
        }
        Input in = wait_input(0);
        if (in == Input::kAttention) {
          r.attention();
          return false;
        }
        if (in == Input::kClosed) return false;
      }
    }
  }
  // The limit was not reached inside the loop: every row has gone out, and the connection is
  // dropped in place of the final DONE.
  if (drop_after >= 0) {
    w.flush_partial();
    drop();
    return false;
  }
  r.done(done_tok, kDoneCount, kCmdSelect, uint64_t(sent));
  return true;
}

void Session::drop_item(Reply& r, const Item& it, TokenType done_tok) {
  if (it.drop_after_rows >= 0) {
    // A result that could not be encoded comes back unsent: drop all the same.
    if (!send_result(r, it.result, it.drop_after_rows, done_tok)) return;
  }
  w.flush_partial();
  drop();
}

// With either option on, the statement fails with error 8115. With both off it succeeds with a
// notice and the row count.
void Session::overflow(Reply& r, TokenType done_tok, int64_t row_count) {
  if (option("ANSI_WARNINGS") || option("ARITHABORT")) {
    terminated(r, done_tok, 8115, 2,
               "Arithmetic overflow error converting expression to data type int.");
    return;
  }
  Message m;
  m.number = 3606;
  m.severity = 10;
  m.text = "Arithmetic overflow occurred.";
  r.message(m, false);
  r.done(done_tok, kDoneCount, kCmdInsert, uint64_t(row_count));
}

// True leaves the reply open for the caller to finish. False means that it must not be touched
// again.
bool Session::run_items(Reply& r, const std::vector<Item>& items, bool procedure) {
  TokenType done_tok = procedure ? kTokDoneInProc : kTokDone;
  // Set by a drop item without columns and used up by the next result; items in between run as
  // usual.
  int64_t drop_next = -1;
  for (const auto& it : items) {
    switch (it.kind) {
      case Item::Kind::kResult:
        if (!send_result(r, it.result, drop_next, done_tok)) return false;
        drop_next = -1;
        break;
      case Item::Kind::kRowCount:
        r.done(done_tok, kDoneCount, kCmdInsert, uint64_t(it.row_count));
        break;
      case Item::Kind::kMessage: {
        bool err = it.message.kind == MessageKind::kError;
        r.message(it.message, err);
        // Each error also closes its statement, so the client sees a DONE with the error bit right
        // after it.
        if (err) r.done(done_tok, kDoneError, kCmdNone, 0);
        break;
      }
      case Item::Kind::kDelay: {
        // Lets the client have what was written so far during the wait. A held DONE stays back, as
        // what follows is not known yet.
        w.flush_partial();
        Input in = wait_input(int(it.delay.count()));
        if (in == Input::kAttention) {
          r.attention();
          return false;
        }
        if (in == Input::kClosed) return false;
        break;
      }
      case Item::Kind::kDrop:
        if (it.drop_after_rows >= 0 && it.result.columns.empty()) {
          drop_next = it.drop_after_rows;  // the next result is cut
          break;
        }
        drop_item(r, it, done_tok);
        return false;
      // Unlike a hang, this goes on after an ATTENTION: it is journaled but gets no answer, until
      // the client closes or the server stops.
      case Item::Kind::kDeaf: {
        w.flush_partial();
        Input in = Input::kNone;
        while (in != Input::kClosed && !st.stopping) in = wait_input(200);
        return false;
      }
      case Item::Kind::kHang:
        hang(r);
        return false;
      case Item::Kind::kStringTooLong:
        if (option("ANSI_WARNINGS")) {
          terminated(r, done_tok, 8152, 30, "String or binary data would be truncated.");
        } else {
          r.done(done_tok, kDoneCount, kCmdInsert, uint64_t(it.row_count));
        }
        break;
      case Item::Kind::kOverflow:
        overflow(r, done_tok, it.row_count);
        break;
      case Item::Kind::kReturnStatus: {
        Bytes b;
        tok_return_status(b, it.return_status);
        r.token(b);
        // The return status is followed by a DONEPROC, which closes the procedure as a whole.
        r.done(kTokDoneProc, kDoneFinal, kCmdNone, 0);
        break;
      }
    }
  }
  return true;
}

// Sends the three tokens of a failed statement in order: the error, notice 3621, and a DONE with
// the error bit. Later items of the responder still run.
void Session::terminated(Reply& r, TokenType done_tok, int number, int state,
                         const std::string& text) {
  r.error(number, 16, state, text);
  Message m;
  m.number = 3621;
  m.severity = 0;
  m.text = "The statement has been terminated.";
  r.message(m, false);
  r.done(done_tok, kDoneError, kCmdNone, 0);
}

// An option that was never set counts as off. Names are looked up as given, and set_option stores
// them in upper case, so callers pass upper case.
bool Session::option(const std::string& name) const {
  auto it = options.find(name);
  return it != options.end() && it->second;
}

void Session::set_option(const std::string& name, bool on) {
  std::string upper;
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (char c : name) upper += char(std::toupper(uint8_t(c)));
  // ANSI_DEFAULTS stands for the group of options the standard asks for.
  if (upper == "ANSI_DEFAULTS") {
    for (const char* o : {"ANSI_NULLS", "ANSI_NULL_DFLT_ON", "ANSI_PADDING", "ANSI_WARNINGS",
                          "CURSOR_CLOSE_ON_COMMIT", "IMPLICIT_TRANSACTIONS",
                          "QUOTED_IDENTIFIER"}) {
      options[o] = on;
    }
    return;
  }
  options[upper] = on;
}

// Sends what is buffered, then stays silent until the client acts or the server stops. An
// ATTENTION gets its acknowledgement, after which the session can go on.
void Session::hang(Reply& r) {
  w.flush_partial();
  Input in = Input::kNone;
  while (in == Input::kNone && !st.stopping) in = wait_input(200);
  if (in == Input::kAttention) r.attention();
}

void Session::handle_batch(const std::vector<uint8_t>& data) {
  size_t off = 0;
  if (tds72 && data.size() >= 4) {
    // ALL_HEADERS: its total length (itself included) comes first.
    uint32_t total = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                     (uint32_t(data[3]) << 24);
    // With a total of 22 the text starts at byte 22. A total that cannot be right leaves the
    // offset at 0, and the whole message is read as text.
    if (total >= 4 && total <= data.size()) off = total;
  }
  std::string text = utf16le_to_utf8(data.data() + off, data.size() - off);
  // Journaled before a fault can act, so a batch that hangs or is cut still shows up.
  st.add_batch(rec, text);
  Reply r(*this);
  const BatchFault& fault = st.scenario.batch_fault;
  // The count rises before it is compared and only while a fault is set, so the fault hits a
  // single batch of the session.
  const Fault now = fault.kind != Fault::kNone && ++batches_seen == fault.at ? fault.kind
                                                                             : Fault::kNone;
  if (now == Fault::kHang) {
    hang(r);
    return;
  }
  if (now == Fault::kMalformed) {
    // 0x5A is no token of TDS 7.x; the bytes after it are noise.
    static const uint8_t kNoToken[] = {0x5A, 0x13, 0x37, 0x00, 0xFF, 0x01};
    w.put(kNoToken, sizeof kNoToken);
    w.end_message();
    return;
  }
  // Read by send_result, which cuts the first result; an answer without one is cut after the items
  // have run.
  cut_answer = now == Fault::kDrop;
  // Responders come first, so a scenario can override what the builtins would answer.
  if (auto resp = st.find_responder(text)) {
    if (!run_items(r, resp->items, resp->procedure)) return;
  } else if (!run_builtins(*this, r, text)) {
    r.failed_statement(50000, 16, 1,
                       "zelk-testserver: no responder for batch: " + first_chars(text, 200));
  }
  // Reached when no result was there to cut: the last DONE is thrown away and the connection ends
  // in the middle of the reply.
  if (cut_answer) {
    r.cut();
    drop();
    return;
  }
  r.finish();
}

void Session::run() {
  if (login()) {
    uint8_t type = 0;
    std::vector<uint8_t> msg;
    while (!closed && read_message(&type, &msg)) {
      if (type == kPktSqlBatch) {
        handle_batch(msg);
      } else if (type == kPktAttention) {
        // An ATTENTION that crossed a finished reply still gets its acknowledgement.
        st.add_attention(rec);
        Reply r(*this);
        r.attention();
      } else if (type == kPktRpc) {
        Reply r(*this);
        // A remote call gets an ordinary error, so the client can go on using the connection.
        r.failed_statement(50000, 16, 1, "zelk-testserver: remote procedure calls are not supported");
        r.finish();
      } else {
        break;
      }
      if (!w.ok()) break;
    }
  }
}

void run_connection(ServerState& st, int fd) {
  size_t rec = 0;
  // Copied out because the session is gone by the time of mark_closed. An id still at 0 means that
  // no login was recorded, so there is no record to close.
  int spid = 0, tran_count = 0;
  {
    Session s(st, fd);
    s.run();
    rec = s.rec;
    spid = s.spid;
    tran_count = s.tran_count;
  }
  // Marked closed once the session's memory is freed: a test that waits for the close (before a
  // fork, say) finds no session half torn down.
  if (spid) st.mark_closed(rec, spid, tran_count);
}

}  // namespace zts
