// The trusted key folders and reading the keys in them.
#include "trusted_keys.h"

#include <comrt/registry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace flashwright {
namespace {

// The file's text, at most kMaxKeyFileBytes; false with *error.
bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
    // Not blocking: a FIFO would wait for a writer in open() itself.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) *error = std::strerror(errno);
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        *error = "it is not a regular file";
    }
    if (ok && static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) {
        ok = false;
        *error = "it is larger than a key file can be (" + std::to_string(st.st_size) + " bytes)";
    }
    char buffer[kMaxKeyFileBytes + 1];
    ssize_t n = 0;
    if (ok) {
        do n = read(fd, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            ok = false;
            *error = std::strerror(errno);
        } else if (static_cast<size_t>(n) > kMaxKeyFileBytes) {
            ok = false;
            *error = "it is larger than a key file can be";
        }
    }
    close(fd);
    if (ok) text->assign(buffer, static_cast<size_t>(n));
    return ok;
}

}  // namespace

std::vector<std::string> TrustedKeyFolders() {
    if (const char* list = std::getenv("FLASHWRIGHT_KEYS_DIRS"); list && *list) {
        std::vector<std::string> folders;
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            if (colon != 0) folders.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        return folders;
    }
    std::vector<std::string> folders = {kSystemKeyFolder};
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        folders.push_back(std::string(config) + "/flashwright/keys.d");
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        folders.push_back(std::string(home) + "/.config/flashwright/keys.d");
    return folders;
}

bool LoadKeyFile(const std::string& path, TrustedKey* key, std::string* error) {
    std::string text;
    if (!ReadSmallFile(path, &text, error) || !minisign::ParsePublicKey(text, &key->key, error)) return false;
    key->file = path;
    return true;
}

TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders) {
    TrustedKeys out;
    out.folders = folders;
    for (const std::string& folder : folders) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;  // no keys there
        if (std::string why = comrt::registry::WhyNotTrusted(folder); !why.empty()) {
            out.refused.push_back(folder + ": " + why);
            continue;
        }
        DIR* dir = opendir(folder.c_str());
        if (!dir) {
            out.refused.push_back(folder + ": " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* e = readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name.size() > 4 && name.ends_with(".pub") && name[0] != '.') names.emplace_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            std::string why = comrt::registry::WhyNotTrusted(path);
            TrustedKey key;
            if (why.empty() && LoadKeyFile(path, &key, &why))
                out.keys.push_back(std::move(key));
            else
                out.refused.push_back(path + ": " + why);
        }
    }
    return out;
}

}  // namespace flashwright
