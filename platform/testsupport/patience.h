// How long a test waits for something that should happen. Tests share heavily loaded machines
// (sanitizers, a load of 20 or more), so the bound is far beyond what any wait takes there; a
// wait that ends on its condition costs nothing, and only a real fault ever meets the bound.
// Tests wait for conditions with it, never for a fixed time, and never assert on how fast
// something happened.
#pragma once

#include <chrono>
#include <thread>

namespace korax_test {

inline constexpr std::chrono::milliseconds kPatience{60000};
inline constexpr int kPatienceMs = int(kPatience.count());

// Polls cond until it holds or `limit` has passed; true when it held.
template <class Condition>
bool WaitUntil(Condition cond, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace korax_test
