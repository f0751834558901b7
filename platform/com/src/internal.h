// What the runtime's own source files share and no user of the runtime may call.
#pragma once

#include <comrt/types.h>

#include <new>
#include <string>

namespace comrt::detail {

// Empties the calling thread's error information (at its last CoUninitialize).
void ClearThreadErrorInfo();

}  // namespace comrt::detail

namespace comrt::detail {

// Runs the body of an entry point: no exception leaves it (allocating texts for people can
// fail for want of memory), it becomes a result code.
template <class F>
HRESULT Guard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace comrt::detail
