// Error information: a per-thread error object that a failing method leaves for its caller.
//
// A server that supports it answers ISupportErrorInfo::InterfaceSupportsErrorInfo with S_OK for
// its interface, and sets the object with SetErrorInfo before it returns the failure. GetErrorInfo
// hands the object over and clears the thread's slot (S_FALSE when there is none).
#pragma once

#include <comrt/bstr.h>
#include <comrt/unknown.h>

#include <string_view>

inline constexpr IID IID_IErrorInfo = comrt::ParseGuid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
inline constexpr IID IID_ICreateErrorInfo = comrt::ParseGuid("{22F03340-547D-101B-8E65-08002B2BD119}");
inline constexpr IID IID_ISupportErrorInfo = comrt::ParseGuid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");

struct IErrorInfo : IUnknown {
    static constexpr const IID& kIID = IID_IErrorInfo;
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    static constexpr const IID& kIID = IID_ICreateErrorInfo;
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr const IID& kIID = IID_ISupportErrorInfo;
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);  // null clears
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

namespace comrt {
// Sets the thread's error information in one call: the interface whose method failed, the
// source (the ProgID of the failing class), the description for people, and optionally a help
// file and context. Returns the result of making the object (S_OK or E_OUTOFMEMORY).
HRESULT SetErrorInfo(REFIID iid, std::u16string_view source, std::u16string_view description,
                     std::u16string_view helpFile = {}, DWORD helpContext = 0);
}  // namespace comrt
