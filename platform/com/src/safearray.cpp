// SAFEARRAY: creation, bounds, locking, element access, copy and destruction.
//
// Invariants kept by every function here:
//   1. 1 <= cDims <= 3, and rgsabound[i] describes dimension i + 1.
//   2. pvData is never null; it holds product(cElements) * cbElements bytes (at least one byte,
//      so an empty array still has an address to hand out).
//   3. Every upper bound lLbound + cElements - 1 fits in a LONG.
//   4. Elements of an owning type (BSTR, VARIANT, interface) are always valid: null, VT_EMPTY or
//      an owned value; new elements start zeroed.
//   5. The array is neither destroyed nor resized while cLocks is nonzero.
#include <comrt/safearray.h>

#include "vartype.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using comrt::detail::IsElementType;
using comrt::detail::PlainSize;

// Gives 0 for a type that cannot be an element. SafeArrayCreate rejects such types first, which
// matters because CountElements divides by this size.
ULONG ElementSize(VARTYPE vt) {
    if (ULONG n = PlainSize(vt)) return n;
    switch (vt) {
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(IUnknown*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// The flags only describe the element type to users of the descriptor; the functions here choose
// their behaviour by vt.
USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// Checks the pointer and the dimension count, which is what keeps loops over rgsabound within its
// entries. It cannot recognise a descriptor that has already been freed.
bool Valid(const SAFEARRAY* psa) {
    return psa && psa->cDims >= 1 && psa->cDims <= kMaxSafeArrayDims;
}

// Element count for the given bounds, or false when it does not fit the bytes addressable.
bool CountElements(UINT cDims, const SAFEARRAYBOUND* bounds, ULONG cbElement, size_t* count) {
    size_t n = 1;
    for (UINT i = 0; i < cDims; ++i) {
        // The sum is taken in 64 bits so that it cannot wrap. A lower bound of 2147483647 with one
        // element is accepted, since its upper bound is the same number; with two elements it is
        // refused.
        if (static_cast<int64_t>(bounds[i].lLbound) + bounds[i].cElements - 1 > std::numeric_limits<LONG>::max())
            return false;
        // Dividing first detects an overflow before the product is formed; a dimension of zero
        // elements is skipped to avoid dividing by zero.
        if (bounds[i].cElements != 0 && n > std::numeric_limits<size_t>::max() / bounds[i].cElements) return false;
        n *= bounds[i].cElements;
    }
    // The limit is ptrdiff_t rather than size_t, so that distances between elements can be
    // represented as pointer differences.
    if (n > std::numeric_limits<ptrdiff_t>::max() / cbElement) return false;
    *count = n;
    return true;
}

// Needs no overflow check, because CountElements accepted the same bounds before they were stored.
size_t TotalElements(const SAFEARRAY* psa) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

// index is a zero-based position in storage, as computed by Offset, not an index as the caller
// sees it. Nothing is range checked here.
char* ElementAt(const SAFEARRAY* psa, size_t index) {
    return static_cast<char*>(psa->pvData) + index * psa->cbElements;
}

// Releases what the elements in [from, to) own but leaves BSTR and interface slots with their
// stale pointers, so the caller must free or abandon that storage.
void DestroyElements(SAFEARRAY* psa, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        char* p = ElementAt(psa, i);
        switch (psa->vt) {
            case VT_BSTR:
                SysFreeString(*reinterpret_cast<BSTR*>(p));
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (auto* unk = *reinterpret_cast<IUnknown**>(p)) unk->Release();
                break;
            case VT_VARIANT:
                VariantClear(reinterpret_cast<VARIANT*>(p));
                break;
            default:
                return;  // plain values own nothing
        }
    }
}

// Copies one element into zeroed storage dst.
HRESULT CopyElement(VARTYPE vt, ULONG cb, const char* src, char* dst) {
    switch (vt) {
        case VT_BSTR: {
            BSTR s = *reinterpret_cast<const BSTR*>(src);
            if (!s) return S_OK;
            // Copying by byte length keeps embedded NULs and strings with an odd number of bytes,
            // which a copy up to the terminator would lose.
            BSTR d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
            if (!d) return E_OUTOFMEMORY;
            *reinterpret_cast<BSTR*>(dst) = d;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* unk = *reinterpret_cast<IUnknown* const*>(src);
            // The copy holds a reference of its own, so source and destination can be released
            // independently.
            if (unk) unk->AddRef();
            *reinterpret_cast<IUnknown**>(dst) = unk;
            return S_OK;
        }
        case VT_VARIANT:
            return VariantCopy(reinterpret_cast<VARIANT*>(dst), reinterpret_cast<const VARIANT*>(src));
        default:
            std::memcpy(dst, src, cb);
            return S_OK;
    }
}

// Element offset of an index tuple; the first index varies fastest.
HRESULT Offset(const SAFEARRAY* psa, const LONG* indices, size_t* offset) {
    size_t result = 0;
    size_t stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[d];
        // Widened because the difference of two LONGs can exceed a LONG. An empty dimension
        // rejects every index.
        const int64_t rel = static_cast<int64_t>(indices[d]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        result += static_cast<size_t>(rel) * stride;
        stride *= b.cElements;
    }
    *offset = result;
    return S_OK;
}

// Gives atomic access to the plain counter in the descriptor, so that concurrent locks and unlocks
// lose no count. Code that touches cLocks should go through this.
std::atomic_ref<ULONG> Locks(SAFEARRAY* psa) {
    return std::atomic_ref<ULONG>(psa->cLocks);
}

}  // namespace

// Returns null for bad arguments as well as for lack of memory, without telling them apart. The
// bounds are copied, so the caller keeps its own array.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!IsElementType(vt) || cDims < 1 || cDims > kMaxSafeArrayDims || !rgsabound) return nullptr;
    const ULONG cb = ElementSize(vt);
    size_t count;
    if (!CountElements(cDims, rgsabound, cb, &count)) return nullptr;
    auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!psa) return nullptr;
    // calloc supplies the zeroed elements that count as null or VT_EMPTY. An empty array gets a
    // single byte, since calloc may return null for a size of zero and that would look like a
    // failure.
    psa->pvData = std::calloc(count ? count : 1, count ? cb : 1);
    if (!psa->pvData) {
        std::free(psa);
        return nullptr;
    }
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = cb;
    psa->vt = vt;
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = rgsabound[i];
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

