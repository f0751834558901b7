// The driver's diagnostics log: plain text with CR LF lines in two files that take turns, plus
// message tracing by the debug mask.
//
// The files are "<module>0.log" and "<module>1.log" in the diagnostics folder, named after the
// driver library (libKorax3300Driver.so gives Korax3300Driver0.log). The file with the larger
// continuation number (the number at byte 20 of its first line, 0 for "----- Log Started -----")
// is the current one and is continued at its end; when it grows past 2000000 bytes the other
// file is emptied and continues the log with "----- Log Continued <n+1> -----".
//
// Every entry, trace and dump is written under one re-entrant log lock, which is taken last:
// any other lock of the driver may be held while logging, never the other way round. A log that
// cannot be opened drops its entries; logging never fails a caller.
//
// Secrets are never written: the trace of a log-on request shows its password parameter as
// "********" (and masked in a hex dump of the message too).
#pragma once

#include "transport/message_layout.h"

#include <cstdint>
#include <span>
#include <string>

namespace korax3300 {

// Bits of the debug mask (VortaDriverDebugMask); the driver acts on the receive bits only.
inline constexpr uint32_t kDebugSendShort = 1;
inline constexpr uint32_t kDebugSendLong = 2;
inline constexpr uint32_t kDebugRecvShort = 4;
inline constexpr uint32_t kDebugRecvLong = 8;

// Closes an open log and remembers the module path (for the file names and the definition
// file beside it) and the diagnostics folder, which is created if missing. Called when the
// driver is loaded; tests call it with private folders.
void LogReset(const std::string& modulePath, const std::string& folder);
// Writes the closing block and closes the file; frees the message definitions.
void LogClose();

// One entry, printf-style. Cut to 499 bytes; every line feed becomes CR LF and the entry ends
// with CR LF.
void LogEntry(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "%09u <label> <name>[ (<parameters>)]" of a message, by the definition file; a message without
// definition gets a "not in" line and a hex dump of its first 16 bytes (256 with full).
void LogTrace(const char* label, const HeaderBlock& block, bool full);
// Each byte as "%02X "; more than perLine bytes are written as lines prefixed "  <n>: ".
void LogHexDump(std::span<const uint8_t> bytes, size_t perLine);

uint32_t GetDebugMask();
void SetDebugMask(uint32_t mask);
// Whether received messages and failed requests are traced, and in full.
inline bool TraceReceive() { return GetDebugMask() & (kDebugRecvShort | kDebugRecvLong); }
inline bool TraceFull() { return GetDebugMask() & kDebugRecvLong; }

// The path of the current log file; empty while none is open (for tests and support).
std::string LogCurrentPath();

// A copy of the block in which secret parameters are replaced by "********" (the password of
// a log-on request); other messages come back unchanged.
HeaderBlock MaskSecrets(const HeaderBlock& block);

}  // namespace korax3300
