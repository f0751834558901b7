// Comparing secrets (passwords of the log-on rule): in time that depends only on the length of
// what was given, so that the time taken tells nothing about where a guess went wrong.
#pragma once

#include <cstdint>
#include <string_view>

namespace korax3300 {

inline bool SameSecret(std::string_view given, std::string_view expected) {
    unsigned diff = unsigned(given.size() ^ expected.size());
    for (size_t i = 0; i < given.size(); ++i)
        diff |= unsigned(uint8_t(given[i]) ^ uint8_t(i < expected.size() ? expected[i] : 0));
    return diff == 0;
}

inline bool SameSecretText(std::u16string_view given, std::u16string_view expected) {
    unsigned diff = unsigned(given.size() ^ expected.size());
    for (size_t i = 0; i < given.size(); ++i)
        diff |= unsigned(uint16_t(given[i]) ^ uint16_t(i < expected.size() ? expected[i] : 0));
    return diff == 0;
}

}  // namespace korax3300
