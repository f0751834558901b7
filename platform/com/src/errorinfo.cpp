// Error information: the thread's error object and the object itself.
//
// Each thread has one slot. SetErrorInfo replaces what is there, GetErrorInfo takes it out and
// leaves the slot empty, so a caller sees only the error of the call it just made (a server
// sets the object right before it returns the failure). CoUninitialize of the thread's last
// initialisation empties the slot, so no object outlives the library that made it.
#include <comrt/errorinfo.h>
#include <comrt/object.h>

#include "internal.h"

#include <mutex>
#include <string>

namespace {

thread_local ComPtr<IErrorInfo> t_errorInfo;

class CErrorInfo final : public comrt::Object<CErrorInfo, IErrorInfo, ICreateErrorInfo> {
public:
    // IErrorInfo
    HRESULT GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return Get(source_, p); }
    HRESULT GetDescription(BSTR* p) override { return Get(description_, p); }
    HRESULT GetHelpFile(BSTR* p) override { return Get(helpFile_, p); }
    HRESULT GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *p = helpContext_;
        return S_OK;
    }

    // ICreateErrorInfo
    HRESULT SetGUID(REFGUID rguid) override {
        std::lock_guard lock(mutex_);
        guid_ = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return Set(source_, s); }
    HRESULT SetDescription(LPOLESTR s) override { return Set(description_, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return Set(helpFile_, s); }
    HRESULT SetHelpContext(DWORD c) override {
        std::lock_guard lock(mutex_);
        helpContext_ = c;
        return S_OK;
    }

private:
    HRESULT Get(const std::u16string& field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = comrt::AllocBstr(field);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Set(std::u16string& field, LPOLESTR s) {
        try {
            std::lock_guard lock(mutex_);
            field = s ? std::u16string(s) : std::u16string();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    std::mutex mutex_;
    GUID guid_{};
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    return comrt::CreateObject<CErrorInfo>(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(pperrinfo));
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    t_errorInfo = perrinfo;
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    *pperrinfo = t_errorInfo.Detach();
    return *pperrinfo ? S_OK : S_FALSE;
}

namespace comrt {

HRESULT SetErrorInfo(REFIID iid, std::u16string_view source, std::u16string_view description,
                     std::u16string_view helpFile, DWORD helpContext) {
    ComPtr<ICreateErrorInfo> create;
    HRESULT hr = ::CreateErrorInfo(create.GetAddressOf());
    if (FAILED(hr)) return hr;
    std::u16string s, d, h;  // the setters take NUL-terminated texts
    try {
        s = source, d = description, h = helpFile;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    create->SetGUID(iid);
    if (FAILED(hr = create->SetSource(const_cast<LPOLESTR>(s.c_str()))) ||
        FAILED(hr = create->SetDescription(const_cast<LPOLESTR>(d.c_str()))) ||
        FAILED(hr = create->SetHelpFile(const_cast<LPOLESTR>(h.c_str()))))
        return hr;
    create->SetHelpContext(helpContext);
    ComPtr<IErrorInfo> info;
    if (FAILED(hr = create.As(info))) return hr;
    return ::SetErrorInfo(0, info.Get());
}

void detail::ClearThreadErrorInfo() {
    t_errorInfo = nullptr;
}

}  // namespace comrt
