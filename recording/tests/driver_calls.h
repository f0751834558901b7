// The calls a driver makes into a recording object, for the recordings' tests: the mainframe
// entry with its values, the recorder entry, channel entries, and a sweep whose samples go in
// pieces (IRecordingSweepStream) or as one array per channel (AddChannelData), as the driver
// hands them over.
#pragma once

#include <SorvaneRecording.h>

#include <comrt/bstr.h>
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace recording::testing {

struct ChannelSpec {
    std::u16string physicalName, name, units;
    double y0 = 0, yStep = 1;
    OLE_COLOR primary = 0x0000FF, secondary = 0x00FF00;
};

// A one-dimensional array of 16-bit integers holding `samples`.
inline comrt::Variant Samples(std::span<const int16_t> samples) {
    comrt::Variant out;
    out.vt = VT_ARRAY | VT_I2;
    out.parray = SafeArrayCreateVector(VT_I2, 0, ULONG(samples.size()));
    void* data = nullptr;
    SafeArrayAccessData(out.parray, &data);
    std::copy(samples.begin(), samples.end(), static_cast<int16_t*>(data));
    SafeArrayUnaccessData(out.parray);
    return out;
}

class CDriverCalls {
public:
    // The mainframe and recorder entries of `recording`, filled as the driver fills them.
    explicit CDriverCalls(IUnknown* recording) {
        ComPtr<IRecording> r;
        EXPECT_EQ(recording->QueryInterface(IID_PPV_ARGS(r.GetAddressOf())), S_OK);
        comrt::BStr mf(u"KORAX3300_IES1234567");
        EXPECT_EQ(r->MainframeEntry(mf.Get(), mainframe.GetAddressOf()), S_OK);
        comrt::BStr usb(u"USB"), name(u"Bench 3"), serial(u"IES1234567");
        mainframe->SetConnection(usb.Get());
        mainframe->SetName(name.Get());
        mainframe->SetSerialNumber(serial.Get());
        mainframe->SetStartTime(2024, 60, 3723.25);  // 29 February 2024, 01:02:03.250
        comrt::BStr rec(u"Recorder A");
        EXPECT_EQ(mainframe->RecorderEntry(rec.Get(), recorder.GetAddressOf()), S_OK);
        recorder->SetName(rec.Get());
        recorder->SetSerialNumber(serial.Get());
        recorder->SetSweepDuration(1.0);
        recorder->SetPreTriggerTime(0.25);
        recorder->SetStorageMode(1);
    }

    void AddChannel(const ChannelSpec& c) {
        ComPtr<IRecordingChannelEntry> ch;
        comrt::BStr physical(c.physicalName), name(c.name), units(c.units), serial(u"AMP0000001");
        ASSERT_EQ(recorder->ChannelEntry(physical.Get(), ch.GetAddressOf()), S_OK);
        ch->SetSerialNumber(serial.Get());
        ch->SetUnits(units.Get());
        ch->SetName(name.Get());
        ch->SetColors(c.primary, c.secondary);
        ch->SetVerticalScaling(c.y0, c.yStep);
    }

    // A new sweep entry with its values set: `count` samples per channel.
    ComPtr<IRecordingSweepEntry> Sweep(LONG count, double interval, double preTrigger) {
        ComPtr<IRecordingSweepEntry> s;
        EXPECT_EQ(recorder->SweepEntry(s.GetAddressOf()), S_OK);
        EXPECT_EQ(s->SetSweepValues(0, interval, count, 7, preTrigger, 1, 1, 0, 1), S_OK);
        EXPECT_EQ(s->SetDataFormat(0x20001), S_OK);
        return s;
    }

    // A channel's samples in pieces of at most `piece`, as the driver reads them; the first
    // failure.
    static HRESULT Stream(IRecordingSweepEntry* sweep, LONG channel, std::span<const int16_t> samples, size_t piece) {
        ComPtr<IRecordingSweepStream> stream;
        if (HRESULT hr = sweep->QueryInterface(IID_PPV_ARGS(stream.GetAddressOf())); FAILED(hr)) return hr;
        for (size_t at = 0; at < samples.size(); at += piece) {
            comrt::Variant v = Samples(samples.subspan(at, std::min(piece, samples.size() - at)));
            if (HRESULT hr = stream->AddChannelSamples(channel, LONG(at), v); FAILED(hr)) return hr;
        }
        return S_OK;
    }

    ComPtr<IRecordingMainframeEntry> mainframe;
    ComPtr<IRecordingRecorderEntry> recorder;
};

}  // namespace recording::testing
