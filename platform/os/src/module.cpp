// Path of the running program; see os/module.h.
#include "os/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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

void* LoadProgramModule(const std::string& fileName, std::string* why) {
    std::string self;
    if (FAILED(GetExecutablePath(&self))) {
        *why = "the program's own path is not known";
        return nullptr;
    }
    const std::string bin = self.substr(0, self.rfind('/'));
    const std::string top = bin.substr(0, bin.rfind('/'));
    for (const std::string& candidate :
         {bin + "/" + fileName, bin + "/" KORAX_INSTALLED_MODULE_DIR "/" + fileName, top + "/lib/" + fileName}) {
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0) continue;
        if (void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
        const char* error = dlerror();
        *why = error ? error : "dlopen failed on " + candidate;
        return nullptr;
    }
    *why = fileName + " is not beside " + self + ", in the suite's library folder " + bin +
           "/" KORAX_INSTALLED_MODULE_DIR " nor in " + top + "/lib";
    return nullptr;
}

}  // namespace os
