// Where the running program lives on disk: flashwright writes .bin files into its program's
// folder, vsstool finds the storage library beside it. (The file of a loaded library is
// comrt::GetModulePath, which the runtime needs for registration.)
#pragma once

#include <comrt/types.h>

#include <string>

namespace os {

// Absolute path of the running program.
HRESULT GetExecutablePath(std::string* path);

}  // namespace os
