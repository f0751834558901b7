// Paths of the running program and of loaded libraries; see os/module.h.
#include "os/module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace os {

HRESULT GetModulePath(const void* address, std::string* path) {
    if (path == nullptr || address == nullptr)
        return E_POINTER;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return E_FAIL;
    // The program itself has no name in the link map; the kernel knows its path.
    if (map->l_name == nullptr || map->l_name[0] == '\0')
        return GetExecutablePath(path);
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved) == nullptr)
        return HRESULT_FROM_ERRNO(errno);
    *path = resolved;
    return S_OK;
}

HRESULT GetExecutablePath(std::string* path) {
    if (path == nullptr)
        return E_POINTER;
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0)
        return HRESULT_FROM_ERRNO(errno);
    path->assign(buffer, static_cast<size_t>(n));
    return S_OK;
}

}  // namespace os
