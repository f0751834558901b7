// The mount holding a path and its file-system name, from /proc/self/mountinfo; see os/volume.h.
#include "os/volume.h"

#include "mountinfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace os {
namespace {

using detail::Mount;

// Appends to `mounts` in the order of the file, which MountHolding relies on when two mounts share
// one point. Lines that do not parse are skipped; only a list that ends up empty is an error.
HRESULT ReadMounts(std::vector<Mount>* mounts) {
    std::ifstream file("/proc/self/mountinfo");
    if (!file)
        return HRESULT_FROM_ERRNO(errno ? errno : ENOENT);
    std::string line;
    while (std::getline(file, line)) {
        Mount m;
        if (detail::ParseMountInfoLine(line, &m))
            mounts->push_back(std::move(m));
    }
    return mounts->empty() ? HRESULT_FROM_ERRNO(ENOENT) : S_OK;
}

// The real path of `path`, or of its nearest existing parent when it does not exist yet.
HRESULT ExistingRealPath(std::string_view path, std::string* real) {
    std::string candidate(path);
    // Reading the first character needs a path that is not empty; FindMount refuses an empty one
    // before it calls this.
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
        // ENOENT and ENOTDIR mean that the end of the path is missing, so the parent is tried
        // next. Any other error, such as EACCES, ends the search.
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR)
            return HRESULT_FROM_ERRNO(err);
        // Trailing slashes go first, or the cut below would remove only a slash and no name:
        // "/a/b/" becomes "/a/b", then "/a".
        while (candidate.size() > 1 && candidate.back() == '/')
            candidate.pop_back();
        const size_t slash = candidate.rfind('/');
        if (candidate == "/" || slash == std::string::npos)
            return HRESULT_FROM_ERRNO(err);
        // For "/a" the slash is at 0 and one character is kept, which leaves "/" and not an empty
        // string. If "/" itself fails, the check above ends the loop.
        candidate.resize(slash == 0 ? 1 : slash);
    }
}

// The mount that holds `path`.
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
    const Mount* best = detail::MountHolding(mounts, real);
    if (best == nullptr)
        return HRESULT_FROM_ERRNO(ENOENT);
    *found = *best;
    return S_OK;
}

}  // namespace

// `root` is written on success only. The result is the mount point of the resolved path, so a
// symbolic link reports the volume of its target.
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
    *name = detail::FileSystemNameOf(mount.type);
    return S_OK;
}

}  // namespace os
