// The values a user types, checked before any device is touched: one routine for every number
// (its range, overflow and unit), texts that must be UTF-8, and the files a command reads or
// writes (a regular file where one is needed: a folder, FIFO or device is refused before it is
// opened for reading, so nothing blocks on it). Each refusal is a usage message naming the
// option, what it takes and what is wrong with the value given.
#include "korax3300ctl.h"

#include <comrt/bstr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace korax3300ctl {
namespace {

// What stands at a path, for a message ("a folder", "a FIFO").
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string RangeText(const NumberRule& rule) {
    std::string text = Number(rule.low) + " to " + Number(rule.high) + (rule.unit.empty() ? "" : " ") +
                       std::string(rule.unit);
    if (rule.whole) text += ", a whole number";
    if (!rule.units.empty()) {
        text += " (or with a unit:";
        for (const UnitWord& u : rule.units) text += " " + std::string(u.word);
        text += ")";
    }
    return text;
}

// A whole number: decimal, or hexadecimal after 0x; a sign may lead either. Leading zeros are
// decimal (010 is ten), never octal.
std::optional<double> Whole(std::string_view text, bool* overflow) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    std::string digits(text);
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || v > (1ULL << 53)) {
        *overflow = true;
        return std::nullopt;
    }
    return negative ? -double(v) : double(v);
}

// A real number in plain decimal or exponent form (no hexadecimal floats, no inf or nan).
std::optional<double> Real(std::string_view text, bool* overflow) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end) return std::nullopt;
    if (errno == ERANGE && std::abs(v) > 1) *overflow = true;
    if (errno == ERANGE || !std::isfinite(v)) return *overflow ? std::nullopt : std::optional<double>(0.0);
    return v;
}

}  // namespace

std::string Shown(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A whole UTF-8 character passes as it is; any other byte is shown as \xNN.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n > 1 && i + n <= text.size() && IsUtf8(text.substr(i, n))) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
        ++i;
    }
    return out + "\"";
}

bool IsUtf8(std::string_view text) { return comrt::Utf16ToUtf8(comrt::Utf8ToUtf16(text)) == text; }

std::optional<double> CheckedNumber(std::string_view name, std::string_view text, const NumberRule& rule) {
    auto refuse = [&](const std::string& what) -> std::optional<double> {
        Usage(std::string(name) + " takes " + RangeText(rule) + "; " + Shown(text) + " " + what);
        return std::nullopt;
    };
    if (text.empty()) return refuse("is empty");
    std::string_view digits = text;
    double factor = 1;
    for (const UnitWord& u : rule.units) {
        if (digits.size() > u.word.size() && digits.substr(digits.size() - u.word.size()) == u.word) {
            digits.remove_suffix(u.word.size());
            factor = u.factor;
            break;
        }
    }
    bool overflow = false;
    std::optional<double> v = rule.whole && factor == 1 ? Whole(digits, &overflow) : std::nullopt;
    // A whole number may also be written as a real (1e6 samples); it is checked for being whole below.
    if (!v && !overflow) v = Real(digits, &overflow);
    if (!v) return refuse(overflow ? "is outside that range" : rule.whole ? "is not a whole number" : "is not a number");
    double value = *v * factor;
    if (!std::isfinite(value) || value < rule.low || value > rule.high) return refuse("is outside that range");
    if (rule.whole && value != std::floor(value)) return refuse("is not a whole number");
    return value;
}

bool CheckedText(std::string_view name, std::string_view text, size_t maxCharacters) {
    std::string why;
    if (text.empty())
        why = " is empty";
    else if (!IsUtf8(text))
        why = " is not UTF-8 text: " + Shown(text);
    else if (comrt::Utf8ToUtf16(text).size() > maxCharacters)
        why = " takes at most " + std::to_string(maxCharacters) + " characters: " + Shown(text);
    if (why.empty()) return true;
    Usage(std::string(name) + why);
    return false;
}

namespace {

// A regular file opened for reading (O_NONBLOCK: opening a FIFO must not wait for a writer
// before it can be refused); -1 after a usage message.
int OpenRegularFile(std::string_view what, const std::string& path) {
    auto refuse = [&](const std::string& why) {
        Usage(std::string(what) + " " + Shown(path) + " " + why);
        return -1;
    };
    if (path.empty()) return refuse("is an empty name");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refuse("cannot be opened: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::string kind = S_ISREG(st.st_mode) ? "cannot be examined" : "is " + KindOf(st.st_mode) + ", not a regular file";
        close(fd);
        return refuse(kind);
    }
    return fd;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadRegularFile(std::string_view what, const std::string& path, size_t maxBytes) {
    auto refuse = [&](const std::string& why) -> std::optional<std::vector<uint8_t>> {
        Usage(std::string(what) + " " + Shown(path) + " " + why);
        return std::nullopt;
    };
    int fd = OpenRegularFile(what, path);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) > maxBytes) {
        close(fd);
        return refuse("is larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::vector<uint8_t> bytes;
    uint8_t piece[65536];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return refuse("cannot be read: " + std::string(std::strerror(err)));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), piece, piece + n);
        if (bytes.size() > maxBytes) {
            close(fd);
            return refuse("is larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    close(fd);
    if (bytes.empty()) return refuse("is empty");
    return bytes;
}

bool CheckRegularFile(std::string_view what, const std::string& path) {
    int fd = OpenRegularFile(what, path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace korax3300ctl
