// The proof server: a shared library with one creatable class, Greeter, written the way the
// suite's servers are. IGreeter's IDispatch goes through the registered type library
// (DispatchImpl), events go to sinks through the generated CProxy_IGreeterEvents, failures
// leave error information, and the library registers its class and type library.
#include "proof.h"

#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>
#include <comrt/typeinfo.h>

#include <atomic>

namespace {

// A failure of this server's own: refused by request.
constexpr HRESULT kRefused = COMRT_HR(0x82000001);

class CGreeter final : public comrt::Object<CGreeter, comrt::DispatchImpl<IGreeter>, comrt::SupportErrorInfoImpl<IGreeter>,
                                            comrt::ConnectionPointContainerImpl>,
                       public CProxy_IGreeterEvents<CGreeter> {
public:
    CGreeter() { AddConnectionPoint(DIID__IGreeterEvents); }

    HRESULT get_Count(LONG* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = count_.load();
        return S_OK;
    }
    HRESULT put_Count(LONG newVal) override {
        count_ = newVal;
        return S_OK;
    }
    HRESULT Greet(BSTR Name, BSTR* Greeting) override {
        if (!Greeting) return E_POINTER;
        *Greeting = comrt::AllocBstr(u"Hello, " + std::u16string(comrt::View(Name)));
        if (!*Greeting) return E_OUTOFMEMORY;
        Fire_Greeted(Name, ++count_);
        return S_OK;
    }
    HRESULT Refuse(BSTR Why) override {
        comrt::SetErrorInfo(IID_IGreeter, comrt::ProgIdOf(CLSID_Greeter),
                            u"greeting refused: " + std::u16string(comrt::View(Why)));
        return kRefused;
    }

private:
    std::atomic<LONG> count_{0};
};

constexpr comrt::ClassEntry kClasses[] = {comrt::FactoryEntry<CGreeter>(CLSID_Greeter)};
constexpr comrt::ClassRegistration kRegistration[] = {
    {CLSID_Greeter, "Greeter Class", "Proof.Greeter.1", "Proof.Greeter", "Free", LIBID_ProofLib},
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(kClasses, rclsid, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = comrt::RegisterServer(kRegistration);
    if (FAILED(hr)) return hr;
    std::string path;
    if (FAILED(hr = comrt::ThisModulePath(&path))) return hr;
    const std::u16string file = comrt::Utf8ToUtf16(path);
    ComPtr<ITypeLib> lib;
    if (FAILED(hr = LoadTypeLib(file.c_str(), lib.GetAddressOf()))) return hr;
    return RegisterTypeLib(lib.Get(), file.c_str(), nullptr);
}

COMRT_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = comrt::UnregisterServer(kRegistration);
    HRESULT tl = UnRegisterTypeLib(LIBID_ProofLib, 1, 0, 0, SYS_WIN64);
    return FAILED(hr) ? hr : FAILED(tl) ? tl : S_OK;
}
