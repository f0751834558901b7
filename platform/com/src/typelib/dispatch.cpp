// The standard dispatch implementation over a type info (DispGetIDsOfNames, DispInvoke) and the
// process-wide cache of registered type infos that comrt/dispatch_impl.h serves IDispatch from.
#include "type_library.h"

#include <comrt/dispatch_impl.h>

#include <map>
#include <mutex>
#include <tuple>

namespace comrt {

namespace {

struct CacheKey {
    GUID libid;
    WORD major, minor;
    GUID iid;
    bool operator<(const CacheKey& o) const {
        return std::tie(libid, major, minor, iid) < std::tie(o.libid, o.major, o.minor, o.iid);
    }
};

struct Cache {
    std::mutex mutex;
    std::map<CacheKey, ComPtr<ITypeInfo>> infos;
};

// Never destroyed: servers may still answer IDispatch calls while static objects go away, and
// the loaded libraries stay open until the process ends.
Cache& TheCache() {
    static Cache* const cache = new Cache;
    return *cache;
}

}  // namespace

HRESULT GetRegisteredTypeInfo(const TypeLibRef& lib, REFIID iid, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    try {
        Cache& cache = TheCache();
        const CacheKey key{lib.libid, lib.major, lib.minor, iid};
        {
            std::lock_guard lock(cache.mutex);
            auto it = cache.infos.find(key);
            if (it != cache.infos.end()) return it->second.CopyTo(ppTInfo);
        }
        // Loaded outside the lock: loading runs a library's static initialisers, which must be
        // free to create objects. A second thread that loads at the same time keeps its copy.
        ComPtr<ITypeLib> library;
        HRESULT hr = LoadRegTypeLib(lib.libid, lib.major, lib.minor, 0, library.GetAddressOf());
        if (FAILED(hr)) return hr;
        ComPtr<ITypeInfo> info;
        hr = library->GetTypeInfoOfGuid(iid, info.GetAddressOf());
        if (FAILED(hr))
            return typelib::Fail(hr, "the type library " + GuidToString(lib.libid) + " does not describe the interface " +
                                         GuidToString(iid));
        std::lock_guard lock(cache.mutex);
        auto [it, added] = cache.infos.emplace(key, info);
        return it->second.CopyTo(ppTInfo);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace comrt

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
