// What the runtime's own source files share and no user of the runtime may call.
#pragma once

#include <comrt/types.h>

#include <string>

namespace comrt::detail {

// Empties the calling thread's error information (at its last CoUninitialize).
void ClearThreadErrorInfo();

}  // namespace comrt::detail