// A null array counts as already destroyed. A locked one is refused and left intact, so the caller
// still owns it.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (!Valid(psa)) return E_INVALIDARG;
    if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
    // Must come before the buffer is freed, because the owned pointers are read from it.
    DestroyElements(psa, 0, TotalElements(psa));
    std::free(psa->pvData);
    std::free(psa);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return Valid(psa) ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return Valid(psa) ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!Valid(psa) || !pvt) return E_INVALIDARG;
    *pvt = psa->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!Valid(psa) || !plLbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[nDim - 1].lLbound;
    return S_OK;
}

// Dimensions are numbered from 1. An empty dimension reports one less than its lower bound: 0
// elements from 0 give -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!Valid(psa) || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

// A lock keeps SafeArrayRedim and SafeArrayDestroy away but does not exclude other readers or
// writers. Locks nest, and each needs its own SafeArrayUnlock.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!Valid(psa)) return E_INVALIDARG;
    auto locks = Locks(psa);
    ULONG n = locks.load();
    do {
        if (n >= 0xFFFF) return E_UNEXPECTED;  // as many locks as the format counts
    } while (!locks.compare_exchange_weak(n, n + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!Valid(psa)) return E_INVALIDARG;
    auto locks = Locks(psa);
    ULONG n = locks.load();
    do {
        // Without this test an unmatched unlock would wrap the counter round to its maximum and
        // leave the array locked.
        if (n == 0) return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(n, n - 1));
    return S_OK;
}

// On success the array stays locked until SafeArrayUnaccessData, which keeps the returned pointer
// valid. On failure the caller gets null.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!ppvData) return E_INVALIDARG;
    *ppvData = nullptr;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

// Takes no lock, so the caller should hold one for as long as it uses the pointer. The pointer
// leads to the element itself, not to a copy: for a BSTR array it points to the slot holding the
// BSTR.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!Valid(psa) || !rgIndices || !ppvData) return E_INVALIDARG;
    size_t offset;
    HRESULT hr = Offset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    *ppvData = ElementAt(psa, offset);
    return S_OK;
}

// The caller receives its own copy and must free it according to the type: a new BSTR, an added
// reference or a copied VARIANT.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!Valid(psa) || !rgIndices || !pv) return E_INVALIDARG;
    size_t offset;
    HRESULT hr = Offset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SafeArrayLock(psa))) return hr;
    char* dst = static_cast<char*>(pv);
    // The destination is an out parameter: whatever it held is not ours to free.
    std::memset(dst, 0, psa->cbElements);
    hr = CopyElement(psa->vt, psa->cbElements, ElementAt(psa, offset), dst);
    SafeArrayUnlock(psa);
    return hr;
}

