// simbus frames of one host connection; see device_connection.h for the pipe rules.
#include "device_connection.h"

#include "message_codes.h"

#include <cstdio>

namespace korax3300sim {

using simbus::FrameKind;

namespace {

// What a host sends to the device's OUT side, which waits while an IN pipe is full (rule 5).
// The fault knobs' wrong code (answers no request) and the notifications a flood answers with.
constexpr uint32_t kWrongReplyCode = 0x3FFF;
constexpr int kFloodBundles = 64;

// The top bit of a pipe number marks an IN pipe: 0x81 has it, 0x01 does not. Bulk-in requests,
// control reads and resets of IN pipes must give false here, because they are what lets a full
// pipe drain; if they waited too, neither side could go on.
bool IsOutSide(const simbus::FrameHeader& f) {
    return f.kind == FrameKind::BulkOut || (f.kind == FrameKind::ResetPipe && !(f.pipe & 0x80));
}

// Rounds up to whole blocks of 512 bytes: 0 stays 0, 1 and 512 give 512, 513 gives 1024. The
// counters must use the padded size because Serve subtracts the padded bytes it hands out.
size_t PaddedSize(size_t n) {
    return (n + kHeaderBlockSize - 1) / kHeaderBlockSize * kHeaderBlockSize;
}

}  // namespace

void DeviceConnection::Start() {
    simbus::Descriptor d;
    d.vendor = kVendorId;
    d.product = kProductId;
    d.bcdUSB = model_.Config().usbVersion;
    // These pipes are only announced: Pipe and OnBulkOut accept the same four numbers whatever
    // this list holds.
    d.pipes = model_.Config().pipes;
    Frame(FrameKind::Descriptor, 0, simbus::EncodeDescriptor(d));
    model_.SessionStarted();
}

void DeviceConnection::Frame(FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) {
    uint8_t h[simbus::kHeaderSize];
    simbus::EncodeHeader(h, kind, pipe, uint32_t(payload.size()));
    out_.insert(out_.end(), h, h + simbus::kHeaderSize);
    out_.insert(out_.end(), payload.begin(), payload.end());
}

void DeviceConnection::TransferError(uint8_t pipe, uint32_t status) {
    uint8_t p[4];
    simbus::PutU32(p, status);
    Frame(FrameKind::TransferError, pipe, p);
}

// Keeps the first reason, so a later failure cannot hide the cause. Nothing is thrown or closed
// here; the loops end because they test Failed() or Stopped().
void DeviceConnection::Fail(std::string why) {
    if (fail_reason_.empty()) fail_reason_ = std::move(why);
}

// The flag is set only when the overflow is the first failure, so Overflowed() and FailReason()
// describe the same event.
void DeviceConnection::Overflow(std::string why) {
    if (!fail_reason_.empty()) return;
    fail_reason_ = std::move(why);
    overflowed_ = true;
}

size_t DeviceConnection::PendingInBytes() const {
    return in81_.queued + in81_.scheduled + in82_.queued + in82_.scheduled;
}

// Adds or removes the share of one message on both IN pipes: a header block on 0x81 and, if it has
// bulk data, the padded size on 0x82. Subtraction stops at zero, since a size_t that wrapped would
// make the pipe look full for good.
void DeviceConnection::Account(const Message& m, bool scheduled, int sign) {
    auto add = [sign](size_t& counter, size_t n) { counter = sign > 0 ? counter + n : counter - std::min(counter, n); };
    add(scheduled ? in81_.scheduled : in81_.queued, kHeaderBlockSize);
    if (m.bulk && !m.bulk->data.empty())
        add(scheduled ? in82_.scheduled : in82_.queued, PaddedSize(m.bulk->data.size()));
}

void DeviceConnection::Hold(const simbus::FrameHeader& f, std::span<const uint8_t> payload) {
    // The frame header is counted as well, so a stream of frames with empty payloads also reaches
    // the limit.
    if (held_bytes_ + simbus::kHeaderSize + payload.size() > kMaxHeldBytes) {
        Overflow("the host sent more than " + std::to_string(kMaxHeldBytes / 1024) +
                 " KiB of requests while fetching none of the " + std::to_string(PendingInBytes()) +
                 " bytes of replies waiting for it");
        return;
    }
    // The payload is copied because the span points into in_, which Receive erases from before the
    // held frame is taken.
    held_.push_back({f, std::vector<uint8_t>(payload.begin(), payload.end())});
    held_bytes_ += simbus::kHeaderSize + payload.size();
}

// Room is tested again before each frame, since handling one may queue replies that fill a pipe.
// The frame is moved out and its bytes are uncounted before OnFrame sees it.
void DeviceConnection::Resume(Clock::time_point now) {
    while (!held_.empty() && TakesOut() && !Stopped()) {
        HeldFrame f = std::move(held_.front());
        held_.pop_front();
        held_bytes_ -= simbus::kHeaderSize + f.payload.size();
        OnFrame(f.header, f.payload, now);
    }
}

DeviceAction DeviceConnection::TakeAction() {
    DeviceAction a = action_;
    // Clearing the action is also what lets Receive go on: while one is pending, Stopped() is true
    // and further bytes just collect in in_.
    action_ = DeviceAction::None;
    return a;
}

void DeviceConnection::Receive(std::span<const uint8_t> bytes, Clock::time_point now) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (!Stopped() && in_.size() - at >= simbus::kHeaderSize) {
        auto f = simbus::DecodeHeader(in_.data() + at);
        if (!f) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "the host sent a malformed frame header (%02X %02X %02X %02X ...)",
                          in_[at], in_[at + 1], in_[at + 2], in_[at + 3]);
            Fail(buf);
            break;
        }
        // Part of a payload is not consumed; the frame is decoded again from its header once more
        // bytes arrive. The loop condition guarantees a whole header, so the subtraction cannot
        // wrap.
        if (in_.size() - at - simbus::kHeaderSize < f->length) break;
        auto payload = std::span(in_).subspan(at + simbus::kHeaderSize, f->length);
        at += simbus::kHeaderSize + f->length;
        // Testing held_ as well as the room keeps the order: a new OUT frame must not overtake one
        // that still waits, even if a pipe has drained since.
        if (IsOutSide(*f) && (!held_.empty() || !TakesOut())) {
            Hold(*f, payload);  // rule 5: in order, behind what already waits
            continue;
        }
        OnFrame(*f, payload, now);
        Resume(now);
    }
    // Erased once, after the loop, because the payload spans point into in_. Bytes behind a stop
    // or an unfinished frame stay for the next call.
    in_.erase(in_.begin(), in_.begin() + at);
}

