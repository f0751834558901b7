// The state and behaviour of one simulated mainframe, apart from any socket: its identity,
// log-on session, settings, firmware uploads and fault knobs, and the answer to each request.
// The simbus side (device_connection.h) feeds it whole messages and control reads; the
// simulator (simulator.cpp) carries out the actions it asks for (reboot, pulled cable).
//
// Session rules, each applied in the function named:
//   1. A host connection starts a session logged off (SessionStarted).
//   2. Log-on 0x105C, log-off 0x107D, close 0xFFFF and the end of the connection are session
//      boundaries (Boundary): an upload still without its End record is cut short there.
//   3. Firmware blocks append to the open upload; a new upload opens with the first block
//      after a boundary or after an image completed (FirmwareBlock).
//   4. At reboot the most recent upload decides: complete with a Version record sets the new
//      version, anything else keeps the old one and the log says why (Reboot).
#pragma once

#include "image_upload.h"
#include "recorder_model.h"
#include "request_table.h"

#include <korax3300sim/simulator.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korax3300sim {

// A readable name of any code the device sends or receives, for the trace.
std::string MessageName(uint32_t code);

using LogSink = std::function<void(const std::string&)>;

class MainframeModel {
public:
    MainframeModel(MainframeConfig config, LogSink log, const bool* trace);

    MainframeConfig& Config() { return config_; }
    const MainframeConfig& Config() const { return config_; }
    const std::string& Name() const { return config_.name; }

    void SessionStarted();
    void SessionEnded(const std::string& why);

    // One received message. The reply (if any) is addressed and already checked against the
    // drop and error knobs; the caller only times and sends it.
    Response Handle(const Message& request);

    // A vendor control read (8-byte setup packet); nullopt: the device stalls it.
    std::optional<std::vector<uint8_t>> ControlRead(std::span<const uint8_t, 8> setup);

    Message MakeNotification(const std::vector<NotificationEntry>& entries);

    // Runs the reboot decision (rule 4) and resets what a restart clears.
    void Reboot();

    void FillStatus(MainframeStatus& s) const;

    // Recorder 1 and its channels.
    RecorderModel& Recorder() { return recorder_; }
    const RecorderModel& Recorder() const { return recorder_; }

    // Trace one message sent or received ("->" / "<-") when tracing is on.
    void Trace(const char* direction, const Message& m, std::string_view name) const;
    void Log(const std::string& line) const;

    // Handlers of the mainframe's own requests.
    static void LogOn(MainframeModel& m, std::span<const Param> p, Response& out);
    static void LogOff(MainframeModel& m, std::span<const Param> p, Response& out);
    static void ReadInfo(MainframeModel& m, std::span<const Param> p, Response& out);
    static void WriteInfo(MainframeModel& m, std::span<const Param> p, Response& out);
    static void ReadTrigger(MainframeModel& m, std::span<const Param> p, Response& out);
    static void WriteTrigger(MainframeModel& m, std::span<const Param> p, Response& out);
    static void StatusRequest(MainframeModel& m, std::span<const Param> p, Response& out);
    static void FirmwareBlock(MainframeModel& m, std::span<const Param> p, Response& out);
    static void Completion(MainframeModel& m, std::span<const Param> p, Response& out);
    static void RebootRequest(MainframeModel& m, std::span<const Param> p, Response& out);

private:
    void Boundary(const std::string& why);
    std::string PhysicalName() const;
    Message InfoReply(uint32_t code) const;
    Message TriggerReply(uint32_t code) const;
    Message ErrorMessage(uint16_t error, uint32_t requestCode, std::string_view text) const;

    MainframeConfig config_;
    LogSink log_;
    const bool* trace_;  // owned by the simulator, which outlives every model

    bool logged_on_ = false;
    std::string user_;
    int32_t completion_ = 0;
    std::array<int32_t, 4> trigger_ = {1, 0, 0, 0};
    size_t firmware_blocks_ = 0;
    size_t reboots_ = 0;
    std::optional<ImageUpload> upload_;  // the most recent upload
    bool upload_open_ = false;           // next block appends to upload_
    bool upload_cut_ = false;            // upload_ ended at a boundary without its End record
    std::map<uint32_t, size_t> seen_;
    RecorderModel recorder_;
};

}  // namespace korax3300sim
