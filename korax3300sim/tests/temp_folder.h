// A private temporary folder per test, removed with everything in it.
#pragma once

#include "patience.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace korax3300sim::testing {

using korax_test::kPatience;
using korax_test::kPatienceMs;

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korax3300sim.XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls cond until it holds, for up to timeoutMs.
template <class F>
bool Eventually(F cond, int timeoutMs = kPatienceMs) {
    return korax_test::WaitUntil(cond, std::chrono::milliseconds(timeoutMs));
}

}  // namespace korax3300sim::testing
