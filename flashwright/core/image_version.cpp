// CImageVersion: setting, parsing, text and packing of firmware versions.
#include "image_version.h"

#include <cstdio>
#include <limits>

namespace flashwright {

int32_t LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    // One above the largest int32_t, because the negative range reaches one further: "-2147483648"
    // must come through exactly.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // value is at most 2147483648 before this step, so the product fits easily in 64 bits
        // however many digits follow.
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;  // saturate; the digits that follow change nothing
    }
    if (negative) return static_cast<int32_t>(-value);
    // The positive side stops one lower: "2147483648" gives 2147483647.
    return value >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

void CImageVersion::Set(int32_t major, int32_t minor, int32_t build) {
    major_ = major;
    minor_ = minor;
    build_ = build;
    // The longest text, three times "-2147483648" with two dots, takes 35 characters and the
    // terminator.
    char buffer[48];
    if (build != 0)
        std::snprintf(buffer, sizeof buffer, "%d.%02d.%04d", major, minor, build);
    else
        std::snprintf(buffer, sizeof buffer, "%d.%02d", major, minor);
    text_ = buffer;
}

void CImageVersion::Parse(std::string_view text) {
    const int32_t major = LeadingNumber(text);
    int32_t minor = 0, build = 0;
    const size_t dot = text.find('.');
    // LeadingNumber stops at the first dot by itself, so major needs no cutting. For "1..5" the
    // rest is ".5": minor reads as 0, the second dot is at 0, and build stays 0.
    if (dot != std::string_view::npos && dot != 0) {
        const std::string_view rest = text.substr(dot + 1);
        minor = LeadingNumber(rest);
        const size_t second = rest.find('.');
        if (second != std::string_view::npos && second != 0) build = LeadingNumber(rest.substr(second + 1));
    }
    Set(major, minor, build);
}

// 1.2.345 packs to 0x01590102. Major and minor keep their low 8 bits, so major 257 packs like 1.
uint32_t CImageVersion::Packed() const {
    return (static_cast<uint32_t>(build_) << 16) | ((static_cast<uint32_t>(major_) & 0xFFu) << 8) |
           (static_cast<uint32_t>(minor_) & 0xFFu);
}

}  // namespace flashwright
