// File times: stamping a file with a Windows FILETIME and reading its last-write time back.
//
// Linux keeps no settable creation time; setting "creation, last-access and last-write" time
// sets the access and modification times, which is what every reader of the stamp looks at.
#pragma once

#include <comrt/types.h>

#include <cstdint>

namespace os {

// Sets the last-access and last-write time of the open file fd to fileTime (int64 FILETIME).
// E_INVALIDARG for a negative time; the errno of futimens otherwise.
HRESULT SetFileTimes(int fd, int64_t fileTime);

// The last-write time of the open file fd.
HRESULT GetFileLastWriteTime(int fd, int64_t* fileTime);

}  // namespace os
