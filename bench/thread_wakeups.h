// Thread wake-ups of this process as the kernel counts them: every time one of its threads
// blocks (a voluntary context switch, /proc/self/task/*/status) it is later woken once. The
// transport benchmarks divide the count by the round trips of a run. Threads that end before
// Stop are not counted, so a run keeps its threads until then.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>

class WakeupCount {
public:
    void Start() { before_ = Read(); }
    // Wake-ups since Start, over the threads alive now (a thread that started meanwhile from 0).
    uint64_t Stop() const {
        uint64_t n = 0;
        for (const auto& [tid, count] : Read()) {
            auto it = before_.find(tid);
            n += count - (it == before_.end() ? 0 : it->second);
        }
        return n;
    }

private:
    static std::map<int, uint64_t> Read() {
        std::map<int, uint64_t> counts;
        DIR* dir = opendir("/proc/self/task");
        if (!dir) return counts;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) counts[std::atoi(e->d_name)] = std::strtoull(line.c_str() + 24, nullptr, 10);
        }
        closedir(dir);
        return counts;
    }
    std::map<int, uint64_t> before_;
};
