// TEventHandler: an event sink that hands every event call of a driver's event interface to a
// member function of its owner.
//
// It answers IUnknown, IDispatch and the event interface; its type-information calls are not
// implemented (a source calls Invoke by dispatch id). Create finds the source's connection point
// for the event interface and advises it. Events arrive on the source's threads; ShutDown
// unadvises, lets the connection point go and forgets the owner, after which no event reaches
// the owner (a call already in the handler is waited for). The owner calls ShutDown before it
// goes; the last release shuts down as well.
#pragma once

#include <comrt/connpoint.h>
#include <comrt/dispatch.h>
#include <comrt/object.h>

#include <mutex>

namespace TEventHandlerNamespace {

template <class Owner, class Source, class Events>
class TEventHandler final : public comrt::Object<TEventHandler<Owner, Source, Events>, Events> {
public:
    using Handler = HRESULT (Owner::*)(TEventHandler* sink, DISPID dispid, WORD flags, DISPPARAMS* params,
                                       VARIANT* result);

    TEventHandler(Owner* owner, Handler handler) : owner_(owner), handler_(handler) {}
    ~TEventHandler() override { ShutDown(); }

    // A sink advised on source's connection point for Events.
    static HRESULT Create(Owner* owner, Handler handler, Source* source, ComPtr<TEventHandler>* sink) {
        sink->Reset();
        if (!source) return E_POINTER;
        ComPtr<TEventHandler> made;
        HRESULT hr = comrt::MakeObject(made, owner, handler);
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPointContainer> container;
        hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf()));
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPoint> point;
        hr = container->FindConnectionPoint(Events::kIID, point.GetAddressOf());
        if (FAILED(hr)) return hr;
        DWORD cookie = 0;
        hr = point->Advise(static_cast<Events*>(made.Get()), &cookie);
        if (FAILED(hr)) return hr;
        {
            std::lock_guard lock(made->mutex_);
            made->point_ = point;
            made->cookie_ = cookie;
        }
        *sink = std::move(made);
        return S_OK;
    }

    void ShutDown() {
        ComPtr<IConnectionPoint> point;
        DWORD cookie;
        {
            std::lock_guard lock(mutex_);
            owner_ = nullptr;
            point = std::move(point_);
            cookie = cookie_;
            cookie_ = 0;
        }
        if (point) (void)point->Unadvise(cookie);
    }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo) *pctinfo = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        std::lock_guard lock(mutex_);
        if (!owner_) return S_OK;
        return (owner_->*handler_)(this, dispid, flags, params, result);
    }

private:
    std::mutex mutex_;  // guards owner_, point_, cookie_; held while the owner's handler runs
    Owner* owner_;      // null after ShutDown; the owner outlives its ShutDown call
    Handler handler_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace TEventHandlerNamespace
