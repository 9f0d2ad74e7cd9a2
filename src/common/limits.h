// Every limit the library shares, each named once with the reason for its value. A limit that
// only one file uses stays in that file.
#pragma once

#include "zelk_core.h"

// Names: SQL Server's longest name (sysname) is 128 UTF-16 code units, at most 384 bytes of
// UTF-8 (three bytes per unit; a pair of units becomes four bytes).
enum { ZK_NAME_MAX_BYTES = 384 };
// Such a name as the inside of a literal (every quote doubled) and bracket-quoted (every "]"
// doubled, with its brackets), each with its NUL.
enum {
  ZK_NAME_LITERAL_CAP = 2 * ZK_NAME_MAX_BYTES + 1,
  ZK_NAME_IDENT_CAP = 2 * ZK_NAME_MAX_BYTES + 3,
};
// The schema of a name given without one, as the server resolves it for most users.
#define ZK_DEFAULT_SCHEMA "dbo"

// Settings, sessions and result sets.
enum {
  ZK_DEFAULT_TIMEOUT_S = 10,  // login and query time-out when none is given
  ZK_MAX_TIMEOUT_S = 86400,   // the longest "timeout_s" and statement time-out: a day's work
  ZK_MAX_LOGIN_TIMEOUT_S = 600,  // the longest "login_timeout_s"
  ZK_DEFAULT_ROW_CAP = 1000,  // rows kept per result when the caller asks for 0 or less
  ZK_MAX_ROW_CAP = 100000,    // most rows the batch runner keeps per result
  ZK_MAX_NAME_CHARS = 128,    // SQL Server's longest name (sysname), in characters
  ZK_MAX_CREDENTIAL_CHARS = 128,  // SQL Server's longest login name and password
  ZK_MAX_LOGIN_FIELD_BYTES = 128,  // db-lib leaves a longer login value out (its error 20042)
};

// Every session asks the server (SET TEXTSIZE) for (max), text and xml values of up to 4 MB: its
// own default would cut them at 4 KB without a word.
#define ZK_TEXT_SIZE_TEXT "4194304"
enum { ZK_TEXT_SIZE = 4194304 };

// The edit grid's rows (zelk_core.h states them for hosts).
enum { ZK_GRID_DEFAULT_ROWS = ZELK_CORE_GRID_DEFAULT_ROWS, ZK_GRID_MAX_ROWS = ZELK_CORE_GRID_MAX_ROWS };

// One rendered value holds at most ZK_RENDER_CAP - 1 bytes of text (half as many bytes of a
// binary value as hexadecimal); a longer one is cut at a whole character and marked.
enum { ZK_RENDER_CAP = 65536 };
// A freed block this big or bigger is shrunk first (zk_release): glibc's first mmap threshold,
// so every block malloc may have mapped is among them.
enum { ZK_RELEASE_SHRINK_FROM = 128 * 1024 };

// A column name's room: the longest legal name (128 characters) in UTF-8, whatever its script.
enum { ZK_COL_NAME_CAP = 4 * ZK_MAX_NAME_CHARS + 1 };

// The per-thread capture record: an error text of at most 2047 bytes, messages of 1023.
// Informational messages (PRINT, info) take at most ZK_MAX_INFO_MSGS entries; the rest of the
// record is kept for errors, so a flood of PRINTs never costs the error that explains a failure.
enum {
  ZK_ERR_CAP = 2048,
  ZK_MSG_TEXT_CAP = 1024,
  ZK_MSG_TYPE_CAP = 8,
  ZK_MAX_INFO_MSGS = 256,
  ZK_MAX_MSGS = ZK_MAX_INFO_MSGS + 32,
  ZK_MSG_NAME_CAP = 256,
};
