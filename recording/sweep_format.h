// What a recording's file format is told about a sweep, and what it implements: the recording
// objects (recording_object.h) gather the descriptions from the entries the driver fills and hand
// each sweep to a new CSweepFormat on the recording's writer thread, so a format never sees the
// driver's threads and may take its time.
//
// The calls a format gets, in order, all on the writer thread:
//   Begin once; then Samples any number of times (a channel's pieces in order, without gaps;
//   channels one after another as the driver reads them); then Finish, or Abandon instead at any
//   point (the hand-over failed, an earlier call failed, the sweep was let go unfinished). After
//   a failed call only Abandon follows.
#pragma once

#include <comrt/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace recording {

// One channel entry, as the driver described it (units and scaling: value = y0 + code * yStep).
struct ChannelDescription {
    LONG number = 0;  // 1, 2, ... in the order the entries were asked for (a recorder's channel order)
    std::string physicalName, name, units, serialNumber;
    double y0 = 0, yStep = 1;
    OLE_COLOR primaryColor = 0, secondaryColor = 0;    // 0x00BBGGRR
    double calibrationDate = 0, verificationDate = 0;  // automation dates (days since 30 December 1899)
    std::string calibrationLab, verificationLab;
    std::array<std::string, 4> notes;
};

struct SweepDescription {
    std::string path;  // where this sweep goes (FilePath, with -k before the extension for the k-th)
    long ordinal = 1;  // the k of the recording's k-th sweep
    // The mainframe entry.
    std::string mainframePhysicalName, mainframeName, mainframeSerial, connection;
    bool hasStartTime = false;
    LONG startYear = 0, startDayOfYear = 0;  // UTC; 1 January is day 1
    double startSecondsOfDay = 0;
    // The recorder entry.
    std::string recorderPhysicalName, recorderName, recorderSerial;
    double sweepDuration = 0, recorderPreTriggerTime = 0;
    LONG storageMode = 1;
    // The sweep entry.
    double startTime = 0, interval = 1, preTriggerTime = 0;
    uint64_t count = 0;  // samples per channel
    LONG sweepNumber = 0;
    std::array<LONG, 4> triggerStatus{};
    std::vector<ChannelDescription> channels;  // every channel entry, by number
};

class CSweepFormat {
public:
    virtual ~CSweepFormat() = default;
    // Opens the output of d.path. *why says what went wrong, for people.
    virtual HRESULT Begin(const SweepDescription& d, std::string* why) = 0;
    // The next samples of the channel d.channels[channel] (number channel + 1), from sample `first`.
    virtual HRESULT Samples(size_t channel, uint64_t first, std::span<const int16_t> samples, std::string* why) = 0;
    // Every sample is there: the file is made whole and put in place.
    virtual HRESULT Finish(std::string* why) = 0;
    // Removes what Begin made, where that can be undone (a new file; not what a pipe has taken).
    virtual void Abandon() = 0;
};

using FormatFactory = std::unique_ptr<CSweepFormat> (*)();

}  // namespace recording
