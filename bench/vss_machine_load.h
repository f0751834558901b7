// The machine's load averages as the storage benchmarks print them: they share the machine with
// other work, and their figures are read with the load beside them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// "1-minute 5-minute 15-minute", or "unknown".
inline std::string MachineLoad() {
    double avg[3] = {0, 0, 0};
    if (getloadavg(avg, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", avg[0], avg[1], avg[2]);
    return text;
}
