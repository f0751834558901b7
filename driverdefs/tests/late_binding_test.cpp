// A client that knows only the registered SorvaneDriver library (its identifier, and names it
// looks up there), as the measurement software and flashwright use a driver: it finds an
// interface by name, resolves names to dispatch ids and calls objects through IDispatch. The
// objects (test_objects.cpp) answer IDispatch through the same registered library.
#include "header_client.h"
#include "test_objects.h"
#include "test_support.h"

#include <comrt/connpoint.h>
#include <comrt/object.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sorvane_test::kLibid;
using sorvane_test::Name;

class SorvaneLateBinding : public sorvane_test::PrivateRegistry {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_);
        ASSERT_EQ(server_.reg(), S_OK);
        ASSERT_EQ(LoadRegTypeLib(kLibid, 1, 0, LOCALE_USER_DEFAULT, lib_.GetAddressOf()), S_OK);
    }

    ComPtr<ITypeInfo> Find(const std::string& name) {
        for (UINT i = 0, n = lib_->GetTypeInfoCount(); i < n; ++i) {
            ComPtr<ITypeInfo> info;
            if (SUCCEEDED(lib_->GetTypeInfo(i, info.GetAddressOf())) && Name(info.Get()) == name) return info;
        }
        ADD_FAILURE() << name << " is not in the registered library";
        return {};
    }

    static GUID Guid(ITypeInfo* info) {
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr))) return GUID_NULL;
        const GUID g = attr->guid;
        info->ReleaseTypeAttr(attr);
        return g;
    }

    static DISPID IdOf(IDispatch* disp, const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        return id;
    }

    sorvane_test::ServerLibrary server_{sorvane_test::LibraryPath()};
    ComPtr<ITypeLib> lib_;
};

HRESULT GetProperty(IDispatch* disp, DISPID id, VARIANT* result) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result, nullptr, nullptr);
}

HRESULT PutProperty(IDispatch* disp, DISPID id, LONG value) {
    VARIANTARG arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    return disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

TEST_F(SorvaneLateBinding, ReadsCompletionAtDispatchIdZero) {
    ComPtr<ITypeInfo> info = Find("IImageLoaderProgress");
    ASSERT_TRUE(info);
    ComPtr<IUnknown> object;
    ASSERT_EQ(sorvane_test::CreateProgressObject(57, object.GetAddressOf()), S_OK);
    ComPtr<IUnknown> progress;
    ASSERT_EQ(object->QueryInterface(Guid(info.Get()), reinterpret_cast<void**>(progress.GetAddressOf())), S_OK);
    ComPtr<IDispatch> disp;
    ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(disp.GetAddressOf())), S_OK);

    EXPECT_EQ(IdOf(disp.Get(), u"Completion"), 0);
    comrt::Variant value;
    ASSERT_EQ(GetProperty(disp.Get(), 0, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 57);

    // The put form shares the id; early binding sees what late binding wrote.
    ASSERT_EQ(PutProperty(disp.Get(), 0, 83), S_OK);
    LONG early = 0;
    ASSERT_EQ(sorvane_test::EarlyCompletion(object.Get(), &early), S_OK);
    EXPECT_EQ(early, 83);

    // The type info the client found invokes the interface pointer directly.
    comrt::Variant direct;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(info->Invoke(progress.Get(), 0, DISPATCH_PROPERTYGET, &none, &direct, nullptr, nullptr), S_OK);
    EXPECT_EQ(direct.lVal, 83);
}

