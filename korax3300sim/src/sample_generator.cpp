// The samples the simulated recorder records (see korax3300sim/acquisition.h).
#include <korax3300sim/acquisition.h>

#include <cmath>
#include <numbers>

namespace korax3300sim {

int16_t SampleValue(uint32_t seed, uint32_t channel, uint64_t k) {
    double amplitude = 6000.0 + 2000.0 * double(channel);
    uint64_t period = 50 + 25 * uint64_t(channel);
    double phase = 2.0 * std::numbers::pi * double(k % period) / double(period);
    // splitmix64 of (seed, channel, k): the same noise for the same sample, every run.
    uint64_t x = (uint64_t(seed) << 40) ^ (uint64_t(channel) << 56) ^ k;
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    int noise = int(x % 7) - 3;
    return int16_t(std::lround(amplitude * std::sin(phase)) + noise);
}

}  // namespace korax3300sim
