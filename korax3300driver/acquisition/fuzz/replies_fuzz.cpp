// Fuzz target: whatever a mainframe answers to the recorder's and the channels' requests, read
// by the driver's own operations: every settings reply of the acquisition layer (sweep,
// timebase, trigger status, calibration information, channel common, coupling, input range,
// filter, trigger levels, information, power, scaling), the write position, and the sample
// arrays of a chunked read.
//
// A device made of the input answers each request at once: the next 512 bytes are the reply's
// header (sent back on the request's reply route), followed by as many bytes of bulk data as
// that header announces. When the input runs out, the device goes away.
//
// Input: two bytes giving the number of samples to read, then the replies.
#include "acquisition/channel.h"
#include "acquisition/recorder.h"
#include "transport/connection.h"
#include "transport/mf_communication.h"

#include "transport/bulk_array.h"

#include "memory_connection.h"

#include <comrt/bstr.h>

#include <cstring>

namespace {

using namespace korax3300;

class AnsweringDevice : public korax3300::testing::AnsweringConnection {
public:
    AnsweringDevice(const uint8_t* data, size_t size) : in_(data, data + size) {}

private:
    // The next reply of the input, addressed to the request's reply route.
    void Answer(const HeaderBlock& request, std::unique_lock<std::mutex>&) override {
        if (GetLE32(request.data() + offsets::kReplyRoute) == 0) return;  // nothing asked
        if (pos_ >= in_.size()) {
            gone_ = true;
            return;
        }
        HeaderBlock reply{};
        size_t n = std::min<size_t>(kHeaderBlockSize, in_.size() - pos_);
        std::memcpy(reply.data(), in_.data() + pos_, n);
        pos_ += n;
        std::memcpy(reply.data() + offsets::kDestinationRoute, request.data() + offsets::kReplyRoute, 40);
        PutLE32(reply.data() + offsets::kHopCursor, 0);
        size_t bulk = std::min<size_t>(GetBE32(reply.data() + offsets::kBulkBytes), in_.size() - pos_);
        Queue(reply, std::span(in_).subspan(pos_, bulk));
        pos_ += bulk;
        // A reply the receive task drops (code 1, a bulk block it cannot rebuild) leaves its
        // request to its 25 s time-out; the device goes away after it instead, so the request
        // fails at once and the run stays short.
        ReceivedBulkPlan plan;
        std::string why;
        if (GetBE32(reply.data()) == kCodeIgnored ||
            (GetBE32(reply.data() + offsets::kBulkBytes) != 0 && FAILED(PlanReceivedBulk(reply.data(), &plan, &why))))
            gone_ = true;
    }

    std::vector<uint8_t> in_;
    size_t pos_ = 0;
};

class Root : public CDispatcher {
public:
    Root() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnBroadcast(uint32_t) override {}
};

class Host final : public CRecorderHost {
public:
    explicit Host(CMfCommunication* link, CDispatcher* root) : link_(link), root_(root) {
        route_.Init({{DestMainframe, 0}});
        route_.SetDepth(2);
    }
    void AddRef() override {}
    void Release() override {}
    const CRoutingTable& HostRoute() const override { return route_; }
    CMfCommunication* HostLink() const override { return link_; }
    CDispatcher& HostDispatcher() override { return *root_; }
    HRESULT GetInfoSettings(LONG, BSTR*, VARIANT_BOOL*, BSTR*, VARIANT_BOOL*, BSTR*, VARIANT_BOOL*, BSTR*,
                            VARIANT_BOOL*) override {
        return E_FAIL;
    }
    HRESULT SetInfoSettings(LONG, BSTR, BSTR, BSTR, BSTR) override { return E_FAIL; }
    std::string StoredSerialNumber() const override { return "FUZZ"; }
    void ReportAcquisitionStart(int32_t, int32_t, double) override {}
    void ReportAcquisitionDuration(int64_t) override {}
    void ReportAcquisitionTimes(double) override {}

private:
    CRoutingTable route_;
    CMfCommunication* link_;
    CDispatcher* root_;
};

void Exercise(CRecorder& r, CChannel& c, uint32_t samples) {
    LONG l = 0, divider = 0;
    double d = 0;
    VortaClockSource source{};
    VortaTriggerBusMode mode{};
    VARIANT_BOOL b = 0;
    DATE date = 0;
    comrt::BStr text, text2;
    r.GetSweepSettings(0xFF, &l, &l, &d, &l, &d, &l, nullptr, &l, &b, &l, &l, &l, &l, &l, &d, &l);
    r.GetTimebaseSettingsEx(0xFF, &d, &l, &d, &l, &source, &l, &divider, &l);
    r.GetTriggerBusSettings(0xFF, &mode, &l, &mode, &l, &mode, &l, &mode, &l, &b, &l, &b, &l, &b, &l, &b, &l);
    r.GetCalibrationInfo(0xF, &date, &l, &date, &l, text.ReleaseAndGetAddressOf(), &l, text2.ReleaseAndGetAddressOf(), &l);
    VortaAcquisitionState state{};
    VortaTriggerState trigger{};
    r.AcquisitionState(&state);
    r.TriggerState(&trigger);

    VortaScMode scMode{};
    OLE_COLOR colour = 0;
    c.GetScCommonSettings(0xFF, &scMode, &l, &b, &l, text.ReleaseAndGetAddressOf(), &l, &colour, &l, &colour, &l, &l, &l);
    VortaInputCoupling in{};
    VortaSignalCoupling sig{};
    c.GetScCouplingSettings(scMode, 0xFF, &in, &l, &sig, &l, &d, &l, &d, &l, &d, &l);
    c.GetScInputRangeSettings(scMode, 0xFF, &d, &l, &d, &l, &d, &l, &d, &l, &d, &l, &d, &l, &d, &l, &b, &l);
    VortaFilterType ft{};
    VortaFilterMode fm{};
    c.GetScFilterSettings(scMode, 0xFF, &ft, &l, &fm, &l, &d, &l, &d, &l);
    VortaTriggerMode tm{};
    VortaTriggerDirection dir{};
    c.GetTriggerLevels(0xFF, &tm, &l, &d, &l, &d, &l, &dir, &l, &d, &l, &b, &l, &d, &l, &l, &l);
    c.GetCalibrationInfo(0xF, &date, &l, &date, &l, text.ReleaseAndGetAddressOf(), &l, text2.ReleaseAndGetAddressOf(), &l);
    c.get_CalValue(VortaCalValue(1), &d);
    c.get_CalibrationMode(&b);
    c.GetInfoSettings(0xF, text.ReleaseAndGetAddressOf(), &l, text2.ReleaseAndGetAddressOf(), &l, nullptr, &l, nullptr, &l);
    VortaChPowerStatus ps{};
    c.GetPowerControlSettings(0xFF, &b, &l, &b, &l, &ps, &l);
    c.GetAverageADC(&d);
    std::vector<int16_t> read;
    c.ReadSamples(samples, &read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t samples = 1 + ((uint32_t(data[0]) << 8 | data[1]) % 4096);
    auto root = RefPtr<Root>::Adopt(new Root);
    {
        CMfCommunication link(root.Get());
        RefPtr<CConnection> device(new AnsweringDevice(data + 2, size - 2));
        if (FAILED(link.ConnectOpened(device.Get(), "FUZZ"))) return 0;
        Host host(&link, root.Get());
        {
            CRecorder recorder(host);
            Exercise(recorder, recorder.ChannelAt(1), samples);
            // Host counts no references, so the recorder must outlive the receive thread, whose
            // last broadcast (the device went away, or the close) reaches it.
            link.Disconnect();
        }
    }
    return 0;
}
