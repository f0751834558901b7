// SAFEARRAY: the automation array, 1 to 3 dimensions, each with its own lower bound.
//
// Unlike the Windows layout, rgsabound[i] describes dimension i + 1 (not reversed); read bounds
// through SafeArrayGetLBound/GetUBound, which take 1-based dimension numbers. Elements are
// stored as automation stores them: the first index varies fastest. An array of BSTR, VARIANT
// or interface pointers owns its elements; SafeArrayDestroy frees them.
#pragma once

#include <comrt/variant.h>

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

inline constexpr USHORT kMaxSafeArrayDims = 3;

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    VARTYPE vt;  // element type
    SAFEARRAYBOUND rgsabound[kMaxSafeArrayDims];
};

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// rgIndices holds one index per dimension, dimension 1 first; an index outside its bounds gives
// DISP_E_BADINDEX. Put copies the value in (BSTR/VARIANT copied, interfaces AddRef'd): for BSTR,
// VT_UNKNOWN and VT_DISPATCH arrays pv IS the BSTR or interface pointer, for every other type
// it points at the value. Get copies the element out to *pv, an out parameter whose previous
// content is overwritten, not freed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Only the last dimension may change (its elements are the slowest-varying, so nothing moves).
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

namespace comrt {

// Owning holder of one SAFEARRAY; destruction is SafeArrayDestroy.
class SafeArray {
public:
    SafeArray() = default;
    explicit SafeArray(SAFEARRAY* psa) : p_(psa) {}  // adopts psa
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    SafeArray(SafeArray&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SafeArray& operator=(SafeArray&& o) noexcept {
        if (this != &o) { Reset(); p_ = o.p_; o.p_ = nullptr; }
        return *this;
    }
    ~SafeArray() { Reset(); }

    static SafeArray Vector(VARTYPE vt, ULONG count, LONG lowerBound = 0) {
        return SafeArray(SafeArrayCreateVector(vt, lowerBound, count));
    }

    SAFEARRAY* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    SAFEARRAY** GetAddressOf() { return &p_; }  // for out parameters; must be empty
    SAFEARRAY** ReleaseAndGetAddressOf() { Reset(); return &p_; }
    void Attach(SAFEARRAY* psa) { Reset(); p_ = psa; }
    [[nodiscard]] SAFEARRAY* Detach() { SAFEARRAY* p = p_; p_ = nullptr; return p; }
    void Reset() { if (p_) SafeArrayDestroy(p_); p_ = nullptr; }

private:
    SAFEARRAY* p_ = nullptr;
};

}  // namespace comrt
