// CoTaskMem*: the allocator for memory that crosses an interface and is freed by the receiver
// (STATSTG names, strings from ProgIDFromCLSID).
#include <comrt/activation.h>

#include <cstdlib>

// A zero-byte request still gets a unique pointer, as callers test the result for null.
void* CoTaskMemAlloc(size_t cb) {
    return std::malloc(cb ? cb : 1);
}

void* CoTaskMemRealloc(void* pv, size_t cb) {
    return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(void* pv) {
    std::free(pv);
}
