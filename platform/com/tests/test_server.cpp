// A tiny in-process server for the activation tests: an aggregatable, free-threaded widget
// with error information and an event source, and a single-instance class.
#include <comrt/connpoint_impl.h>
#include <comrt/message.h>
#include <comrt/server.h>

#include "test_server.h"

#include <atomic>

using namespace comrt_test;

namespace {

// Shared by both classes, so LiveObjects on either one counts the objects of the whole library. It
// is atomic because the widget is registered as "Free" and may be created and destroyed on several
// threads.
std::atomic<LONG> g_live{0};

class CTestWidget final : public comrt::Object<CTestWidget, ITestWidget, comrt::SupportErrorInfoImpl<ITestWidget>,
                                               comrt::ConnectionPointContainerImpl> {
public:
    static constexpr bool kAggregatable = true;

    CTestWidget() {
        events_ = &AddConnectionPoint(IID_ITestEvents, comrt::SinkRule::EventInterface);
        ++g_live;
    }
    ~CTestWidget() override { --g_live; }

    // The marshaler is created on the controlling unknown, which is the outer object when the
    // widget is aggregated.
    HRESULT FinalConstruct() { return ftm_.Create(ControllingUnknown()); }
    // Passes the query on to the marshaler, for interfaces that the base class list does not name.
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return comrt::ReportError(E_POINTER, IID_ITestWidget, comrt::ProgIdOf(CLSID_TestWidget));
        *sum = a + b;
        return S_OK;
    }
    HRESULT Fail(HRESULT hr) override {
        // Passing the module lets the text for a code such as E_WIDGET_BROKEN come from this
        // library's own message table.
        return comrt::ReportError(hr, IID_ITestWidget, comrt::ProgIdOf(CLSID_TestWidget), comrt::ThisModule());
    }
    HRESULT Fire(LONG value) override {
        HRESULT hr = S_OK;
        // A failing sink does not stop the loop. The result is that of the last sink called, or
        // S_OK when none is advised.
        for (const auto& sink : events_->Sinks()) hr = static_cast<ITestEvents*>(sink.Get())->OnValue(value);
        return hr;
    }
    LONG LiveObjects() override { return g_live; }

private:
    // Set in the constructor from the reference AddConnectionPoint returns, and read by Fire to
    // reach the sinks.
    comrt::ConnectionPoint* events_;
    comrt::FreeThreadedMarshaler ftm_;
};

class CTestSingleton final : public comrt::Object<CTestSingleton, ITestWidget> {
public:
    CTestSingleton() { ++g_live; }
    ~CTestSingleton() override { --g_live; }
    HRESULT Add(LONG a, LONG b, LONG* sum) override { return *sum = a + b, S_OK; }
    HRESULT Fail(HRESULT hr) override { return hr; }
    HRESULT Fire(LONG) override { return E_NOTIMPL; }
    LONG LiveObjects() override { return g_live; }
};

// Serves DllGetClassObject, while kRegistration below fills the registry. A class needs a row in
// both, under the same CLSID, to be created by class id.
constexpr comrt::ClassEntry kClasses[] = {
    comrt::FactoryEntry<CTestWidget>(CLSID_TestWidget),
    comrt::SingletonEntry<CTestSingleton>(CLSID_TestSingleton),
};

constexpr comrt::ClassRegistration kRegistration[] = {
    {CLSID_TestWidget, "TestWidget Class", kWidgetProgId, kWidgetViProgId, "Free", LIBID_Test},
    {CLSID_TestSingleton, "TestSingleton Class", kSingletonProgId, nullptr, "Both"},
};

constexpr comrt::MessageTableEntry kMessages[] = {
    {static_cast<DWORD>(E_WIDGET_BROKEN), 0, kWidgetBrokenText},
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(kClasses, clsid, riid, ppv);
}
COMRT_EXPORT HRESULT DllCanUnloadNow() {
    return comrt::ModuleCanUnloadNow();
}
COMRT_EXPORT HRESULT DllRegisterServer() {
    return comrt::RegisterServer(kRegistration);
}
COMRT_EXPORT HRESULT DllUnregisterServer() {
    return comrt::UnregisterServer(kRegistration);
}
COMRT_EXPORT const comrt::MessageTableEntry* ComrtMessageTable(size_t* count) {
    *count = std::size(kMessages);
    // The table has static storage, so the pointer stays valid while the library is loaded.
    return kMessages;
}