// Names resolve, case-insensitively and through base interfaces, to the listed dispatch ids;
// names after the first resolve to the positions of parameters.
TEST_F(SorvaneLateBinding, NamesResolveToTheListedIds) {
    struct Case {
        const char* iface;
        std::vector<const char16_t*> names;
        std::vector<MEMBERID> ids;
    };
    const Case cases[] = {
        {"IImageLoaderProgress", {u"completion"}, {0}},
        {"IDrvConfigurationMonitorEx", {u"RequestConnectionStatus", u"IsConnected"}, {2, 3}},
        {"IDrvConfigurationMonitorEx", {u"ReplaceMainframe"}, {19}},
        {"IImageLoader", {u"LoadModuleImage", u"ImageStream", u"Progress"}, {4, 5, 6}},
        {"IDrvCtrlMainFrame", {u"GetDiskSettings", u"eDiskStatus2", u"TotalLocalDiskSize2Conflict"}, {27, 11, 16}},
        {"IDrvCtrlMainFrame", {u"ClearAlertsAndErrors"}, {62}},
        {"IDrvCtrlRecorder", {u"GetTriggerBusSettings", u"ExternalTriggerInModeConflict"}, {17, 10}},
        {"IDrvCtrlChannel", {u"GetScCommonSettingsEx", u"Note4Status"}, {76, 20}},
        {"IDrvCtrlChannel", {u"SetPowerControlSettings", u"MaskBit"}, {72, 0}},
        {"IDrvCalibrationChannel", {u"GetFrontPanelTypeInfo"}, {106}},
        {"_IDrvConfigurationMonitorEvents", {u"MainframeOccupied", u"WorkStation"}, {3, 3}},
        {"_IDrvCtrlMainFrameEvents", {u"SettingsRequestFinished"}, {44}},
        {"_IDrvCtrlChannelEvents", {u"DiagnosticsChanged", u"ValueArray"}, {41, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.iface) + "." + comrt::Utf16ToUtf8(c.names[0]));
        ComPtr<ITypeInfo> info = Find(c.iface);
        ASSERT_TRUE(info);
        std::vector<LPOLESTR> names;
        for (const char16_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
        std::vector<MEMBERID> ids(names.size(), MEMBERID_NIL);
        EXPECT_EQ(info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()), S_OK);
        EXPECT_EQ(ids, c.ids);
    }
    // A name the library does not hold stays unknown.
    ComPtr<ITypeInfo> info = Find("IDrvCtrlMainFrame");
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"GetCommonSettingsEx")};
    MEMBERID id = 0;
    EXPECT_EQ(info->GetIDsOfNames(unknown, 1, &id), DISP_E_UNKNOWNNAME);
}

// An event sink known to the source only as IDispatch; it records what it is called with.
class CSink final : public comrt::Object<CSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        calls.push_back(id);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        args.clear();
        for (UINT i = 0; i < params->cArgs; ++i)
            args.push_back(params->rgvarg[i].vt == VT_BSTR ? comrt::Utf16ToUtf8(comrt::View(params->rgvarg[i].bstrVal))
                                                           : "vt" + std::to_string(params->rgvarg[i].vt));
        return S_OK;
    }
    std::vector<DISPID> calls;
    std::vector<std::string> args;  // as received: the last argument first
};

// The discovery path of a client: it subscribes to the monitor's events, calls PollForMainframes
// by name, and receives NewMainframe with the id and argument order of the library.
TEST_F(SorvaneLateBinding, MonitorEventsArriveWithTheListedIdAndArguments) {
    ComPtr<ITypeInfo> events = Find("_IDrvConfigurationMonitorEvents");
    ASSERT_TRUE(events);
    LPOLESTR newMainframe[] = {const_cast<LPOLESTR>(u"NewMainframe"), const_cast<LPOLESTR>(u"Address"),
                               const_cast<LPOLESTR>(u"Name")};
    MEMBERID ids[3] = {};
    ASSERT_EQ(events->GetIDsOfNames(newMainframe, 3, ids), S_OK);

    ComPtr<IUnknown> monitor;
    ASSERT_EQ(sorvane_test::CreateMonitorObject(monitor.GetAddressOf()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(
        monitor->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf())),
        S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(Guid(events.Get()), point.GetAddressOf()), S_OK);
    ComPtr<CSink> sink;
    ASSERT_EQ(comrt::MakeObject<CSink>(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);

    ComPtr<IDispatch> disp;
    ASSERT_EQ(monitor->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(disp.GetAddressOf())), S_OK);
    const DISPID poll = IdOf(disp.Get(), u"PollForMainframes");
    EXPECT_EQ(poll, 1);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(disp->Invoke(poll, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              S_OK);

    EXPECT_EQ(sink->calls, std::vector<DISPID>{ids[0]});
    // Address is parameter ids[1] and Name ids[2]; rgvarg holds them in reverse order.
    ASSERT_EQ(sink->args.size(), 2u);
    EXPECT_EQ(sink->args[1 - ids[1]], "USB");
    EXPECT_EQ(sink->args[1 - ids[2]], "IES1234567");
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

}  // namespace