// The array stores a copy or a reference of its own, so the caller keeps ownership of what it
// passes in.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!Valid(psa) || !rgIndices) return E_INVALIDARG;
    // BSTR and interface elements take the value itself (null is a valid value); all others
    // take a pointer to it.
    const bool byValue = psa->vt == VT_BSTR || psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH;
    if (!byValue && !pv) return E_INVALIDARG;
    size_t offset;
    HRESULT hr = Offset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SafeArrayLock(psa))) return hr;
    char* element = ElementAt(psa, offset);
    switch (psa->vt) {
        case VT_BSTR: {
            BSTR src = static_cast<BSTR>(pv);
            BSTR copy = nullptr;
            // The copy is made before the old string is freed. A failed allocation thus leaves the
            // element unchanged, and passing the string already stored there works.
            if (src && !(copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src)))) {
                hr = E_OUTOFMEMORY;
                break;
            }
            SysFreeString(*reinterpret_cast<BSTR*>(element));
            *reinterpret_cast<BSTR*>(element) = copy;
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            auto* unk = static_cast<IUnknown*>(pv);
            // The new reference is taken before the old one is dropped; if both are the same
            // object, the reverse order could destroy it.
            if (unk) unk->AddRef();
            IUnknown* old = *reinterpret_cast<IUnknown**>(element);
            *reinterpret_cast<IUnknown**>(element) = unk;
            if (old) old->Release();
            break;
        }
        case VT_VARIANT:
            // VariantCopy releases the element's previous value, so nothing is cleared here
            // beforehand.
            hr = VariantCopy(reinterpret_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
            break;
        default:
            std::memcpy(element, pv, psa->cbElements);
            break;
    }
    SafeArrayUnlock(psa);
    return hr;
}

// The copy has the same type and bounds, but starts unlocked whatever the lock count of the
// source. A null source succeeds with a null result.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    if (!Valid(psa)) return E_INVALIDARG;
    SAFEARRAY* copy = SafeArrayCreate(psa->vt, psa->cDims, psa->rgsabound);
    if (!copy) return E_OUTOFMEMORY;
    const size_t n = TotalElements(psa);
    for (size_t i = 0; i < n; ++i) {
        HRESULT hr = CopyElement(psa->vt, psa->cbElements, ElementAt(psa, i), ElementAt(copy, i));
        if (FAILED(hr)) {
            // Works on a half-filled copy, because the elements not reached yet are still zeroed
            // and own nothing.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

// Only the last dimension can change. It varies slowest, so the elements that remain keep their
// offsets and nothing has to be rearranged. Shrinking 3 by 4 to 3 by 2 keeps offsets 0 to 5 and
// destroys 6 to 11.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!Valid(psa) || !psaboundNew) return E_INVALIDARG;
    if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
    SAFEARRAYBOUND bounds[kMaxSafeArrayDims];
    for (USHORT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[i];
    bounds[psa->cDims - 1] = *psaboundNew;
    size_t newCount;
    if (!CountElements(psa->cDims, bounds, psa->cbElements, &newCount)) return E_OUTOFMEMORY;
    const size_t oldCount = TotalElements(psa);
    const size_t newBytes = (newCount ? newCount : 1) * psa->cbElements;
    if (newCount < oldCount) {
        // Must precede realloc, which may discard the tail together with the pointers to what it
        // owns.
        DestroyElements(psa, newCount, oldCount);
        // A failed shrink keeps the larger buffer, which is still valid.
        if (void* p = std::realloc(psa->pvData, newBytes)) psa->pvData = p;
    } else if (newCount > oldCount) {
        void* p = std::realloc(psa->pvData, newBytes);
        // Nothing has changed at this point: realloc leaves the old buffer in place when it fails,
        // and the old bound is still stored.
        if (!p) return E_OUTOFMEMORY;
        psa->pvData = p;
        // realloc leaves the added bytes undefined; zeroing them makes the new elements null or
        // VT_EMPTY, so they can be read, replaced and destroyed.
        std::memset(ElementAt(psa, oldCount), 0, (newCount - oldCount) * psa->cbElements);
    }
    // Stored last, since the steps above rely on the old bounds. With an unchanged count this is
    // the only effect, which is how the lower bound alone can be moved.
    psa->rgsabound[psa->cDims - 1] = *psaboundNew;
    return S_OK;
}
