// Modules: where the running code lives on disk.
//
// The driver names its log files after its own library file and reads its message definition
// file from the folder beside it; flashwright writes .bin files into its program's folder.
#pragma once

#include <comrt/types.h>

#include <string>

namespace os {

// Absolute path of the shared library (or program) that contains `address`; pass the address of
// a function or object of that module.
HRESULT GetModulePath(const void* address, std::string* path);

// Absolute path of the running program.
HRESULT GetExecutablePath(std::string* path);

}  // namespace os