DeviceConnection::InPipe* DeviceConnection::Pipe(uint8_t pipe) {
    if (pipe == 0x81) return &in81_;
    if (pipe == 0x82) return &in82_;
    return nullptr;
}

void DeviceConnection::OnFrame(const simbus::FrameHeader& f, std::span<const uint8_t> payload, Clock::time_point now) {
    char buf[128];
    switch (f.kind) {
    case FrameKind::BulkOut:
        if (f.pipe != 0x01 && f.pipe != 0x02) {
            std::snprintf(buf, sizeof buf, "bulk out on pipe 0x%02X, which the device does not have: stalled", f.pipe);
            model_.Log(buf);
            TransferError(f.pipe, kStatusStall);
            return;
        }
        OnBulkOut(f.pipe, payload, now);
        return;
    case FrameKind::BulkInRequest: {
        if (payload.size() != 4) {
            std::snprintf(buf, sizeof buf, "bulk in request with a %zu-byte payload (4 expected)", payload.size());
            Fail(buf);
            return;
        }
        InPipe* p = Pipe(f.pipe);
        if (!p) {
            std::snprintf(buf, sizeof buf, "bulk in request on pipe 0x%02X, which the device does not have: stalled",
                          f.pipe);
            model_.Log(buf);
            TransferError(f.pipe, kStatusStall);
            return;
        }
        // Only requests still unanswered count, as Serve removes the others. With 256 waiting, the
        // next one ends the connection.
        if (p->requests.size() >= kMaxInRequests) {
            std::snprintf(buf, sizeof buf, "the host has more than %zu bulk in requests outstanding on pipe 0x%02X",
                          kMaxInRequests, f.pipe);
            Fail(buf);
            return;
        }
        p->requests.push_back(simbus::GetU32(payload.data()));
        Serve(f.pipe);
        return;
    }
    case FrameKind::ControlIn: {
        // The fixed-size span below requires exactly 8 bytes, so any other length has to be
        // refused first.
        if (payload.size() != 8) {
            std::snprintf(buf, sizeof buf, "control in with a %zu-byte setup packet (8 expected)", payload.size());
            Fail(buf);
            return;
        }
        auto data = model_.ControlRead(std::span<const uint8_t, 8>(payload.data(), 8));
        if (data)
            Frame(FrameKind::ControlData, 0, *data);
        else
            TransferError(0, kStatusStall);
        return;
    }
    case FrameKind::ResetPipe:
        if (InPipe* p = Pipe(f.pipe)) {
            // What the device had queued on the pipe is gone; a waiting request stays.
            p->transfers.clear();
            p->headOffset = 0;
            // Only the queued bytes are forgotten. Replies still in scheduled_ survive the reset,
            // so their count must stay until Tick moves them over.
            p->queued = 0;
            p->halted = false;
        } else if (f.pipe == 0x01) {
            header_bytes_.clear();
        } else if (f.pipe == 0x02) {
            if (awaiting_bulk_) model_.Log("pipe 0x02 reset while bulk data was awaited: that request is dropped");
            awaiting_bulk_.reset();
            bulk_bytes_.clear();
        }
        return;
    default:
        std::snprintf(buf, sizeof buf, "the host sent a frame of kind %u, which only a device sends", unsigned(f.kind));
        Fail(buf);
        return;
    }
}

