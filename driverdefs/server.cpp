// The entry points of libSorvaneDriver.so. The library carries the SorvaneDriver type library
// and nothing else: registering it records this file (or the ".tlb" beside it) as the library's
// file, so that drivers of the family can answer IDispatch through it and clients can look the
// interfaces up. It serves no class; drivers register their own classes under the family's
// identifiers.
#include <comrt/bstr.h>
#include <comrt/object.h>
#include <comrt/typeinfo.h>
#include <comrt/message.h>

#include <new>
#include <string>

namespace {

// "dir/libSorvaneDriver.so" -> "dir/libSorvaneDriver.tlb": the file that may carry the type
// library when this one cannot give it.
std::string TlbBeside(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? path.substr(0, dot) : path) + ".tlb";
}

// Loads the type library from this file, else from the ".tlb" beside it; *file is the path of
// the file it came from, under which it is registered.
HRESULT LoadOwnTypeLib(ITypeLib** lib, std::u16string* file) {
    std::string own;
    HRESULT hr = comrt::GetModulePath(reinterpret_cast<const void*>(&LoadOwnTypeLib), &own);
    if (FAILED(hr)) return hr;
    *file = comrt::Utf8ToUtf16(own);
    hr = LoadTypeLib(file->c_str(), lib);
    if (SUCCEEDED(hr)) return hr;
    *file = comrt::Utf8ToUtf16(TlbBeside(own));
    return LoadTypeLib(file->c_str(), lib);
}

HRESULT Register() {
    ComPtr<ITypeLib> lib;
    std::u16string file;
    HRESULT hr = LoadOwnTypeLib(lib.GetAddressOf(), &file);
    if (FAILED(hr)) return hr;
    if (comrt::PerUserTypeLibRegistration()) return RegisterTypeLibForUser(lib.Get(), file.data(), nullptr);
    return RegisterTypeLib(lib.Get(), file.c_str(), nullptr);
}

HRESULT Unregister() {
    ComPtr<ITypeLib> lib;
    std::u16string file;
    HRESULT hr = LoadOwnTypeLib(lib.GetAddressOf(), &file);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    const TLIBATTR a = *attr;
    lib->ReleaseTLibAttr(attr);
    if (comrt::PerUserTypeLibRegistration())
        return UnRegisterTypeLibForUser(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
    return UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
}

}  // namespace

COMRT_EXPORT HRESULT DllRegisterServer() {
    try {
        return Register();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    try {
        return Unregister();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

COMRT_EXPORT HRESULT DllCanUnloadNow() {
    return comrt::ModuleCanUnloadNow();
}
