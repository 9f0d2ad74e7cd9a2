// Ctrl-C. A watcher thread takes SIGINT and SIGTERM: while a command runs it asks the library
// to cancel it where the library offers `zelk_core_cancel`; otherwise, or at the second
// Ctrl-C, the program ends at once with status 130 (the terminal's echo restored first).
#pragma once

#include <string>

namespace zelk {

// Blocks the signals in the calling thread (call first in main, before any other thread
// exists, so every later thread inherits the mask) and starts the watcher.
void interrupt_start();

// The request id to put into conn_json so that the running command can be cancelled, or ""
// when the library has no cancel function.
std::string interrupt_request_id();

// From now on zelk_core_cancel is given `id` (a query window's session id) at Ctrl-C.
void interrupt_set_cancel_id(const std::string& id);

// The interactive mode: Ctrl-C never ends the program; the watcher calls `on_ctrl_c` instead
// (null restores the usual behaviour). SIGTERM still ends it.
void interrupt_set_handler(void (*on_ctrl_c)());

// Remembers the terminal settings to put back should the program be ended during a prompt.
void interrupt_guard_terminal(int fd, const void* saved_termios);
void interrupt_release_terminal();

}  // namespace zelk
