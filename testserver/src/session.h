// One client connection: login, then batches answered by responders or built-ins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "tls.h"
#include "tokens.h"

namespace zts {

class Session;

// Builds one reply message. The DONE of a statement is held back until the next token shows
// whether more follows, so the last statement's DONE goes out without the "more" flag.
class Reply {
 public:
  explicit Reply(Session& s);
  void token(const Bytes& b);
  void done(TokenType tok, uint16_t status, uint16_t curcmd, uint64_t count);
  // Ends the message: the held DONE (or an empty final DONE).
  void finish();
  // Ends the message after ATTENTION: DONE with the attention flag.
  void attention();
  // Sends what is written so far without the held DONE and without ending the message (an
  // answer cut short: the caller drops the connection next).
  void cut();
  void message(const Message& m, bool error);
  void error(int number, int severity, int state, const std::string& text);
  // ERROR then a DONE with the error flag.
  void failed_statement(int number, int severity, int state, const std::string& text);

 private:
  void flush_pending(bool more);
  Session& s_;
  bool has_pending_ = false;
  TokenType p_tok_ = kTokDone;
  uint16_t p_status_ = 0, p_cmd_ = 0;
  uint64_t p_count_ = 0;
};

enum class Input { kNone, kAttention, kClosed };

class Session {
 public:
  Session(ServerState& st, int fd);
  void run();

  // Used by the reply and the built-ins.
  ServerState& st;
  int fd;
  Link link;                         // the socket, or TLS over it
  std::unique_ptr<TlsChannel> tls;
  PacketWriter w;
  bool encrypted = false;            // the session after the login runs over TLS
  bool tds72 = true;
  int spid = 0;
  size_t rec = 0;
  std::string database = "master";
  std::string language = "us_english";  // the login's or SET LANGUAGE's, as @@LANGUAGE names it
  int tran_count = 0;
  uint64_t tran_id = 0;
  uint64_t next_tran = 1;
  // Temporary tables (#name) of this connection only, by lower-case name; gone at its close.
  std::map<std::string, ResultSet> temp_tables;
  // What ROLLBACK restores: the outermost BEGIN's name and tables, then each SAVE TRAN's.
  struct Savepoint {
    std::string name;
    std::map<std::string, ResultSet> tables;
  };
  std::vector<Savepoint> savepoints;
  size_t textsize = kNoTextSize;  // SET TEXTSIZE: the cut of large values
  // SET options by upper-case name; one never set is off. A login without the ODBC bit (as
  // db-lib's) starts with all of them off; one with it starts as SQL Server starts an ODBC
  // session (ANSI_DEFAULTS without IMPLICIT_TRANSACTIONS and CURSOR_CLOSE_ON_COMMIT, and
  // CONCAT_NULL_YIELDS_NULL).
  std::map<std::string, bool> options;
  bool closed = false;   // the socket is gone (client closed, drop, kill)
  int batches_seen = 0;  // for the scenario's batch fault
  bool cut_answer = false;  // the current answer is cut short by a dropped connection
  Bytes scratch;

  // Waits up to timeout_ms (-1: until something happens) for an ATTENTION or a closed socket.
  Input wait_input(int timeout_ms);
  bool option(const std::string& name) const;
  void set_option(const std::string& name, bool on);
  void drop();
  // Sends a result set closed by its DONE; false when the reply already ended.
  bool send_result(Reply& r, const ResultSet& rs, int64_t drop_after, TokenType done_tok);

 private:
  bool read_message(uint8_t* type, std::vector<uint8_t>* data);
  bool login();
  // PRELOGIN (and TLS when agreed on), then LOGIN7 read into `lr`; false when the connection
  // ends here.
  bool read_login7(LoginRecord* lr);
  // A login never answered: the connection is journaled, then waits for the client to go.
  void hang_in_login(const LoginRecord& lr);
  // The next free session id.
  void take_spid();
  // The session's language and SET options as the login asks for them.
  void start_settings(const LoginRecord& lr);
  // The accepted login's answer: database, collation, language, LOGINACK and packet size.
  void send_login_ack(Reply& r, uint32_t version, size_t packet_size);
  // PRELOGIN's answer and, when encryption was agreed on, the TLS handshake; false when the
  // connection ends here. `login_only`: TLS ends after LOGIN7.
  bool prelogin(const std::vector<uint8_t>& msg, LoginRecord* lr, bool* login_only);
  void handle_batch(const std::vector<uint8_t>& data);
  // Waits, answering nothing, until ATTENTION (acknowledged) or a closed socket.
  void hang(Reply& r);
  // An error of severity 16 that ends the statement, "The statement has been terminated."
  // and the statement's DONE with the error flag.
  void terminated(Reply& r, TokenType done_tok, int number, int state, const std::string& text);
  // A drop item: the connection ends, after the first `drop_after_rows` rows of its result when
  // it has one.
  void drop_item(Reply& r, const Item& it, TokenType done_tok);
  // An arithmetic overflow: an error ending the statement under ANSI_WARNINGS or ARITHABORT,
  // else a warning and the statement's count.
  void overflow(Reply& r, TokenType done_tok, int64_t row_count);
  // Runs a responder's items; false when the reply already ended (drop, attention, close).
  bool run_items(Reply& r, const std::vector<Item>& items, bool procedure);
};

// SERVERPROPERTY / CONNECTIONPROPERTY values as sql_variant cells ("type:value"); nullopt for
// a property the server does not know (properties.cpp).
Cell server_property(const Session& s, const std::string& name);
Cell connection_property(const Session& s, const std::string& name);
// SESSIONPROPERTY(...): int 1 or 0 for the options it reports, null for any other name.
Cell session_property(const Session& s, const std::string& name);

// One built-in statement's answer.
using Builtin = std::function<void(Session&, Reply&)>;
// CREATE TABLE / INSERT / SELECT * / DROP TABLE on temporary tables (temp_tables.cpp); an
// empty function when the statement is none of them.
Builtin match_temp_table(const std::string& stmt);
// The name SQL Server gives a language it knows by its name or alias, letter case ignored
// ("german" is "Deutsch"); empty for one it does not know.
std::string language_name(const std::string& name_or_alias);

// Built-in answers (builtins.cpp): true when the whole batch was answered.
bool run_builtins(Session& s, Reply& r, const std::string& batch);

}  // namespace zts
