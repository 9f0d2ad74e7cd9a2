// An instance name to its TCP port, asked of the SQL Server Browser over UDP (port 1434, or
// ZELK_BROWSER_PORT), as -S host\instance needs it.
#pragma once

#include <string>

namespace zelk {

// The instance's TCP port, or 0 with the reason in `error` (no answer within `timeout_ms`,
// an unknown host, an answer without a TCP port).
int browser_port(const std::string& host, const std::string& instance, int timeout_ms,
                 std::string* error);

// The TCP port named in a SVR_RESP datagram for the instance (its "tcp;PORT" member); 0 when
// the answer is not one or has none.
int port_from_answer(const std::string& datagram, const std::string& instance);

}  // namespace zelk
