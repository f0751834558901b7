// Turning the name of a Windows kernel object into one safe file name component.
#pragma once

#include <string>
#include <string_view>

namespace os::detail {

// Letters, digits, '_' and '-' stay; every other byte becomes %XX. The mapping is one to one,
// and the result never holds '/', '.' or NUL, so it names exactly one entry of its folder.
inline std::string EncodeObjectName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
            b == '-') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// File names longer than this are refused by the kernel (NAME_MAX).
inline constexpr size_t kMaxObjectFileName = 255;

}  // namespace os::detail
