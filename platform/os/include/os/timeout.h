// Time-outs of the waits in os/: milliseconds as uint32, with one value that waits without
// limit. Prefer a bound: every wait of the suite says where its bound comes from.
#pragma once

#include <cstdint>

namespace os {

// Waits without limit (Windows INFINITE).
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace os
