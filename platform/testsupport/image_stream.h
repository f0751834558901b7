// An image record stream as the driver loads it: one Load record of `bytes` data bytes at
// 0x1000 (a fixed pattern), a Version record with the packed version, the End record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korax_test {

inline std::vector<uint8_t> ImageRecordStream(size_t bytes, uint32_t packedVersion) {
    std::vector<uint8_t> s;
    auto put = [&s](uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
    };
    put(1), put(0x1000), put(uint32_t(bytes));
    for (size_t i = 0; i < bytes; ++i) s.push_back(uint8_t(i * 7 + 1));
    put(3), put(packedVersion), put(0);
    put(0), put(0x5555AAAA), put(0);
    return s;
}

}  // namespace korax_test
