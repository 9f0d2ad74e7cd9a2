// PRELOGIN answer and LOGIN7 decoding.
#pragma once

#include <cstdint>
#include <vector>

#include "test_server.h"
#include "wire.h"

namespace zts {

// The PRELOGIN answer: the server's version, encryption not supported, no instance, no MARS.
Bytes prelogin_reply(uint8_t major, uint8_t minor, uint16_t build);

// Decodes a LOGIN7 message (password de-obfuscated). False when it is malformed.
bool parse_login7(const std::vector<uint8_t>& msg, LoginRecord* out);

}  // namespace zts
