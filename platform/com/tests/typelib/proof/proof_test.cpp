// The proof that the runtime holds together: a client that links only the runtime registers the
// proof server (as regsvr does), creates its class by id, calls it through the table of
// functions and through IDispatch by name and by dispatch id, receives its events on a sink,
// reads the error information it leaves, is refused for a sink without the event interface,
// and can no longer create it once it is unregistered.
#include "../../test_env.h"
#include "../../test_objects.h"
#include "proof.h"

#include <comrt/comrt.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

constexpr HRESULT kRefused = COMRT_HR(0x82000001);

std::string Text(BSTR b) { return comrt::Utf16ToUtf8(comrt::View(b)); }

// The server's entry points, found as regsvr finds them.
HRESULT CallEntryPoint(const char* name) {
    const std::u16string path = comrt::Utf8ToUtf16(PROOF_SERVER_PATH);
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return E_FAIL;
    auto entry = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, name));
    HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// A sink of _IGreeterEvents: answers IDispatch (and the event interface) and records each call.
class CGreeterSink final : public comrt::Object<CGreeterSink, IDispatch, comrt::Also<_IGreeterEvents, IDispatch>> {
public:
    struct Event {
        DISPID id;
        WORD flags;
        std::string name;
        LONG count;
    };

    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (id != 1 || params->cArgs != 2) return DISP_E_MEMBERNOTFOUND;
        // Reverse order: the last argument (Count) first.
        const VARIANT& count = params->rgvarg[0];
        const VARIANT& name = params->rgvarg[1];
        if (count.vt != VT_I4 || name.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        std::lock_guard lock(mutex);
        events.push_back({id, flags, Text(name.bstrVal), count.lVal});
        return S_OK;
    }

    std::mutex mutex;
    std::vector<Event> events;
};

class Proof : public comrt_test::PrivateRegistry {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CallEntryPoint("DllRegisterServer"), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    ComPtr<IGreeter> Create() {
        ComPtr<IGreeter> greeter;
        EXPECT_EQ(CoCreateInstance(CLSID_Greeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter,
                                   reinterpret_cast<void**>(greeter.GetAddressOf())),
                  S_OK);
        return greeter;
    }
};

TEST_F(Proof, CallsThroughTheTableOfFunctions) {
    ComPtr<IGreeter> greeter = Create();
    ASSERT_TRUE(greeter);
    ASSERT_EQ(greeter->put_Count(41), S_OK);
    comrt::BStr greeting;
    ASSERT_EQ(greeter->Greet(comrt::BStr(u"Ada").Get(), greeting.GetAddressOf()), S_OK);
    EXPECT_EQ(greeting.Utf8(), "Hello, Ada");
    LONG count = 0;
    ASSERT_EQ(greeter->get_Count(&count), S_OK);
    EXPECT_EQ(count, 42);
}

TEST_F(Proof, CallsThroughIDispatchByNameAndById) {
    ComPtr<IGreeter> greeter = Create();
    ComPtr<IDispatch> disp;
    ASSERT_EQ(greeter.As(disp), S_OK);

    std::u16string greet = u"greet", name = u"Name";
    LPOLESTR names[] = {greet.data(), name.data()};
    DISPID ids[2] = {};
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 0);

    comrt::Variant arg = comrt::Variant::Utf8("Bob");
    DISPPARAMS params{&arg, nullptr, 1, 0};
    comrt::Variant result;
    ASSERT_EQ(disp->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Text(result.bstrVal), "Hello, Bob");

    // Dispatch id 0 is the Count property: a put (named DISPID_PROPERTYPUT) and a get, also as
    // a script engine asks for it, with METHOD | PROPERTYGET.
    comrt::Variant value = comrt::Variant::Utf8("7");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS putParams{&value, &put, 1, 1};
    ASSERT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS none{};
    ASSERT_EQ(disp->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                           result.ReleaseAndGetAddressOf(), nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);
    LONG count = 0;
    greeter->get_Count(&count);
    EXPECT_EQ(count, 7) << "both ways reach the same object";
}

TEST_F(Proof, EventsReachAdvisedSinksAndARefusedSinkGetsCannotConnect) {
    ComPtr<IGreeter> greeter = Create();
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(greeter.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IGreeterEvents, point.GetAddressOf()), S_OK);

    ComPtr<CGreeterSink> sink;
    ASSERT_EQ(comrt::MakeObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    comrt::BStr greeting;
    ASSERT_EQ(greeter->Greet(comrt::BStr(u"Eve").Get(), greeting.GetAddressOf()), S_OK);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].id, 1);
    EXPECT_EQ(sink->events[0].flags, DISPATCH_METHOD);
    EXPECT_EQ(sink->events[0].name, "Eve");
    EXPECT_EQ(sink->events[0].count, 1);

    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    ASSERT_EQ(greeter->Greet(comrt::BStr(u"Mallory").Get(), greeting.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(sink->events.size(), 1u) << "no events after Unadvise";

    // An object that answers neither the event interface nor IDispatch cannot be a sink.
    ComPtr<comrt_test::CThing> notASink;
    comrt::MakeObject(notASink);
    DWORD refused = 0;
    EXPECT_EQ(point->Advise(static_cast<comrt_test::ITestThing*>(notASink.Get()), &refused),
              CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(static_cast<uint32_t>(CONNECT_E_CANNOTCONNECT), 0x80040202u);
}

TEST_F(Proof, ErrorInformationSetByTheServerReachesTheClient) {
    ComPtr<IGreeter> greeter = Create();
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(greeter.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IGreeter), S_OK);

    ASSERT_EQ(greeter->Refuse(comrt::BStr(u"too late").Get()), kRefused);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
    comrt::BStr description, source;
    info->GetDescription(description.GetAddressOf());
    info->GetSource(source.GetAddressOf());
    GUID iid{};
    info->GetGUID(&iid);
    EXPECT_EQ(description.Utf8(), "greeting refused: too late");
    EXPECT_EQ(source.Utf8(), "Proof.Greeter.1");
    EXPECT_EQ(iid, IID_IGreeter);

    // Through IDispatch the same failure comes back, and EXCEPINFO carries the text.
    ComPtr<IDispatch> disp;
    ASSERT_EQ(greeter.As(disp), S_OK);
    comrt::Variant why = comrt::Variant::Utf8("no");
    DISPPARAMS params{&why, nullptr, 1, 0};
    EXCEPINFO ex{};
    EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &ex, nullptr), kRefused);
    EXPECT_EQ(ex.scode, kRefused);
    EXPECT_EQ(Text(ex.bstrDescription), "greeting refused: no");
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrHelpFile);
}

TEST_F(Proof, UnregisteringMakesCreationFail) {
    ASSERT_EQ(CallEntryPoint("DllUnregisterServer"), S_OK);
    ComPtr<IGreeter> greeter;
    EXPECT_EQ(CoCreateInstance(CLSID_Greeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter,
                               reinterpret_cast<void**>(greeter.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(LIBID_ProofLib, 1, 0, 0, lib.GetAddressOf()), TYPE_E_LIBNOTREGISTERED);
    // Registering again brings it back.
    ASSERT_EQ(CallEntryPoint("DllRegisterServer"), S_OK);
    EXPECT_TRUE(Create());
}

}  // namespace
