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
//   5. Each IN pipe holds at most kMaxQueuedInBytes of transfers not yet fetched (replies waiting
//      for their reply delay count too). While a pipe is full the device takes no OUT transfers,
//      as a device NAKs them: the host's OUT frames (and resets of OUT pipes) wait in order in
//      held_ and are taken once the host has fetched enough; its bulk-in requests, control reads
//      and resets of IN pipes are served meanwhile (Receive, Resume). A host that leaves more than
//      kMaxHeldBytes waiting fetches nothing and is dropped (Fail), so memory stays bounded.
//   6. A halted IN pipe answers every bulk-in request with a stall until the host resets it
//      (the stall-at knob halts 0x81; Serve, OnFrame's ResetPipe).
//   7. The fault knobs count the requests of this connection (of faultCode only, when set);
//      the counted request after faultAfter of them starts the fault, and from then on every
//      request meets it (Faulty): a stall handles and sends nothing more, the other faults spoil
//      each reply on its way out (Spoil).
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
// Rule 5: what an IN pipe may hold (512 reply headers), and the host's OUT frames that may wait
// while it is full.
inline constexpr size_t kMaxQueuedInBytes = 256u * 1024u;
inline constexpr size_t kMaxHeldBytes = 1024u * 1024u;
// The host keeps one bulk-in request per pipe outstanding; this many is a host gone wrong.
inline constexpr size_t kMaxInRequests = 256;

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
    // The failure was a host that fetches nothing (rule 5), not a protocol error.
    bool Overflowed() const { return overflowed_; }
    // Bytes waiting on the IN pipes (queued and scheduled) and host frames held (rule 5).
    size_t PendingInBytes() const;
    size_t HeldBytes() const { return held_bytes_; }

private:
    struct InPipe {
        std::deque<std::vector<uint8_t>> transfers;
        size_t headOffset = 0;
        size_t queued = 0;     // bytes of transfers not yet fetched
        size_t scheduled = 0;  // bytes of replies still waiting for their time
        std::deque<uint32_t> requests;
        bool halted = false;  // rule 6
        bool Full() const { return queued + scheduled >= kMaxQueuedInBytes; }
    };
    struct HeldFrame {
        simbus::FrameHeader header;
        std::vector<uint8_t> payload;
    };

    void OnFrame(const simbus::FrameHeader& f, std::span<const uint8_t> payload, Clock::time_point now);
    bool Stopped() const { return Failed() || action_ != DeviceAction::None; }
    bool TakesOut() const { return !in81_.Full() && !in82_.Full(); }
    // Takes the held OUT frames while there is room (rule 5).
    void Resume(Clock::time_point now);
    void Hold(const simbus::FrameHeader& f, std::span<const uint8_t> payload);
    void Account(const Message& m, bool scheduled, int sign);
    void OnBulkOut(uint8_t pipe, std::span<const uint8_t> payload, Clock::time_point now);
    void Dispatch(Message m, Clock::time_point now);
    // Rule 6: whether the request meets the fault (counting it), and the reply it then gets.
    bool Faulty(const Message& request);
    void Spoil(Message reply, Clock::time_point now);
    void Schedule(Message m, Clock::time_point now);
    void SendMessage(const Message& m);
    void Serve(uint8_t pipe);
    InPipe* Pipe(uint8_t pipe);
    void Frame(simbus::FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload);
    void TransferError(uint8_t pipe, uint32_t status);
    void Fail(std::string why);
    void Overflow(std::string why);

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
    std::deque<HeldFrame> held_;
    size_t held_bytes_ = 0;
    DeviceAction action_ = DeviceAction::None;
    uint32_t fault_counted_ = 0;  // requests counted towards the fault knobs (rule 6)
    bool faulting_ = false;
    bool stalled_ = false;
    std::string fail_reason_;
    bool overflowed_ = false;
};

}  // namespace korax3300sim
