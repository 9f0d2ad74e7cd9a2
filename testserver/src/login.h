// PRELOGIN answer and LOGIN7 decoding.
#pragma once

#include <cstdint>
#include <vector>

#include "test_server.h"
#include "wire.h"

namespace zts {

// PRELOGIN's ENCRYPTION values.
enum : uint8_t { kEncryptOff = 0, kEncryptOn = 1, kEncryptNotSup = 2, kEncryptReq = 3 };

// The PRELOGIN answer: the server's version, its ENCRYPTION value, no instance, no MARS.
Bytes prelogin_reply(uint8_t major, uint8_t minor, uint16_t build, uint8_t encryption);

// The ENCRYPTION byte of a client's PRELOGIN message, or -1 when it has none.
int prelogin_encryption(const std::vector<uint8_t>& msg);

// The server's ENCRYPTION answer under `tls` to a client that sent `client` (-1: nothing).
uint8_t encryption_answer(Tls tls, int client);

// Decodes a LOGIN7 message (password de-obfuscated). False when it is malformed.
bool parse_login7(const std::vector<uint8_t>& msg, LoginRecord* out);

}  // namespace zts
