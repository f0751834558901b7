// The common application data folder and mkdir -p; see os/folders.h.
#include "os/folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace os {
namespace {

// Finds the folder for application state and creates folder paths together with their missing
// parents. GetCommonAppDataFolder takes an absolute XDG_STATE_HOME, or else builds on HomeFolder,
// which prefers HOME to the password entry of the effective user. It returns the path without
// creating anything; CreateFolderPath is the separate step for that.
bool HomeFolder(std::string* home) {
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] == '/') {
        *home = env;
        return true;
    }
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/')
        return false;
    *home = result->pw_dir;
    return true;
}

void DropTrailingSlashes(std::string* path) {
    while (path->size() > 1 && path->back() == '/')
        path->pop_back();
}

}  // namespace

HRESULT GetCommonAppDataFolder(std::string* path) {
    if (path == nullptr)
        return E_POINTER;
    // A relative XDG_STATE_HOME is to be ignored (XDG base directory rules).
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        *path = state;
    } else {
        std::string home;
        if (!HomeFolder(&home))
            return E_FAIL;
        // A home of "/" becomes empty below, giving "/.local/state" without a double slash.
        DropTrailingSlashes(&home);
        *path = (home == "/" ? std::string() : home) + "/.local/state";
    }
    DropTrailingSlashes(path);
    return S_OK;
}

HRESULT CreateFolderPath(std::string_view path, mode_t mode) {
    if (path.empty())
        return E_INVALIDARG;
    const std::string full(path);
    // Each prefix that ends a component, from the top down; "a//b" has no empty component.
    for (size_t end = 1; end <= full.size(); ++end) {
        // For "/a//b" the prefixes "/a" and "/a//b" get through.
        if ((end != full.size() && full[end] != '/') || full[end - 1] == '/')
            continue;
        const std::string prefix = full.substr(0, end);
        // Creating first and looking afterwards lets another process make the same folder in
        // between.
        if (mkdir(prefix.c_str(), mode) == 0)
            continue;
        const int err = errno;
        struct stat st {};
        // stat follows symbolic links, so a link to a folder counts as one.
        if (err == EEXIST && stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return HRESULT_FROM_ERRNO(ENOTDIR);
            continue;
        }
        return HRESULT_FROM_ERRNO(err);
    }
    return S_OK;
}

}  // namespace os