void DeviceConnection::OnBulkOut(uint8_t pipe, std::span<const uint8_t> payload, Clock::time_point now) {
    if (pipe == 0x02) {
        if (!awaiting_bulk_) {
            model_.Log("data on pipe 0x02 that no header announced: " + std::to_string(payload.size()) +
                       " bytes dropped");
            return;
        }
        // Takes no more than the announced block still lacks: with 1000 bytes announced and 512
        // received, a 512-byte payload gives 488 and the other 24 are logged and dropped.
        size_t n = std::min<size_t>(bulk_expected_ - bulk_received_, payload.size());
        if (!bulk_discard_) bulk_bytes_.insert(bulk_bytes_.end(), payload.begin(), payload.begin() + n);
        bulk_received_ += n;
        if (payload.size() > n)
            model_.Log("pipe 0x02 carried " + std::to_string(payload.size() - n) + " bytes past the announced bulk block");
        if (bulk_received_ == bulk_expected_) {
            Message m = std::move(*awaiting_bulk_);
            awaiting_bulk_.reset();
            // A discarded block leaves m.bulk empty, so the model still gets the request, but
            // without the data its header announces.
            if (!bulk_discard_) {
                BulkArray a;
                a.type = m.header.BulkType();
                a.dims = m.header.BulkDims();
                a.data = std::move(bulk_bytes_);
                m.bulk = std::move(a);
            }
            // Needed after the move as well, which leaves the vector in an unspecified state; the
            // next block must start from an empty one.
            bulk_bytes_.clear();
            Dispatch(std::move(m), now);
        }
        return;
    }
    header_bytes_.insert(header_bytes_.end(), payload.begin(), payload.end());
    size_t at = 0;
    // Frames need not match block borders: 1300 bytes give two blocks and leave 276 for the next
    // payload. A pending action stops the loop, and the blocks behind it stay in header_bytes_.
    while (header_bytes_.size() - at >= kHeaderBlockSize && !Failed() && action_ == DeviceAction::None) {
        Message m{HeaderBlock::FromBytes(std::span(header_bytes_).subspan(at, kHeaderBlockSize)), std::nullopt, {}};
        at += kHeaderBlockSize;
        if (awaiting_bulk_) {
            model_.Log("a header block arrived before the bulk data of the previous one: that request is dropped");
            awaiting_bulk_.reset();
            bulk_bytes_.clear();
        }
        uint32_t count = m.header.BulkByteCount();
        if (count == 0) {
            Dispatch(std::move(m), now);
            continue;
        }
        // An oversized block is still counted to its end, so that its bytes are not taken for
        // those of a later request. Exactly 16 MiB is still accepted.
        bulk_discard_ = count > kMaxBulkBytes;
        if (bulk_discard_)
            model_.Log("request announces " + std::to_string(count) + " bytes of bulk data, more than the " +
                       std::to_string(kMaxBulkBytes) + " the device takes: they are read and dropped");
        bulk_expected_ = count;
        bulk_received_ = 0;
        awaiting_bulk_ = std::move(m);
    }
    header_bytes_.erase(header_bytes_.begin(), header_bytes_.begin() + at);
}

