// A recording of the test's own that knows only the first sweep interface, as the measurement
// software's recording may: its sweep entries take one array per channel (AddChannelData) and do
// not answer IRecordingSweepStream. It keeps what it was given, for the test to compare.
#pragma once

#include <SorvaneRecording.h>

#include <comrt/dispatch_impl.h>
#include <comrt/object.h>
#include <comrt/safearray.h>

#include <map>
#include <mutex>
#include <vector>

namespace korax3300::testing {

// Stands in for a recording that takes a channel's samples as one whole array and stores them for
// comparison. The recorder walks from the mainframe entry to a recorder entry and on to channel
// and sweep entries, each made new on request. One ArraySweeps object is passed down this path by
// shared pointer, and its lock guards what the sweep entries write. Descriptive values such as
// names, units and scaling are accepted and dropped.
struct ArraySweeps {
    std::mutex lock;
    std::map<LONG, std::vector<int16_t>> samples;  // by channel number, of the last sweep
    std::map<LONG, int> arrays;                    // AddChannelData calls per channel
    int completed = 0, released = 0;
};

class CArraySweep final : public comrt::Object<CArraySweep, comrt::DispatchImpl<IRecordingSweepEntry>> {
public:
    explicit CArraySweep(std::shared_ptr<ArraySweeps> s) : s_(std::move(s)) {}
    ~CArraySweep() override {
        // The body runs before the members are destroyed, so the shared data is still there to be
        // locked and counted in.
        std::lock_guard l(s_->lock);
        ++s_->released;
    }
    HRESULT SetSweepValues(double, double, LONG, LONG, double, LONG, LONG, LONG, LONG) override { return S_OK; }
    HRESULT SetDataFormat(LONG) override { return S_OK; }
    HRESULT AddChannelData(LONG channel, VARIANT v) override {
        // Only an array of 16-bit integers is taken. Anything else is refused before the data is
        // touched, so it does not count as a delivered array.
        if (v.vt != (VT_ARRAY | VT_I2) || !v.parray) return E_INVALIDARG;
        void* data = nullptr;
        SafeArrayAccessData(v.parray, &data);
        const auto* p = static_cast<const int16_t*>(data);
        std::lock_guard l(s_->lock);
        // The samples are copied, because the pointer holds only until SafeArrayUnaccessData.
        // assign replaces what an earlier sweep left for this channel, and the first bound's
        // cElements is the length of a one-dimensional array.
        s_->samples[channel].assign(p, p + v.parray->rgsabound[0].cElements);
        // The counter adds up over calls, unlike the samples, so a channel delivered in pieces is
        // seen.
        ++s_->arrays[channel];
        SafeArrayUnaccessData(v.parray);
        return S_OK;
    }
    HRESULT Complete() override {
        std::lock_guard l(s_->lock);
        ++s_->completed;
        return S_OK;
    }

private:
    std::shared_ptr<ArraySweeps> s_;
};

class CArrayChannel final : public comrt::Object<CArrayChannel, comrt::DispatchImpl<IRecordingChannelEntry>> {
public:
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetUnits(BSTR) override { return S_OK; }
    HRESULT SetName(BSTR) override { return S_OK; }
    HRESULT SetColors(OLE_COLOR, OLE_COLOR) override { return S_OK; }
    HRESULT SetCalibrationInfo(DATE, DATE, BSTR, BSTR) override { return S_OK; }
    HRESULT SetNote(LONG, BSTR) override { return S_OK; }
    HRESULT SetVerticalScaling(double, double) override { return S_OK; }
};

class CArrayRecorder final : public comrt::Object<CArrayRecorder, comrt::DispatchImpl<IRecordingRecorderEntry>> {
public:
    explicit CArrayRecorder(std::shared_ptr<ArraySweeps> s) : s_(std::move(s)) {}
    HRESULT SetName(BSTR) override { return S_OK; }
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetSweepDuration(double) override { return S_OK; }
    HRESULT SetPreTriggerTime(double) override { return S_OK; }
    HRESULT SetStorageMode(LONG) override { return S_OK; }
    HRESULT ChannelEntry(BSTR, IRecordingChannelEntry** entry) override {
        // Channel entries get no share of the collected data, since the samples arrive through the
        // sweep entry with their channel number.
        return comrt::CreateObject<CArrayChannel>(nullptr, IID_PPV_ARGS(entry));
    }
    HRESULT SweepEntry(IRecordingSweepEntry** entry) override {
        // Each request makes a new sweep entry, but they write to the same shared data, so
        // completed counts over all of them.
        return comrt::CreateObject<CArraySweep>(nullptr, IID_PPV_ARGS(entry), s_);
    }
    HRESULT Close() override { return S_OK; }

private:
    std::shared_ptr<ArraySweeps> s_;
};

class CArrayMainframe final : public comrt::Object<CArrayMainframe, comrt::DispatchImpl<IRecordingMainframeEntry>> {
public:
    explicit CArrayMainframe(std::shared_ptr<ArraySweeps> s) : s_(std::move(s)) {}
    HRESULT SetConnection(BSTR) override { return S_OK; }
    HRESULT SetName(BSTR) override { return S_OK; }
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetStartTime(LONG, LONG, double) override { return S_OK; }
    HRESULT RecorderEntry(BSTR, IRecordingRecorderEntry** entry) override {
        // Hands the shared data one level down; the recorder entry passes it on to its sweeps.
        return comrt::CreateObject<CArrayRecorder>(nullptr, IID_PPV_ARGS(entry), s_);
    }

private:
    std::shared_ptr<ArraySweeps> s_;
};

}  // namespace korax3300::testing
