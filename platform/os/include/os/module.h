// Where the running program lives on disk: flashwright writes .bin files into its program's
// folder, vsstool finds the storage library beside it, korax3300ctl loads its plot module from
// beside it. (The file of a loaded library is comrt::GetModulePath, which the runtime needs for
// registration.)
#pragma once

#include <comrt/types.h>

#include <string>

namespace os {

// Absolute path of the running program.
HRESULT GetExecutablePath(std::string* path);

// Loads the program's own module `fileName` (dlopen, RTLD_NOW | RTLD_LOCAL) from beside the
// program, from the suite's library folder of an installed program, or from ../lib of a build
// tree; null with *why saying why when it cannot be loaded.
void* LoadProgramModule(const std::string& fileName, std::string* why);

}  // namespace os
