// Early-bound calls made by header_client.cpp, a client translation unit of SorvaneDriver.h.
#pragma once

#include <comrt/unknown.h>

namespace sorvane_test {

// Completion of the object's IImageLoaderProgress, through the table of functions.
HRESULT EarlyCompletion(IUnknown* object, LONG* completion);

}  // namespace sorvane_test
