// The mount holding a path and its file-system name, from /proc/self/mountinfo; see os/volume.h.
#include "os/volume.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace os {
namespace {

struct Mount {
    std::string point;
    std::string type;
};

// Mount points escape blank, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// One mountinfo line: id parent major:minor root point options [optional...] - type source ...
bool ParseMountLine(const std::string& line, Mount* mount) {
    std::istringstream in(line);
    std::string id, parent, device, root, point, options, field;
    if (!(in >> id >> parent >> device >> root >> point >> options))
        return false;
    while (in >> field && field != "-") {
    }
    if (field != "-" || !(in >> mount->type))
        return false;
    mount->point = Unescape(point);
    return true;
}

HRESULT ReadMounts(std::vector<Mount>* mounts) {
    std::ifstream file("/proc/self/mountinfo");
    if (!file)
        return HRESULT_FROM_ERRNO(errno ? errno : ENOENT);
    std::string line;
    while (std::getline(file, line)) {
        Mount m;
        if (ParseMountLine(line, &m))
            mounts->push_back(std::move(m));
    }
    return mounts->empty() ? HRESULT_FROM_ERRNO(ENOENT) : S_OK;
}

// The real path of `path`, or of its nearest existing parent when it does not exist yet.
HRESULT ExistingRealPath(std::string_view path, std::string* real) {
    std::string candidate(path);
    if (candidate[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return HRESULT_FROM_ERRNO(errno);
        candidate = std::string(cwd) + "/" + candidate;
    }
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) != nullptr) {
            *real = resolved;
            return S_OK;
        }
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR)
            return HRESULT_FROM_ERRNO(err);
        while (candidate.size() > 1 && candidate.back() == '/')
            candidate.pop_back();
        const size_t slash = candidate.rfind('/');
        if (candidate == "/" || slash == std::string::npos)
            return HRESULT_FROM_ERRNO(err);
        candidate.resize(slash == 0 ? 1 : slash);
    }
}

bool IsUnder(const std::string& path, const std::string& point) {
    if (point == "/")
        return true;
    return path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

// The mount that holds `path`: the longest mount point above it; among equal ones the last,
// which covers the earlier.
HRESULT FindMount(std::string_view path, Mount* found) {
    if (path.empty())
        return E_INVALIDARG;
    std::string real;
    HRESULT hr = ExistingRealPath(path, &real);
    if (FAILED(hr))
        return hr;
    std::vector<Mount> mounts;
    hr = ReadMounts(&mounts);
    if (FAILED(hr))
        return hr;
    const Mount* best = nullptr;
    for (const Mount& m : mounts) {
        if (IsUnder(real, m.point) && (best == nullptr || m.point.size() >= best->point.size()))
            best = &m;
    }
    if (best == nullptr)
        return HRESULT_FROM_ERRNO(ENOENT);
    *found = *best;
    return S_OK;
}

}  // namespace

HRESULT GetVolumeRoot(std::string_view path, std::string* root) {
    if (root == nullptr)
        return E_POINTER;
    Mount mount;
    const HRESULT hr = FindMount(path, &mount);
    if (SUCCEEDED(hr))
        *root = mount.point;
    return hr;
}

HRESULT GetVolumeFileSystemName(std::string_view path, std::string* name) {
    if (name == nullptr)
        return E_POINTER;
    Mount mount;
    const HRESULT hr = FindMount(path, &mount);
    if (FAILED(hr))
        return hr;
    if (mount.type == "vfat" || mount.type == "msdos")
        *name = "FAT32";
    else if (mount.type == "ntfs" || mount.type == "ntfs3" || mount.type == "fuse.ntfs-3g")
        *name = "NTFS";
    else
        *name = mount.type;
    return S_OK;
}

}  // namespace os
