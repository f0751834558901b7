// Path of the running program; see os/module.h.
#include "os/module.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace os {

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
