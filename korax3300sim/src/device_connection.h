// The device side of one simbus host connection: frames in, frames out, no sockets. It keeps
// what USB keeps for a device (the queue of transfers per IN pipe, the host's outstanding
// bulk-in requests, header and data bytes arriving on the OUT pipes), turns them into whole
// messages for MainframeModel, and times the replies (the reply-delay knob).
//
// Pipe rules (fixed by the simbus wire protocol):
//   1. A header block goes out as one 512-byte transfer on 0x81; its bulk block as one transfer
//      on 0x82, padded to whole 512-byte packets (SendMessage).
//   2. Each bulk-in request is answered, in order, by one data frame from the head transfer of
//      its pipe: the wanted length or what is left of that transfer; a request waits while the
//      pipe has nothing to send (Serve).
//   3. Header bytes on 0x01 are cut into 512-byte blocks; a block announcing bulk data waits for
//      that many bytes on 0x02 before it is handled (OnBulkOut).
//   4. A frame the protocol does not allow from a host ends the connection (Fail).
#pragma once

#include "mainframe_model.h"

#include <usb/simbus_wire.h>

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korax3300sim {

using Clock = std::chrono::steady_clock;

// Transfer error statuses this device reports (TransferError frames).
inline constexpr uint32_t kStatusStall = 0xC0000004;     // request not supported / no such pipe
// The largest bulk block a request may announce; beyond it the data is read and thrown away.
inline constexpr uint32_t kMaxBulkBytes = 16u * 1024u * 1024u;
// A host that leaves this much unread is not reading at all.
inline constexpr size_t kMaxUnsentBytes = 64u * 1024u * 1024u;

class DeviceConnection {
public:
    explicit DeviceConnection(MainframeModel& model) : model_(model) {}

    // Queues the descriptor frame and starts the model's session.
    void Start();
    void Receive(std::span<const uint8_t> bytes, Clock::time_point now);
    // Sends the replies whose time has come.
    void Tick(Clock::time_point now);
    std::optional<Clock::time_point> NextDue() const;
    // An unsolicited message (notification bundle), sent after the replies already scheduled.
    void Send(Message m, Clock::time_point now);

    std::vector<uint8_t>& Output() { return out_; }
    // What the model asked for during the last Receive (reboot, pulled cable); cleared on read.
    DeviceAction TakeAction();
    bool Failed() const { return !fail_reason_.empty(); }
    const std::string& FailReason() const { return fail_reason_; }

private:
    struct InPipe {
        std::deque<std::vector<uint8_t>> transfers;
        size_t headOffset = 0;
        std::deque<uint32_t> requests;
    };

    void OnFrame(const simbus::FrameHeader& f, std::span<const uint8_t> payload, Clock::time_point now);
    void OnBulkOut(uint8_t pipe, std::span<const uint8_t> payload, Clock::time_point now);
    void Dispatch(Message m, Clock::time_point now);
    void Schedule(Message m, Clock::time_point now);
    void SendMessage(const Message& m);
    void Serve(uint8_t pipe);
    InPipe* Pipe(uint8_t pipe);
    void Frame(simbus::FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload);
    void TransferError(uint8_t pipe, uint32_t status);
    void Fail(std::string why);

    MainframeModel& model_;
    std::vector<uint8_t> in_;      // received bytes not yet a whole frame
    std::vector<uint8_t> out_;     // frames to write
    InPipe in81_, in82_;
    std::vector<uint8_t> header_bytes_;  // 0x01 bytes short of a block
    std::optional<Message> awaiting_bulk_;
    uint32_t bulk_expected_ = 0;
    uint32_t bulk_received_ = 0;
    bool bulk_discard_ = false;
    std::vector<uint8_t> bulk_bytes_;
    struct Scheduled {
        Clock::time_point due;
        Message msg;
    };
    std::deque<Scheduled> scheduled_;
    DeviceAction action_ = DeviceAction::None;
    std::string fail_reason_;
};

}  // namespace korax3300sim
