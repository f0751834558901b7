// A mainframe that was never logged on: enough to construct recorders and channels and ask
// them what needs no hardware (capabilities, stored settings, information elements). Every
// request fails at once with E_FAIL (no link).
#pragma once

#include "acquisition/recorder_host.h"
#include "transport/dispatcher.h"
#include "transport/message_sender.h"
#include "transport/ref_ptr.h"

#include <comrt/bstr.h>

namespace korax3300::testing {

class COfflineRoot : public CDispatcher {
public:
    COfflineRoot() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnBroadcast(uint32_t) override {}
};

class COfflineHost final : public CRecorderHost {
public:
    COfflineHost() : root_(RefPtr<COfflineRoot>::Adopt(new COfflineRoot)) {
        route_.Init({{DestMainframe, 0}});
        route_.SetDepth(2);
    }
    void AddRef() override {}
    void Release() override {}
    const CRoutingTable& HostRoute() const override { return route_; }
    CMfCommunication* HostLink() const override { return nullptr; }
    CDispatcher& HostDispatcher() override { return *root_; }
    HRESULT GetInfoSettings(LONG, BSTR*, VARIANT_BOOL*, BSTR*, VARIANT_BOOL*, BSTR*, VARIANT_BOOL*, BSTR*,
                            VARIANT_BOOL*) override {
        return E_FAIL;
    }
    HRESULT SetInfoSettings(LONG, BSTR, BSTR, BSTR, BSTR) override { return E_FAIL; }
    std::string StoredSerialNumber() const override { return serial; }
    void ReportAcquisitionStart(int32_t, int32_t, double) override {}
    void ReportAcquisitionDuration(int64_t) override {}
    void ReportAcquisitionTimes(double) override {}

    std::string serial;

private:
    CRoutingTable route_;
    RefPtr<COfflineRoot> root_;
};

}  // namespace korax3300::testing
