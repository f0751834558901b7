// CDrvCalpoint: a calibration point automation object (IDrvCtrlCalPoint), which a channel
// object's CalPoint makes for one kind of point. It owns its CCalpoint, which holds a reference
// on the channel (and so on the mainframe) while it lives; the point's value is the hardware's,
// each change is written at once. Calls are serialised: a point moves from one value at a time.
#include "automation/drv_objects.h"

#include "acquisition/channel.h"

#include <SorvaneDriver.h>

#include <comrt/dispatch_impl.h>
#include <comrt/server.h>

#include <mutex>

namespace korax3300 {
namespace {

class CDrvCalpoint final : public comrt::Object<CDrvCalpoint, comrt::DispatchImpl<IDrvCtrlCalPoint>,
                                                comrt::SupportErrorInfoImpl<IDrvCtrlCalPoint>> {
public:
    explicit CDrvCalpoint(std::unique_ptr<CCalpoint> point) : point_(std::move(point)) {}

    HRESULT Adjust(DOUBLE Change, VortaCalStatus* Status) override {
        return Call([&](CCalpoint& p) -> HRESULT {
            if (!Status) return E_POINTER;
            return p.Adjust(Change, Status);
        });
    }
    HRESULT Reset() override {
        return Call([](CCalpoint& p) { return p.Reset(); });
    }
    HRESULT Restore() override {
        return Call([](CCalpoint& p) { return p.Restore(); });
    }

private:
    template <class F>
    HRESULT Call(F&& f) {
        std::lock_guard lock(lock_);
        if (!point_) return E_FAIL;
        return ReportFailure(f(*point_), IID_IDrvCtrlCalPoint, CLSID_DrvCtrlCalPoint);
    }

    std::mutex lock_;
    std::unique_ptr<CCalpoint> point_;
};

}  // namespace

HRESULT CreateDrvCalpoint(std::unique_ptr<CCalpoint> point, REFIID riid, void** ppv) {
    return comrt::CreateObject<CDrvCalpoint>(nullptr, riid, ppv, std::move(point));
}

}  // namespace korax3300
