// The interfaces and classes of the test server library (test_server.cpp), which the
// activation tests create by class id. The tests never link the library; they load it through
// the registry like any client.
#pragma once

#include <comrt/unknown.h>

namespace comrt_test {

inline constexpr CLSID CLSID_TestWidget = comrt::ParseGuid("{5E1F0100-0000-4000-8000-000000000001}");
inline constexpr CLSID CLSID_TestSingleton = comrt::ParseGuid("{5E1F0100-0000-4000-8000-000000000002}");
inline constexpr GUID LIBID_Test = comrt::ParseGuid("{5E1F0100-0000-4000-8000-0000000000FF}");
inline constexpr IID IID_ITestWidget = comrt::ParseGuid("{5E1F0101-0000-4000-8000-000000000001}");
inline constexpr IID IID_ITestEvents = comrt::ParseGuid("{5E1F0102-0000-4000-8000-000000000001}");

inline constexpr const char* kWidgetProgId = "ComrtTest.Widget.1";
inline constexpr const char* kWidgetViProgId = "ComrtTest.Widget";
inline constexpr const char* kSingletonProgId = "ComrtTest.Singleton.1";

// A failure code of the server; its text comes from the server's own message table.
inline constexpr HRESULT E_WIDGET_BROKEN = static_cast<HRESULT>(0x82000001u);
inline constexpr char16_t kWidgetBrokenText[] = u"The widget is broken.";

struct ITestWidget : IUnknown {
    static constexpr const IID& kIID = IID_ITestWidget;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // Fails with hr after setting error information for it.
    virtual HRESULT Fail(HRESULT hr) = 0;
    // Calls OnValue(value) on every advised ITestEvents sink.
    virtual HRESULT Fire(LONG value) = 0;
    // How many objects of the server are alive.
    virtual LONG LiveObjects() = 0;
};

struct ITestEvents : IUnknown {
    static constexpr const IID& kIID = IID_ITestEvents;
    virtual HRESULT OnValue(LONG value) = 0;
};

}  // namespace comrt_test
