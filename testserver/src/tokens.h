// Writers of the reply token stream.
#pragma once

#include <string>
#include <vector>

#include "types.h"
#include "wire.h"

namespace zts {

// The byte that opens a token. tok_done takes it as an argument, so one writer serves DONE,
// DONEPROC and DONEINPROC, which share a layout.
enum TokenType : uint8_t {
  kTokReturnStatus = 0x79,
  kTokColMetadata = 0x81,
  kTokError = 0xAA,
  kTokInfo = 0xAB,
  kTokLoginAck = 0xAD,
  kTokRow = 0xD1,
  kTokEnvChange = 0xE3,
  kTokDone = 0xFD,
  kTokDoneProc = 0xFE,
  kTokDoneInProc = 0xFF,
};

// Bits to be combined: a result with a row count and more to follow is kDoneMore | kDoneCount,
// 0x11. kDoneFinal is merely the absence of kDoneMore.
enum DoneStatus : uint16_t {
  kDoneFinal = 0x00,
  kDoneMore = 0x01,
  kDoneError = 0x02,
  kDoneInXact = 0x04,
  kDoneCount = 0x10,
  kDoneAttn = 0x20,
  kDoneSrvError = 0x100,
};

// Says what an ENVCHANGE token changes, and so which writer fits: tok_env_text for values sent as
// strings, tok_env_bytes for raw bytes.
enum EnvType : uint8_t {
  kEnvDatabase = 1,
  kEnvLanguage = 2,
  kEnvPacketSize = 4,
  kEnvCollation = 7,
  kEnvBeginTran = 8,
  kEnvCommitTran = 9,
  kEnvRollbackTran = 10,
};

// Current-command codes of DONE tokens.
enum CurCmd : uint16_t { kCmdNone = 0, kCmdSelect = 0xC1, kCmdInsert = 0xC3 };

// A string as B_VARCHAR (1-byte length in characters, UTF-16LE).
void put_bvarchar(Bytes& b, const std::string& utf8);
// A string as US_VARCHAR (2-byte length in characters, UTF-16LE).
void put_usvarchar(Bytes& b, const std::string& utf8);

void tok_loginack(Bytes& b, uint32_t tds_version, const std::string& prog, uint8_t major,
                  uint8_t minor, uint16_t build);
void tok_env_text(Bytes& b, EnvType type, const std::string& now, const std::string& before);
// Each value's length goes out as a single byte, so neither may exceed 255 bytes.
void tok_env_bytes(Bytes& b, EnvType type, const void* now, size_t now_len, const void* before,
                   size_t before_len);
void tok_message(Bytes& b, bool error, int number, int state, int severity,
                 const std::string& text, const std::string& server, const std::string& proc,
                 int line, bool tds72);
// The count takes eight bytes with tds72 and is cut to its low 32 bits without it.
void tok_done(Bytes& b, TokenType token, uint16_t status, uint16_t curcmd, uint64_t count,
              bool tds72);
void tok_return_status(Bytes& b, int32_t value);
// The ROW values that follow must be encoded with these same types, since nullability, scale and
// length decide their layout.
void tok_colmetadata(Bytes& b, const std::vector<ColType>& types,
                     const std::vector<std::string>& names, bool tds72);

}  // namespace zts
