// A fixture for the objects below the mainframe object: one simulated mainframe of the test's
// own, a DrvMainFrame connected to it anonymously, and what a client needs to look at events
// (a sink that offers an event interface itself, recording the thread of each call) and at
// dispatch calls through the registered type library.
#pragma once

#include "driver_client.h"

#include <comrt/errorinfo.h>
#include <comrt/message.h>
#include <comrt/typeinfo.h>

#include <thread>

namespace korax3300_test {

// A sink that answers IDispatch and the event interface EventItf (what a channel object asks of
// its sinks). Each call is recorded with the thread it arrived on.
template <class EventItf>
class TypedSink final : public comrt::Object<TypedSink<EventItf>, IDispatch, comrt::Also<EventItf, IDispatch>> {
public:
    HRESULT FinalConstruct() { return comrt::MakeObject(events_); }
    HRESULT GetTypeInfoCount(UINT* n) override { return events_->GetTypeInfoCount(n); }
    HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return events_->GetTypeInfo(i, l, t); }
    HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
        return events_->GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override {
        {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(id, std::this_thread::get_id());
        }
        return events_->Invoke(id, r, l, f, p, v, e, a);
    }
    EventSink& Events() { return *events_.Get(); }
    // The threads on which the events `id` arrived, in order.
    std::vector<std::thread::id> Threads(DISPID id) {
        std::lock_guard lock(mutex_);
        std::vector<std::thread::id> out;
        for (const auto& [event, thread] : threads_)
            if (event == id) out.push_back(thread);
        return out;
    }

private:
    ComPtr<EventSink> events_;
    std::mutex mutex_;
    std::vector<std::pair<DISPID, std::thread::id>> threads_;
};

// Advises `sink` on source's connection point for `events`; the result of Advise.
inline HRESULT Advise(IUnknown* source, REFIID events, IUnknown* sink, DWORD* cookie) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_PPV_ARGS(container.GetAddressOf()));
    if (FAILED(hr)) return hr;
    ComPtr<IConnectionPoint> point;
    if (HRESULT found = container->FindConnectionPoint(events, point.GetAddressOf()); FAILED(found)) return found;
    return point->Advise(sink, cookie);
}

inline void Unadvise(IUnknown* source, REFIID events, DWORD cookie) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(source->QueryInterface(IID_PPV_ARGS(container.GetAddressOf()))) &&
        SUCCEEDED(container->FindConnectionPoint(events, point.GetAddressOf())))
        point->Unadvise(cookie);
}

// The interface identifier and description of the thread's error information, cleared.
struct ErrorSeen {
    bool present = false;
    IID iid{};
    std::string description;
    std::string source;
};
inline ErrorSeen TakeError() {
    ErrorSeen e;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK || !info) return e;
    e.present = true;
    info->GetGUID(&e.iid);
    comrt::BStr text, source;
    info->GetDescription(text.GetAddressOf());
    info->GetSource(source.GetAddressOf());
    e.description = text.Utf8();
    e.source = source.Utf8();
    return e;
}

// A dispatch call by name through the object's type information: property get when `get`,
// else a method call. Arguments are given in declaration order.
inline HRESULT CallByName(IDispatch* object, const char* name, std::vector<comrt::Variant> args, VARIANT* result,
                          bool get = false) {
    std::u16string wide = comrt::Utf8ToUtf16(name);
    LPOLESTR names[] = {wide.data()};
    DISPID id = 0;
    if (HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(hr)) return hr;
    std::vector<VARIANTARG> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, UINT(reversed.size()), 0};
    EXCEPINFO info{};
    UINT bad = 0;
    HRESULT hr =
        object->Invoke(id, IID_NULL, 0, get ? DISPATCH_PROPERTYGET : DISPATCH_METHOD, &params, result, &info, &bad);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return hr;
}

// The dispatch interface a result variant carries, as it is (not queried: an object with two
// dual interfaces answers a query for IDispatch with its first).
inline ComPtr<IDispatch> Dispatch(const VARIANT& v) {
    ComPtr<IDispatch> out;
    if (v.vt == VT_DISPATCH && v.pdispVal) {
        v.pdispVal->AddRef();
        out.Attach(v.pdispVal);
    }
    return out;
}

// The interface a result variant carries, queried for T.
template <class T>
ComPtr<T> Object(const VARIANT& v) {
    ComPtr<T> out;
    IUnknown* p = v.vt == VT_DISPATCH ? v.pdispVal : v.vt == VT_UNKNOWN ? v.punkVal : nullptr;
    if (p) p->QueryInterface(T::kIID, reinterpret_cast<void**>(out.GetAddressOf()));
    return out;
}

class ConnectedMainframe : public ::testing::Test {
protected:
    void SetUp() override {
        mf_ = std::make_unique<Mainframes>(std::vector{Mainframe(change_)});
        mainframe_ = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
        ASSERT_TRUE(mainframe_);
        ASSERT_TRUE(Eventually([&] {
            return mainframe_->Connect(VortaConnectionType_USB, Text(mf_->DisplayName(0)).Get(), Text("").Get(),
                                       Text("").Get(), Text("").Get()) == S_OK;
        }));
    }
    void TearDown() override {
        if (mainframe_) mainframe_->Disconnect();
        mainframe_.Reset();
        mf_.reset();
    }
    ComPtr<IDrvCtrlRecorder> Recorder() {
        ComPtr<IDrvCtrlRecorder> r;
        EXPECT_EQ(mainframe_->get_Recorder(1, r.GetAddressOf()), S_OK);
        return r;
    }
    korax3300sim::RecorderStatus Device() {
        korax3300sim::RecorderStatus s;
        EXPECT_EQ(mf_->Sim().Recorder(0, &s), "");
        return s;
    }

    std::function<void(korax3300sim::MainframeConfig&)> change_;
    std::unique_ptr<Mainframes> mf_;
    ComPtr<IDrvCtrlMainFrame> mainframe_;
};

}  // namespace korax3300_test
