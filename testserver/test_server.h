// In-process API of the loopback TDS 7.4 test server.
// A test declares a Scenario (logins, databases, responders), starts a Server on 127.0.0.1 with
// port 0 (a free port) and points the library at it. Every connection's login record and every
// batch it received are kept in the journal, in order, so a test can assert exact statement texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zts {

// A cell as text in the server's own literal form; nullopt is SQL NULL.
//   integers "42", bit "1"/"0", real/float "3.5", decimal/money "12.50",
//   date "2024-01-15", time "10:30:00.1234567", datetime/datetime2/smalldatetime
//   "2024-01-15 10:30:00.123", datetimeoffset "2024-01-15 10:30:00.1234567 +02:00",
//   uniqueidentifier "6F9619FF-8B86-D011-B42D-00C04FC964FF",
//   binary/varbinary/image "0x01AB", character types the text itself (UTF-8).
using Cell = std::optional<std::string>;

struct Column {
  std::string name;          // may be empty: sent as a column without a name
  std::string type;          // SQL type name: "int", "nvarchar(50)", "decimal(10,2)", "varchar(max)" ...
  bool nullable = true;
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  // Repeat `rows` this many times (for large streams without building them in memory).
  int64_t repeat = 1;
};

enum class MessageKind { kPrint, kInfo, kError };

struct Message {
  MessageKind kind = MessageKind::kInfo;
  int number = 0;   // PRINT uses 0
  int severity = 0; // PRINT 0, INFO <= 10, ERROR > 10 (16 usual)
  int state = 1;
  int line = 1;
  std::string text;
  std::string procedure;
};

// One step of a responder's answer.
struct Item {
  enum class Kind {
    kResult,    // a result set, closed with DONE (count)
    kRowCount,  // DONE with a row count and no columns (an INSERT/UPDATE/DELETE)
    kMessage,   // an INFO or ERROR token; an error also marks the statement's DONE with the error flag
    kDelay,     // wait `delay` before the next item (the client may send ATTENTION meanwhile)
    kDrop,      // close the socket at once (after `drop_after_rows` rows of the next result, if set)
    kHang,      // never answer; only ATTENTION or a closed socket ends it
    kDeaf,      // never answer, not even an ATTENTION (counted, never acknowledged)
    kReturnStatus,  // RETURNSTATUS and DONEPROC, as after EXEC of a procedure
    kStringTooLong,  // a write of a string longer than its column (see StringTooLong)
    kOverflow,       // a write whose value overflows its column's type (see Overflow)
  };
  Kind kind = Kind::kResult;
  ResultSet result;
  int64_t row_count = 0;
  Message message;
  std::chrono::milliseconds delay{0};
  int64_t drop_after_rows = -1;
  int return_status = 0;

  static Item Result(ResultSet rs);
  static Item RowCount(int64_t n);
  static Item Print(std::string text, int line = 1);
  static Item Info(int number, std::string text, int line = 1);
  static Item Error(int number, int severity, int state, std::string text, int line = 1);
  static Item Delay(std::chrono::milliseconds ms);
  static Item DropAfterRows(ResultSet rs, int64_t rows);
  static Item Drop();
  static Item Hang();
  static Item Deaf();
  static Item ReturnStatus(int status);
  // A statement that writes a string longer than its column, answered as the session's options
  // make SQL Server answer it: with ANSI_WARNINGS on, error 8152 and "The statement has been
  // terminated." (3621), nothing written; off, the value is cut silently and `rows` are counted.
  static Item StringTooLong(int64_t rows);
  // A statement whose value overflows its column's type: with ANSI_WARNINGS or ARITHABORT on,
  // error 8115 and 3621; with both off, NULL is stored, "Arithmetic overflow occurred." (3606,
  // severity 10) and `rows` are counted.
  static Item Overflow(int64_t rows);
};

struct Responder {
  std::string match;          // the whole batch text (exact), or an RE2 regular expression
  bool regex = false;         // regex must match the whole batch (linear time in its length);
                              // "$1".."$9" in message texts are replaced by its groups
  std::vector<Item> items;
  // The answer of a procedure: statements inside it end with DONEINPROC (use with ReturnStatus).
  bool procedure = false;
  bool icase = false;         // the regex ignores letter case
};

struct Login {
  std::string user;
  std::string password;
};

// How the server answers a client's encryption option in PRELOGIN. Apart from kOff it makes an
// authority and a certificate signed by it at start (Server::CertificatePem) and runs TLS as
// SQL Server does.
enum class Tls {
  kOff,       // ENCRYPT_NOT_SUP: never encrypts
  kOffered,   // a server with a certificate: only LOGIN7 is encrypted unless the client asks
              // for more (ENCRYPT_ON); a client without TLS logs in plain
  kRequired,  // a server forcing encryption (ENCRYPT_REQ): the whole connection runs over TLS;
              // a client without TLS is turned away after PRELOGIN
};