void DeviceConnection::Dispatch(Message m, Clock::time_point now) {
    if (stalled_) return;
    // Evaluated once per request, because Faulty advances the fault counter.
    const bool faulty = Faulty(m);
    if (faulty && model_.Config().fault == MainframeConfig::Fault::Stall) {
        model_.Log("fault: stalled at request " + MessageName(m.header.Code()) + "; nothing more is answered");
        stalled_ = true;
        return;
    }
    Response r = model_.Handle(m);
    if (r.reply) {
        if (faulty) Spoil(std::move(*r.reply), now);
        else Schedule(std::move(*r.reply), now);
    }
    // The reply, if there is one, is passed on before the action. Serve then answers the requests
    // already waiting on 0x81 with a stall at once, instead of leaving the host without an answer.
    if (r.action == DeviceAction::StallReplies) {
        in81_.halted = true;
        Serve(0x81);
    } else if (r.action != DeviceAction::None) {
        action_ = r.action;
    }
}

bool DeviceConnection::Faulty(const Message& request) {
    const MainframeConfig& c = model_.Config();
    const uint32_t code = request.header.Code();
    if (c.fault == MainframeConfig::Fault::None || code == kCodeClose) return false;
    // Once started, the fault no longer looks at faultCode. With faultAfter 2, two counted
    // requests pass and the third starts it; after that, requests of other codes meet it too,
    // except a close.
    if (faulting_) return true;
    if (c.faultCode != 0 && code != c.faultCode) return false;
    if (fault_counted_ < c.faultAfter) {
        ++fault_counted_;
        return false;
    }
    faulting_ = true;
    return true;
}

void DeviceConnection::Spoil(Message reply, Clock::time_point now) {
    using Fault = MainframeConfig::Fault;
    HeaderBlock& h = reply.header;
    switch (model_.Config().fault) {
    case Fault::CutFrame:
        if (!reply.bulk || reply.bulk->data.empty()) {
            BulkArray announced;
            announced.type = 17;  // bytes
            announced.dims = {4096, 0, 0};
            announced.data.resize(4096);
            h.DescribeBulk(announced);
        }
        // The header keeps its announcement while the data is removed, so SendMessage queues
        // nothing on 0x82.
        reply.bulk.reset();
        model_.Log("fault: the reply " + MessageName(h.Code()) + " announces " + std::to_string(h.BulkByteCount()) +
                   " bytes of bulk data that never come; then nothing more is answered");
        // Schedule does not look at stalled_, so this last reply still leaves; Dispatch and Send
        // do, and let nothing follow it.
        stalled_ = true;
        break;
    case Fault::HugeLength:
        h.PutBE32(90, 0xFFFFFFF0u);
        reply.bulk.reset();
        break;
    case Fault::HopCursor:
        h.PutLE32(44, 0xFFFFFFFFu);
        break;
    case Fault::WrongCode:
        h.SetCode(kWrongReplyCode);
        break;
    case Fault::Flood:
        // The real reply is dropped. The bundles put at least 64 * 512 bytes = 32 KiB on 0x81, so
        // eight flooded requests with nothing fetched fill the 256 KiB of that pipe.
        for (int i = 0; i < kFloodBundles; ++i) Send(model_.MakeNotification({{1, uint32_t(i), {}}}), now);
        return;
    default:
        break;
    }
    Schedule(std::move(reply), now);
}

