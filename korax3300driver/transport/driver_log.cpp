// The driver's diagnostics log (see driver_log.h).
//
// States of the log, each with the function that moves it on:
//  1. closed: no file open. The first entry opens it (Open); LogReset and LogClose return here.
//  2. open: entries are appended to the current file; past 2000000 bytes TurnOver makes the
//     other file current with the next continuation number.
// The message definitions go from not loaded to loaded or unavailable at the first trace, and
// are freed by LogClose and LogReset.
#include "transport/driver_log.h"

#include "transport/message_definitions.h"

#include <os/clock.h>
#include <os/folders.h>
#include <os/lock.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korax3300 {
namespace {

constexpr size_t kLineBuffer = 500;
constexpr off_t kTurnOverSize = 2000000;
// A file found this large at start-up is turned over before the start block, so that the
// start block never pushes it past the limit.
constexpr off_t kTurnOverAtOpenSize = 1999000;
constexpr int kVersionMajor = 6, kVersionMinor = 30, kVersionBuild = 12335;
const char* const kMonths[13] = {"?",   "jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};

std::atomic<uint32_t> g_debugMask{0};

struct LogState {
    os::CLock lock;
    int fd = -1;
    int index = 0;          // of the current file
    long continuation = 0;  // of the current file
    std::string modulePath;
    std::string folder;
    // Definitions: loaded once at the first trace; unavailable after a failed load.
    std::unique_ptr<CMessageDefinitions> definitions;
    bool definitionsTried = false;
};

LogState& State() {
    static LogState* state = new LogState;  // lives until exit: entries may come from any thread
    return *state;
}

std::string BaseName(const std::string& modulePath) {
    std::string name = modulePath.substr(modulePath.find_last_of('/') + 1);
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name.rfind("lib", 0) == 0 && name.size() > 3) name.erase(0, 3);
    return name.empty() ? "Korax3300Driver" : name;
}

std::string ModuleFolder(const std::string& modulePath) {
    auto slash = modulePath.find_last_of('/');
    return slash == std::string::npos ? "." : modulePath.substr(0, slash);
}

std::string FilePath(const LogState& s, int index) {
    return s.folder + "/" + BaseName(s.modulePath) + std::to_string(index) + ".log";
}

void WriteRaw(LogState& s, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(s.fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

// One line of text as it goes into the file: LF becomes CR LF, and the text ends with CR LF.
std::string ToFileLine(const char* text) {
    std::string out;
    size_t n = std::strlen(text);
    out.reserve(n + 2);
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    if (n == 0 || text[n - 1] != '\n') out += "\r\n";
    return out;
}

void WriteLine(LogState& s, const char* text) { WriteRaw(s, ToFileLine(text)); }

void WriteDateTime(LogState& s) {
    os::SystemTime t = os::GetSystemTime();
    char line[64];
    std::snprintf(line, sizeof line, "UTC Date: %d %s %d", t.wDay, kMonths[t.wMonth <= 12 ? t.wMonth : 0], t.wYear);
    WriteLine(s, line);
    std::snprintf(line, sizeof line, "UTC Time: %02d:%02d", t.wHour, t.wMinute);
    WriteLine(s, line);
}

off_t FileSize(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

int OpenFile(const std::string& path, bool create, bool truncate) {
    int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    return open(path.c_str(), flags, 0644);
}

// The continuation number of an open log file: the decimal number at byte 20 of its first 100
// bytes, 0 when there is none.
long ContinuationOf(int fd) {
    char head[101] = {};
    ssize_t n = pread(fd, head, 100, 0);
    if (n <= 20) return 0;
    head[n] = 0;
    const char* p = head + 20;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long v = 0;
    while (*p >= '0' && *p <= '9' && v < 1000000000L) v = v * 10 + (*p++ - '0');
    return negative ? -v : v;
}

void TurnOver(LogState& s) {
    close(s.fd);
    s.index = 1 - s.index;
    s.fd = OpenFile(FilePath(s, s.index), true, true);
    if (s.fd < 0) return;
    ++s.continuation;
    char line[64];
    std::snprintf(line, sizeof line, "----- Log Continued %ld -----", s.continuation);
    WriteLine(s, line);
    WriteDateTime(s);
    WriteLine(s, "");
    WriteLine(s, "");
    WriteLine(s, "");
}

bool Open(LogState& s) {
    if (s.fd >= 0) return true;
    if (s.folder.empty()) return false;
    int fds[2] = {OpenFile(FilePath(s, 0), false, false), OpenFile(FilePath(s, 1), false, false)};
    long numbers[2] = {fds[0] >= 0 ? ContinuationOf(fds[0]) : 0, fds[1] >= 0 ? ContinuationOf(fds[1]) : 0};
    if (fds[0] < 0 && fds[1] < 0) {
        s.index = 0;
        s.fd = OpenFile(FilePath(s, 0), true, false);
        s.continuation = 0;
    } else if (fds[0] >= 0 && fds[1] >= 0) {
        s.index = numbers[1] > numbers[0] ? 1 : 0;
        close(fds[1 - s.index]);
        s.fd = fds[s.index];
        s.continuation = numbers[s.index];
    } else {
        s.index = fds[0] >= 0 ? 0 : 1;
        s.fd = fds[s.index];
        s.continuation = numbers[s.index];
    }
    if (s.fd < 0) return false;
    if (FileSize(s.fd) > kTurnOverAtOpenSize) {
        TurnOver(s);
        if (s.fd < 0) return false;
    }
    WriteLine(s, "----- Log Started -----");
    WriteDateTime(s);
    char line[64];
    std::snprintf(line, sizeof line, "Korax3300Driver.dll %d.%02d.%04d", kVersionMajor, kVersionMinor, kVersionBuild);
    WriteLine(s, line);
    WriteLine(s, "");
    return true;
}

// Cuts a text that filled the line buffer back to a whole UTF-8 character.
void CutToCharacter(char* text) {
    size_t n = std::strlen(text);
    if (n < kLineBuffer - 1) return;
    size_t i = n;
    while (i > 0 && (uint8_t(text[i - 1]) & 0xC0) == 0x80) --i;
    if (i > 0 && (uint8_t(text[i - 1]) & 0x80)) {
        uint8_t lead = uint8_t(text[i - 1]);
        size_t want = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        if (n - (i - 1) < want) text[i - 1] = 0;
    }
}

void WriteEntry(LogState& s, const char* text) {
    if (!Open(s)) return;
    WriteLine(s, text);
    if (FileSize(s.fd) > kTurnOverSize) TurnOver(s);
}

void EntryLocked(LogState& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void EntryLocked(LogState& s, const char* format, ...) {
    char text[kLineBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CutToCharacter(text);
    WriteEntry(s, text);
}

void HexDumpLocked(LogState& s, std::span<const uint8_t> bytes, size_t perLine) {
    if (perLine == 0) perLine = 16;
    bool prefixed = bytes.size() > perLine;
    for (size_t start = 0, line = 0; start < bytes.size(); start += perLine, ++line) {
        std::string text;
        char piece[16];
        if (prefixed) {
            std::snprintf(piece, sizeof piece, "  %1zX: ", line);
            text += piece;
        }
        for (size_t i = start; i < std::min(bytes.size(), start + perLine); ++i) {
            std::snprintf(piece, sizeof piece, "%02X ", bytes[i]);
            text += piece;
        }
        EntryLocked(s, "%s", text.c_str());
    }
}

const CMessageDefinitions* Definitions(LogState& s) {
    if (!s.definitionsTried) {
        s.definitionsTried = true;
        auto defs = std::make_unique<CMessageDefinitions>();
        std::string path = ModuleFolder(s.modulePath) + "/" + kDefinitionFileName;
        std::string why;
        std::vector<std::string> warnings;
        if (defs->Load(path, &why, &warnings)) {
            s.definitions = std::move(defs);
        } else {
            EntryLocked(s, "Message tracing is off: %s", why.c_str());
        }
        for (const std::string& w : warnings) EntryLocked(s, "%s: %s", kDefinitionFileName, w.c_str());
    }
    return s.definitions.get();
}

// The byte range of the string parameter at offset, by its unit count (66 bytes up to 31
// characters, 2 + 2N beyond), cut at the end of the block.
size_t StringFieldEnd(const HeaderBlock& b, size_t offset) {
    if (offset + 2 > kHeaderBlockSize) return kHeaderBlockSize;
    size_t n = GetBE16(b.data() + offset);
    size_t size = n < 32 ? 66 : 2 + 2 * n;
    return std::min(kHeaderBlockSize, offset + size);
}

}  // namespace

HeaderBlock MaskSecrets(const HeaderBlock& block) {
    HeaderBlock copy = block;
    if (GetBE32(copy.data()) != kCodeLogOn) return copy;
    // Log-on: user name, workstation name, password, product.
    size_t pos = offsets::kParameters;
    for (int i = 0; i < 2; ++i) pos = StringFieldEnd(copy, pos);
    size_t end = StringFieldEnd(copy, pos);
    if (pos + 2 >= end) return copy;
    std::memset(copy.data() + pos + 2, 0, end - pos - 2);
    for (size_t u = 0; u < 8 && pos + 2 + 2 * u + 1 < end; ++u) PutLE16(copy.data() + pos + 2 + 2 * u, '*');
    return copy;
}

void LogReset(const std::string& modulePath, const std::string& folder) {
    LogState& s = State();
    std::lock_guard lock(s.lock);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.modulePath = modulePath;
    s.folder = folder;
    s.definitions.reset();
    s.definitionsTried = false;
    if (!folder.empty()) os::CreateFolderPath(folder);
}

void LogClose() {
    LogState& s = State();
    std::lock_guard lock(s.lock);
    s.definitions.reset();
    s.definitionsTried = false;
    if (s.fd < 0) return;
    WriteLine(s, "");
    WriteDateTime(s);
    WriteLine(s, "----- Log Closed -----");
    WriteLine(s, "");
    WriteLine(s, "");
    close(s.fd);
    s.fd = -1;
}

void LogEntry(const char* format, ...) {
    char text[kLineBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CutToCharacter(text);
    LogState& s = State();
    std::lock_guard lock(s.lock);
    WriteEntry(s, text);
}

void LogHexDump(std::span<const uint8_t> bytes, size_t perLine) {
    LogState& s = State();
    std::lock_guard lock(s.lock);
    HexDumpLocked(s, bytes, perLine);
}

void LogTrace(const char* label, const HeaderBlock& block, bool full) {
    uint32_t stamp = os::GetTickCount();
    LogState& s = State();
    std::lock_guard lock(s.lock);
    const CMessageDefinitions* defs = Definitions(s);
    if (!defs) return;
    HeaderBlock shown = MaskSecrets(block);
    uint32_t code = GetBE32(shown.data());
    if (const MessageDefinition* def = defs->Find(code)) {
        std::string text = defs->Describe(*def, shown, full);
        if (label)
            EntryLocked(s, "%09u %s %s", stamp, label, text.c_str());
        else
            EntryLocked(s, "%09u %s", stamp, text.c_str());
        return;
    }
    if (label)
        EntryLocked(s, "%09u %s (message not in VortaMessage.ini)", stamp, label);
    else
        EntryLocked(s, "%09u (message not in VortaMessage.ini)", stamp);
    HexDumpLocked(s, std::span<const uint8_t>(shown.data(), full ? 256 : 16), 16);
}

uint32_t GetDebugMask() { return g_debugMask.load(std::memory_order_relaxed); }
void SetDebugMask(uint32_t mask) { g_debugMask.store(mask, std::memory_order_relaxed); }

std::string LogCurrentPath() {
    LogState& s = State();
    std::lock_guard lock(s.lock);
    return s.fd >= 0 ? FilePath(s, s.index) : std::string();
}

}  // namespace korax3300
