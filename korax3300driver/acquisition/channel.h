// CChannel: the driver's model of one fibre-isolated amplifier channel of a Korax3300
// recorder (a recorder has four). It keeps the channel's settings, exchanges those the hardware
// owns (enable, signal coupling, input range, filter type, trigger levels, calibration
// information and values, amplifier power, information texts) through requests along its route
// (the recorder's route plus (DestChannel, channel number)), keeps the other settings of the
// family's channel model itself, reads samples, converts between physical values and user
// units, and reports every change to its receivers.
#pragma once

#include "acquisition/capabilities.h"
#include "transport/message_sender.h"

#include <SorvaneDriver.h>
#include <SorvaneRecording.h>

#include <comrt/unknown.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korax3300 {

class CRecorder;

class CChannel : public CMessageSender {
public:
    CChannel(CRecorder& recorder, size_t index);
    ~CChannel() override;

    void AddRef();
    void Release();
    size_t Index() const { return index_; }
    LONG Number() const { return LONG(index_ + 1); }

    HRESULT SetDefaultSettings(VortaGuiMode guiMode);
    HRESULT RequestAllSettings();
    HRESULT ReloadSettingsStarting();
    HRESULT ReloadSettingsFinished();
    void IdlePoll();
    std::string InformationElement(LONG nestingDepth);
    HRESULT AddToRecording(IRecordingRecorderEntry* recorderEntry);
    void ForgetRecording();

    // The enabled value as the hardware reports it (0x103D).
    HRESULT ReadEnabled(bool* enabled);
    // The write position W (bytes within the channel's block) and the wrapped flag (0x1034).
    HRESULT ReadWritePosition(uint32_t* position, bool* wrapped);
    // The last `count` samples of the latest sweep; fewer when the memory holds fewer.
    HRESULT ReadSamples(uint32_t count, std::vector<int16_t>* samples);

private:
    CRecorder& recorder_;  // the owner; outlives its channels
    size_t index_;
};

}  // namespace korax3300