// A fault in place of the answer to one batch of every connection, so that a test can walk a
// client through a failure at each statement it sends.
enum class Fault {
  kNone,
  kDrop,       // the answer begins as usual, then the socket closes: after half the rows of its
               // first result set (after the column descriptions when it has fewer than two), or,
               // in an answer without a result set, before its last DONE
  kHang,       // no answer at all; only ATTENTION or a closed socket ends it (as Item::Hang)
  kMalformed,  // the answer is a token type TDS does not define, then the end of the message
};
struct BatchFault {
  Fault kind = Fault::kNone;
  int at = 0;  // the batch it replaces: 1 is each connection's first (SET TEXTSIZE and the
               // database switch count like any other batch)
};

// "off", "offered" or "required"; throws std::runtime_error for any other name.
Tls ParseTls(const std::string& name);

// The certificate the server presents, signed by the authority it makes at start
// (Server::CertificatePem): one naming localhost and 127.0.0.1, one naming only another host,
// or one naming localhost and 127.0.0.1 that expired yesterday.
enum class TlsCertificate { kLocalhost, kOtherHost, kExpired };
inline constexpr char kOtherCertificateHost[] = "db.other.test";
// "localhost", "other_host" or "expired"; throws std::runtime_error for any other name.
TlsCertificate ParseTlsCertificate(const std::string& name);

struct Scenario {
  std::vector<Login> logins;                  // empty: every user/password is accepted
  Tls tls = Tls::kOff;
  TlsCertificate tls_certificate = TlsCertificate::kLocalhost;
  std::vector<std::string> databases = {"master", "tempdb", "model", "msdb"};
  std::string version = "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)";
  std::string server_name = "ZELKTEST";
  // An accepted login is answered only after this wait (a slow login; the journal has it).
  std::chrono::milliseconds login_delay{0};
  std::vector<Responder> responders;          // tried in order; first match answers
  BatchFault batch_fault;                     // none by default
  bool login_hang = false;                    // LOGIN7 is never answered: only a closed
                                              // socket ends the wait (a client's login time-out)
  // Scenario files named by "include" (relative to the including file), whose responders
  // are tried before the including file's own; kept so that FromJsonFile can load them.
  std::vector<std::string> includes;
  // Loads a scenario file (JSON); throws std::runtime_error with a reason.
  static Scenario FromJsonFile(const std::string& path);
  static Scenario FromJsonText(const std::string& text);
};

// What one connection presented and sent.
struct LoginRecord {
  std::string user, password, app_name, host_name, database, language, server_name, library;
  uint32_t tds_version = 0;
  uint32_t packet_size = 0;
  uint8_t option_flags1 = 0, option_flags2 = 0, type_flags = 0, option_flags3 = 0;
  // The ENCRYPTION byte of the client's PRELOGIN (0 off, 1 on, 2 not supported, 3 required);
  // -1 when it sent none.
  int prelogin_encryption = -1;
};

struct ConnectionRecord {
  int spid = 0;
  LoginRecord login;
  bool login_accepted = false;
  bool encrypted = false;             // the session after the login runs over TLS
  std::vector<std::string> batches;   // every SQL_BATCH text, UTF-8, in arrival order
  int attentions = 0;                 // ATTENTION packets received
  bool closed = false;                // the client closed (or the server dropped) the socket
  // Transactions still open when the connection ended; the server rolled them back then.
  int open_transactions_at_close = 0;
};

class Server {
 public:
  explicit Server(Scenario scenario);
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0 = any free port) and starts accepting; returns the port.
  // Throws std::runtime_error when it cannot bind.
  uint16_t Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const;

  // A snapshot of the journal, connections in login order.
  std::vector<ConnectionRecord> Journal() const;
  // All batches of all connections, in arrival order per connection, connections in order.
  std::vector<std::string> AllBatches() const;
  // Waits (bounded) until `n` connections have closed; true when they did.
  bool WaitForClosed(size_t n, std::chrono::milliseconds limit) const;

  // Responders can be added while the server runs (tried after the existing ones).
  void AddResponder(Responder r);

  // Appends every journal event as one JSON line to `path` (call before Start).
  void SetJournalFile(const std::string& path);

  // The certificate of the authority that signed the server's (what a client loads as its CA
  // file) in PEM form; empty when the scenario's tls is kOff.
  std::string CertificatePem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zts