void DeviceConnection::Schedule(Message m, Clock::time_point now) {
    // Example: a reply due at 300 ms is waiting when the delay is cut to 0. A request at 100 ms
    // would be due at once, but is moved to 300 ms and queued behind the first.
    Clock::time_point due = now + std::chrono::milliseconds(model_.Config().replyDelayMs);
    // Replies leave in the order their requests came, whatever the delay was at the time.
    if (!scheduled_.empty() && scheduled_.back().due > due) due = scheduled_.back().due;
    // An overdue reply may still sit in scheduled_ until the next Tick, so a direct send is
    // allowed only when that queue is empty.
    if (scheduled_.empty() && due <= now) {
        SendMessage(m);
        return;
    }
    Account(m, /*scheduled=*/true, +1);
    scheduled_.push_back({due, std::move(m)});
}

void DeviceConnection::Send(Message m, Clock::time_point now) {
    if (stalled_) return;
    if (scheduled_.empty()) {
        SendMessage(m);
        return;
    }
    Account(m, /*scheduled=*/true, +1);
    scheduled_.push_back({std::max(now, scheduled_.back().due), std::move(m)});
}

void DeviceConnection::Tick(Clock::time_point now) {
    while (!scheduled_.empty() && scheduled_.front().due <= now) {
        // The bytes leave the scheduled count before SendMessage adds them to the queued one, so
        // they are not counted twice. The pop comes last because SendMessage works on a reference
        // to the front entry.
        Account(scheduled_.front().msg, /*scheduled=*/true, -1);
        SendMessage(scheduled_.front().msg);
        scheduled_.pop_front();
    }
}

std::optional<Clock::time_point> DeviceConnection::NextDue() const {
    if (scheduled_.empty()) return std::nullopt;
    return scheduled_.front().due;
}

void DeviceConnection::SendMessage(const Message& m) {
    model_.Trace("->", m, MessageName(m.header.Code()));
    auto hb = m.header.Bytes();
    in81_.transfers.emplace_back(hb.begin(), hb.end());
    if (m.bulk && !m.bulk->data.empty()) in82_.transfers.push_back(PadToPackets(m.bulk->data));
    // Must come before Serve, which subtracts what it hands out: counted afterwards, bytes already
    // fetched would stay in queued and the pipe would slowly seem to fill.
    Account(m, /*scheduled=*/false, +1);
    Serve(0x81);
    Serve(0x82);
}

// Matches waiting requests with queued transfers; called whenever either side grows or 0x81 halts.
// The pipe must be 0x81 or 0x82, since the result of Pipe is used without a test.
void DeviceConnection::Serve(uint8_t pipe) {
    InPipe& p = *Pipe(pipe);
    for (; p.halted && !p.requests.empty(); p.requests.pop_front()) TransferError(pipe, kStatusStall);
    while (!p.requests.empty() && !p.transfers.empty()) {
        const std::vector<uint8_t>& head = p.transfers.front();
        // A request never spans two transfers: with 1024 bytes at the head, a request for 4096
        // gets 1024, while two requests for 512 get one half each.
        size_t n = std::min<size_t>(p.requests.front(), head.size() - p.headOffset);
        Frame(FrameKind::BulkInData, pipe, std::span(head).subspan(p.headOffset, n));
        p.requests.pop_front();
        p.headOffset += n;
        p.queued -= std::min(p.queued, n);
        // Frame has already copied the bytes into out_, so the transfer can go. The offset returns
        // to zero, or the next transfer would lose its start.
        if (p.headOffset == head.size()) {
            p.transfers.pop_front();
            p.headOffset = 0;
        }
    }
}

}  // namespace korax3300sim
