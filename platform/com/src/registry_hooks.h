// What the registry's tests change that nothing else may: the compiled-in machine-wide file,
// so that its rules (root's file, root's change) can be tried on a private file.
#pragma once

#include <string>

namespace comrt::registry::detail {

void SetDefaultSystemFile(std::string path);

}  // namespace comrt::registry::detail
