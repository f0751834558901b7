// Request handling of the simulated mainframe; see mainframe_model.h for the session rules.
#include "mainframe_model.h"

#include "generic_requests.h"
#include "message_codes.h"

#include <algorithm>
#include <cstdio>

namespace korax3300sim {

namespace {

// The mainframe's own requests, with their parameter layouts (request_table.h).
constexpr RequestKind kMainframeRequests[] = {
    {kCodeLogOn, "log-on", "SSPS", &MainframeModel::LogOn},
    {kCodeLogOff, "log-off", "", &MainframeModel::LogOff},
    {kCodeReadInfo, "read information settings", "I", &MainframeModel::ReadInfo},
    {kCodeWriteInfo, "write information settings", "ISSSS", &MainframeModel::WriteInfo},
    {kCodeReadTrigger, "read trigger settings", "I", &MainframeModel::ReadTrigger},
    {kCodeWriteTrigger, "write trigger settings", "IIIII", &MainframeModel::WriteTrigger},
    {kCodeStatus, "status request", "", &MainframeModel::StatusRequest},
    {kCodeFirmwareBlock, "firmware block", "B", &MainframeModel::FirmwareBlock},
    {kCodeCompletion, "completion", "I", &MainframeModel::Completion},
    {kCodeReboot, "reboot", "", &MainframeModel::RebootRequest},
};

// Pads to four digits but does not cut: 0x12 becomes "0x0012" and 0x12345 stays "0x12345". The
// longest result, ten characters, fits the buffer.
std::string Hex4(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", code);
    return buf;
}

}  // namespace

std::string MessageName(uint32_t code) {
    switch (code) {
    case kCodeClose: return "close";
    case kCodeLogOnAccepted: return "log-on accepted";
    case kCodeNotification: return "notification bundle";
    case kErrorUnknownRequest: return "error: unknown request";
    case kErrorBadParameters: return "error: bad parameters";
    case kErrorLogOnRefused: return "error: log-on refused";
    case kErrorUnknownDestination: return "error: unknown destination";
    default: break;
    }
    if (const RequestKind* k = FindRequest(kMainframeRequests, code)) return std::string(k->name);
    if (const RequestKind* k = FindRequest(RecorderRequests(), code)) return std::string(k->name);
    if (const RequestKind* k = FindRequest(ChannelRequests(), code)) return std::string(k->name);
    if (const char* generic = GenericRequestName(code)) return generic;
    if (IsErrorReply(code)) return "error reply";
    return "unknown";
}

namespace {

// Gives for example "mainframe > recorder 1 > channel 2". A hop of an unlisted type is shown as
// raw numbers, so that a malformed route can still be read in the log.
std::string DescribeRoute(const Route& r) {
    std::string out;
    for (size_t i = 0; i < r.Length(); ++i) {
        const Hop& h = r.hops[i];
        if (!out.empty()) out += " > ";
        char buf[48];
        switch (h.type) {
        case kDestMainframe: std::snprintf(buf, sizeof buf, "mainframe"); break;
        case kDestRecorder: std::snprintf(buf, sizeof buf, "recorder %u", h.index); break;
        case kDestChannel: std::snprintf(buf, sizeof buf, "channel %u", h.index); break;
        case kDestReplySlot: std::snprintf(buf, sizeof buf, "slot %u", h.index); break;
        case kDestNotification: std::snprintf(buf, sizeof buf, "notification"); break;
        case kDestQuiet: std::snprintf(buf, sizeof buf, "quiet %u", h.index); break;
        default: std::snprintf(buf, sizeof buf, "0x%X[%u]", h.type, h.index); break;
        }
        out += buf;
    }
    return out.empty() ? "no route" : out;
}

// The length difference goes into the result first because a missing byte of b compares as zero:
// "ab" plus a zero byte against "ab" differs in length alone. The loop runs over a, which LogOn
// fills with the password it was sent.
bool SameSecret(std::string_view a, std::string_view b) {
    // Not shortcut on the first difference: the time taken says nothing about the password.
    unsigned diff = unsigned(a.size() ^ b.size());
    for (size_t i = 0; i < a.size(); ++i) diff |= unsigned(uint8_t(a[i]) ^ uint8_t(i < b.size() ? b[i] : 0));
    return diff == 0;
}

}  // namespace

// The trace switch is kept as a pointer and read for each message, so flipping it works at once.
// It must outlive the model, or be null for no tracing.
MainframeModel::MainframeModel(MainframeConfig config, LogSink log, const bool* trace)
    : config_(std::move(config)), log_(std::move(log)), trace_(trace) {}

void MainframeModel::Log(const std::string& line) const {
    if (log_) log_(config_.name + ": " + line);
}

void MainframeModel::Trace(const char* direction, const Message& m, std::string_view name) const {
    if (!trace_ || !*trace_) return;
    const HeaderBlock& h = m.header;
    std::string line = std::string(direction) + " " + Hex4(h.Code()) + " " + std::string(name) + " [to " +
                       DescribeRoute(h.Destination());
    Route rr = h.ReplyRoute();
    if (!rr.Empty()) line += "; reply to " + DescribeRoute(rr);
    line += "]";
    // A log-on's parameters are credentials: none is shown, whatever their lengths (a password
    // longer than its field runs on into the next parameter) and whatever route it took.
    if (h.Code() == kCodeLogOn)
        line += " ***";
    else if (!m.shown.empty())
        line += " " + m.shown;
    if (h.BulkByteCount() != 0) {
        char buf[96];
        auto d = h.BulkDims();
        std::snprintf(buf, sizeof buf, " + bulk %u bytes, type %u, dims %u/%u/%u", h.BulkByteCount(), h.BulkType(),
                      d[0], d[1], d[2]);
        line += buf;
    }
    Log(line);
}

void MainframeModel::SessionStarted() {
    logged_on_ = false;
    user_.clear();
}

// Boundary runs first so that an upload still in progress is marked as cut. A completed image is
// untouched and stays pending until Reboot.
void MainframeModel::SessionEnded(const std::string& why) {
    Boundary(why);
    logged_on_ = false;
    user_.clear();
}

// Ends an upload at the edge of a session. Only one still receiving counts as cut short; a
// complete or broken one keeps its state. The upload itself is kept, because Reboot and FillStatus
// report on it.
void MainframeModel::Boundary(const std::string& why) {
    if (upload_open_ && upload_ && upload_->GetState() == ImageUpload::State::Receiving) {
        upload_cut_ = true;
        Log("firmware upload cut short by " + why + " after " + std::to_string(upload_->Bytes().size()) +
            " bytes in " + std::to_string(upload_->Blocks()) + " blocks (no End record)");
    }
    // The next firmware block therefore starts a new upload instead of continuing this one.
    upload_open_ = false;
}

// A name that was set wins; otherwise it is built from at most ten characters of the model and the
// serial number. Model "ABCDEFGHIJKL" with serial "IES1234567" gives "ABCDEFGHIJ_IES1234567".
// Since it is built on each call, a newly written serial number shows at once.
std::string MainframeModel::PhysicalName() const {
    if (!config_.physicalName.empty()) return config_.physicalName;
    return config_.model.substr(0, 10) + "_" + config_.serial;
}

// The code of the failed request goes first, then the text, cut to kMaxStringChars bytes.
Message MainframeModel::ErrorMessage(uint16_t error, uint32_t requestCode, std::string_view text) const {
    return MessageWriter(error).Int(int32_t(requestCode)).String(text.substr(0, kMaxStringChars)).Take();
}

Response MainframeModel::Handle(const Message& request) {
    const HeaderBlock& h = request.header;
    const uint32_t code = h.Code();
    ++seen_[code];
    if (auto s = config_.stallAt.find(code); s != config_.stallAt.end() && seen_[code] == s->second) {
        Log("halting pipe 0x81 instead of answering request " + Hex4(code) + " number " + std::to_string(s->second) +
            " (stall-at knob)");
        Response stalled;
        stalled.action = DeviceAction::StallReplies;
        return stalled;
    }

    // Which level of the device the route names. The mainframe hop in front is optional: no
    // route, or the mainframe hop alone, is the mainframe (the configuration monitor's reboot
    // comes without any route), and a generic message may start at the recorder hop.
    std::vector<Hop> hops = h.RemainingHops();
    std::span<const RequestKind> table = kMainframeRequests;
    std::string where = "mainframe";
    bool destinationKnown = true;
    size_t at = 0;
    if (!hops.empty() && hops[0] == Hop{kDestMainframe, 0}) at = 1;
    if (at < hops.size()) {
        destinationKnown = hops[at].type == kDestRecorder && hops[at].index >= 1 && hops[at].index <= kRecorderCount;
        table = RecorderRequests();
        where = "recorder " + std::to_string(hops[at].index);
        ++at;
        if (destinationKnown && at < hops.size()) {
            destinationKnown =
                hops[at].type == kDestChannel && hops[at].index >= 1 && hops[at].index <= kChannelCount;
            table = ChannelRequests();
            where = "channel " + std::to_string(hops[at].index);
            if (destinationKnown) recorder_.Address(hops[at].index);
            ++at;
        }
        if (at < hops.size()) destinationKnown = false;
    }

    const RequestKind* kind = nullptr;
    const char* generic = nullptr;
    std::vector<Param> params;
    Message traced{h, std::nullopt, {}};
    bool paramsOk = true;
    if (code == kCodeClose) {
        // Close needs neither route nor parameters.
    } else if (destinationKnown && (kind = FindRequest(table, code)) != nullptr) {
        paramsOk = DecodeParams(h, kind->layout, &params, &traced.shown);
    } else if (destinationKnown && (generic = GenericRequestName(code)) != nullptr) {
        // Decoded by its answer below, which also fills in the trace text.
    } else {
        traced.shown = HexParams(h);
    }
    std::optional<Message> genericReply;
    if (generic && !config_.errorReplies.count(code)) genericReply = AnswerGeneric(request, where, &traced.shown);
    Trace("<-", traced,
          code == kCodeClose ? "close" : kind ? kind->name : generic ? std::string_view(generic) : "unknown request");

    Response out;
    if (auto e = config_.errorReplies.find(code); e != config_.errorReplies.end()) {
        Log("answering " + Hex4(code) + " with the error reply " + Hex4(e->second) + " (error knob)");
        out.reply = ErrorMessage(e->second, code, "simulated fault");
    } else if (code == kCodeClose) {
        SessionEnded("close");
        out.reply = MessageWriter(kCodeClose).Take();
    } else if (!destinationKnown) {
        Log("request " + Hex4(code) + " for " + DescribeRoute(h.Destination()) + ": no such destination");
        out.reply = ErrorMessage(kErrorUnknownDestination, code, "unknown destination");
    } else if (genericReply) {
        out.reply = std::move(*genericReply);
    } else if (!kind) {
        Log("unknown request " + Hex4(code) + " for " + DescribeRoute(h.Destination()));
        out.reply = ErrorMessage(kErrorUnknownRequest, code, "unknown request");
    } else if (h.BulkByteCount() != 0 && !request.bulk) {
        out.reply = ErrorMessage(kErrorBadParameters, code, "bulk data too large");
    } else if (!paramsOk) {
        Log("request " + Hex4(code) + " (" + std::string(kind->name) + ") has bad parameters: " + traced.shown);
        out.reply = ErrorMessage(kErrorBadParameters, code, "bad parameters");
    } else {
        kind->handler(*this, params, out);
    }

    if (out.reply) {
        Route replyRoute = h.ReplyRoute();
        if (replyRoute.Empty() && code != kCodeClose) {
            // Sent without waiting: nobody would receive an answer.
            if (trace_ && *trace_) Log("   (no reply route: nothing is sent)");
            out.reply.reset();
        } else if (config_.droppedCodes.count(code)) {
            Log("reply to " + Hex4(code) + " dropped (drop knob)");
            out.reply.reset();
        } else {
            out.reply->header.SetDestination(replyRoute);
        }
    }
    return out;
}

// --- handlers ---

void MainframeModel::LogOn(MainframeModel& m, std::span<const Param> p, Response& out) {
    const std::string& user = p[0].s;
    const std::string& workstation = p[1].s;
    const std::string& password = p[2].s;
    // Any earlier session ends before the new log-on is judged. A refused log-on therefore leaves
    // nobody logged on, and an upload that was running is cut short.
    m.Boundary("log-on");
    m.logged_on_ = false;
    m.user_.clear();
    // All three texts must be empty; an empty user name with a workstation still counts as a named
    // log-on. Neither check below applies to an anonymous one.
    bool anonymous = user.empty() && workstation.empty() && password.empty();
    std::string refusal;
    if (!anonymous) {
        // The refused users are looked at first, so such a user gets "user refused" whatever the
        // password.
        if (m.config_.refusedUsers.count(user))
            refusal = "user refused";
        else if (m.config_.requiredPassword && !SameSecret(password, *m.config_.requiredPassword))
            refusal = "wrong password";
    }
    if (!refusal.empty()) {
        m.Log("log-on of user \"" + user + "\" from \"" + workstation + "\" refused: " + refusal);
        out.reply = m.ErrorMessage(kErrorLogOnRefused, kCodeLogOn, refusal);
        return;
    }
    m.logged_on_ = true;
    m.user_ = user;
    m.Log(anonymous ? std::string("anonymous log-on accepted")
                    : "log-on of user \"" + user + "\" from \"" + workstation + "\" accepted");
    out.reply = MessageWriter(kCodeLogOnAccepted).Take();
}

// Answered the same way when nobody is logged on; only the log line is left out then.
void MainframeModel::LogOff(MainframeModel& m, std::span<const Param>, Response& out) {
    m.Boundary("log-off");
    if (m.logged_on_) m.Log(m.user_.empty() ? "anonymous log-off" : "log-off of user \"" + m.user_ + "\"");
    m.logged_on_ = false;
    m.user_.clear();
    out.reply = MessageWriter(kCodeLogOff).Take();
}

Message MainframeModel::InfoReply(uint32_t code) const {
    // Settings reply: one leading integer, then (value, conflict) per item in mask-bit order.
    return MessageWriter(code)
        .Int(0)
        .String(PhysicalName()).Int(0)
        .String(config_.serial).Int(0)
        .String(config_.type).Int(0)
        .String(config_.version.Text()).Int(0)
        .Take();
}

// Has the same form as InfoReply, with a zero as the conflict of each item. Trigger values 5, 6,
// 7, 8 are sent as 0, 5, 0, 6, 0, 7, 0, 8, 0.
Message MainframeModel::TriggerReply(uint32_t code) const {
    MessageWriter w(code);
    w.Int(0);
    for (int32_t v : trigger_) w.Int(v).Int(0);
    return w.Take();
}

// The integer parameter is not used: the reply carries all four items whatever it says.
void MainframeModel::ReadInfo(MainframeModel& m, std::span<const Param>, Response& out) {
    out.reply = m.InfoReply(kCodeReadInfo);
}

// Checks everything first and stores afterwards, so a refused request leaves the settings as they
// were. Bit i-1 of the mask stands for p[i]: mask 0x5 writes the physical name from p[1] and the
// type from p[3]. Texts whose bit is clear are neither checked nor stored.
void MainframeModel::WriteInfo(MainframeModel& m, std::span<const Param> p, Response& out) {
    uint32_t mask = uint32_t(p[0].i);
    std::optional<FirmwareVersion> version;
    if (mask & 0x8) {
        version = FirmwareVersion::Parse(p[4].s);
        if (!version) {
            m.Log("write information settings: \"" + p[4].s + "\" is not a version major.minor.build");
            out.reply = m.ErrorMessage(kErrorBadParameters, kCodeWriteInfo, "bad version text");
            return;
        }
    }
    for (int i = 1; i <= 4; ++i) {
        // The limit counts UTF-16 units, not the bytes held here: an "é" takes two bytes in UTF-8
        // but counts as one.
        if ((mask & (1u << (i - 1))) && Utf8ToUtf16(p[i].s).size() > kMaxStringChars) {
            out.reply = m.ErrorMessage(kErrorBadParameters, kCodeWriteInfo, "text too long");
            return;
        }
    }
    // An empty text is accepted and brings back the name that PhysicalName builds from model and
    // serial number.
    if (mask & 0x1) m.config_.physicalName = p[1].s;
    if (mask & 0x2) m.config_.serial = p[2].s;
    if (mask & 0x4) m.config_.type = p[3].s;
    if (version) m.config_.version = *version;
    char buf[64];
    std::snprintf(buf, sizeof buf, "information settings written (mask 0x%X)", mask);
    m.Log(buf);
    out.reply = m.InfoReply(kCodeWriteInfo);
}

void MainframeModel::ReadTrigger(MainframeModel& m, std::span<const Param>, Response& out) {
    out.reply = m.TriggerReply(kCodeReadTrigger);
}

void MainframeModel::WriteTrigger(MainframeModel& m, std::span<const Param> p, Response& out) {
    uint32_t mask = uint32_t(p[0].i);
    // Mask 0x6 stores p[2] in trigger_[1] and p[3] in trigger_[2] and leaves the other two alone.
    // The reply then shows all four, changed or not.
    for (int i = 0; i < 4; ++i)
        if (mask & (1u << i)) m.trigger_[i] = p[1 + i].i;
    out.reply = m.TriggerReply(kCodeWriteTrigger);
}

void MainframeModel::StatusRequest(MainframeModel& m, std::span<const Param>, Response& out) {
    // Temperature block (count, then sensor, element, degrees) and fan block (count, then id,
    // raw speed and two unused integers). No leading integer: the driver reads the count first.
    MessageWriter w(kCodeStatus);
    // Sensors are numbered by their place in the list, from 1, while fans bring their own id.
    // Temperatures 30 and 45 and a fan with id 1 at raw speed 2000 give 2, 1, 1, 30, 2, 1, 45,
    // then 1, 1, 2000, 0, 0.
    w.Int(int32_t(m.config_.temperatures.size()));
    for (size_t i = 0; i < m.config_.temperatures.size(); ++i) w.Int(int32_t(i + 1)).Int(1).Int(m.config_.temperatures[i]);
    w.Int(int32_t(m.config_.fans.size()));
    for (const Fan& f : m.config_.fans) w.Int(f.id).Int(f.rawSpeed).Int(0).Int(0);
    out.reply = w.Take();
}

void MainframeModel::FirmwareBlock(MainframeModel& m, std::span<const Param> p, Response& out) {
    if (m.config_.disconnectAfterBlocks) {
        // The knob counts down the blocks still to be answered: with 2, two blocks are handled
        // normally and the third pulls the cable. That third block is neither counted nor stored.
        // The knob is cleared so that it strikes once.
        if (*m.config_.disconnectAfterBlocks == 0) {
            m.config_.disconnectAfterBlocks.reset();
            m.Log("pulling the cable at firmware block " + std::to_string(m.firmware_blocks_ + 1) +
                  " (disconnect-after knob)");
            out.action = DeviceAction::PullCable;
            return;
        }
        --*m.config_.disconnectAfterBlocks;
    }
    // Counts blocks over all uploads; not even Reboot sets it back.
    ++m.firmware_blocks_;
    const std::vector<uint8_t>& block = p[0].bytes;
    // A new upload replaces the previous one, including a complete image that was still waiting
    // for a reboot.
    if (!m.upload_open_) {
        m.upload_.emplace();
        m.upload_open_ = true;
        m.upload_cut_ = false;
        m.Log("firmware upload started");
    }
    ImageUpload& up = *m.upload_;
    const std::vector<uint32_t>& sequence = m.config_.takeSequence;
    // The sequence says how much to take from each block, and its last entry holds for all later
    // ones: {512, 256} takes 512 while Blocks() is 0 and 256 from then on. Without a sequence
    // takeBytes applies to every block.
    uint32_t wanted = sequence.empty() ? m.config_.takeBytes : sequence[std::min(up.Blocks(), sequence.size() - 1)];
    // The block may be shorter than the wanted amount: 512 wanted from a block of 300 takes 300.
    size_t take = std::min<size_t>(wanted, block.size());
    // Remembered so that completion or breakage is logged once, at the block that causes it.
    ImageUpload::State before = up.GetState();
    up.Append(std::span(block).first(take));
    if (before == ImageUpload::State::Receiving && up.GetState() == ImageUpload::State::Complete) {
        // Closed only on completion, so the next block starts a new upload. A broken upload stays
        // open until a session boundary or a reboot, so its remaining blocks are not mistaken for
        // the start of a new image.
        m.upload_open_ = false;
        std::string v = up.PackedVersion() ? "version " + FirmwareVersion::FromPacked(*up.PackedVersion()).Text()
                                           : std::string("no Version record");
        m.Log("firmware image complete: " + std::to_string(up.Bytes().size()) + " bytes, " +
              std::to_string(up.Records()) + " records, " + v + "; it takes effect at the next reboot");
    } else if (before == ImageUpload::State::Receiving && up.GetState() == ImageUpload::State::Broken) {
        m.Log("firmware image broken: " + up.Problem() + "; the rest of this upload is not kept");
    }
    // The first number tells the sender how many bytes were taken, which may be fewer than it
    // sent. The reply has the same form when the image is broken; that shows only in the log and
    // the status.
    out.reply = MessageWriter(kCodeFirmwareBlock).Int(int32_t(take)).Int(m.config_.waitHint).Take();
}

void MainframeModel::Completion(MainframeModel& m, std::span<const Param> p, Response& out) {
    m.completion_ = p[0].i;
    out.reply.reset();  // the driver sends it without waiting
}

// Only asks for the reboot through the action; the version change and the clearing of state are in
// Reboot().
void MainframeModel::RebootRequest(MainframeModel& m, std::span<const Param>, Response& out) {
    m.Log("reboot requested");
    out.action = DeviceAction::Reboot;
    out.reply.reset();
}

// --- outside requests ---

std::optional<std::vector<uint8_t>> MainframeModel::ControlRead(std::span<const uint8_t, 8> setup) {
    uint8_t request = setup[1];
    // The length is the last field of the USB setup packet, low byte first: 0x40, 0x01 means 320.
    size_t length = size_t(setup[6] | (setup[7] << 8));
    const std::string* text = nullptr;
    const char* what = "";
    // 0xC0 is a vendor request to the device that reads data from it. Any other type or request
    // number leaves text null and is answered with nullopt, for a stall.
    if (setup[0] == 0xC0 && request == kVendorRequestSerial) {
        text = &config_.serial;
        what = "serial number";
    } else if (setup[0] == 0xC0 && request == kVendorRequestModel) {
        text = &config_.model;
        what = "model";
    }
    if (!text) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "control read type 0x%02X request %u: not supported, stalled", setup[0], request);
        Log(buf);
        return std::nullopt;
    }
    std::vector<uint8_t> out(text->begin(), text->end());
    out.push_back(0);
    // The host never gets more than it asked for. A ten-character serial number read with length 8
    // yields its first eight characters and no closing zero, which is why the trace below does not
    // count on finding one.
    if (out.size() > length) out.resize(length);
    if (trace_ && *trace_)
        Log("<- vendor request " + std::to_string(request) + " (" + what + ", " + std::to_string(length) +
            " bytes) -> \"" + std::string(out.begin(), std::find(out.begin(), out.end(), 0)) + "\"");
    return out;
}

// Packs all entries into one byte array: the number of entries, then for each its length, first,
// second and rest. The length covers first, second and rest but not itself. One entry with 3 bytes
// in rest has length 11 and makes an array of 19 bytes.
Message MainframeModel::MakeNotification(const std::vector<NotificationEntry>& entries) {
    BulkArray a;
    a.type = 17;  // unsigned bytes
    // Writes the low byte first by shifting, so the result does not depend on the byte order of
    // the host.
    auto put = [&a](uint32_t v) {
        for (int i = 0; i < 4; ++i) a.data.push_back(uint8_t(v >> (8 * i)));
    };
    put(uint32_t(entries.size()));
    for (const NotificationEntry& e : entries) {
        put(uint32_t(8 + e.rest.size()));
        put(e.first);
        put(e.second);
        a.data.insert(a.data.end(), e.rest.begin(), e.rest.end());
    }
    // Must follow the last insertion, as it records the final size.
    a.dims = {uint32_t(a.data.size()), 0, 0};
    std::string shown = std::to_string(entries.size()) + " entries";
    MessageWriter w(kCodeNotification);
    w.Bulk(std::move(a), shown);
    Message msg = w.Take();
    msg.header.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestNotification, 0}}));
    return msg;
}

// Decides what becomes of the last upload: only a complete image with a Version record changes the
// version, and every other case logs why the old one stays. Settings, trigger values and the
// request and block counts survive the reboot.
void MainframeModel::Reboot() {
    std::string old = config_.version.Text();
    if (!upload_) {
        Log("reboot: no firmware image received; version stays " + old);
    } else if (upload_cut_ || upload_->GetState() == ImageUpload::State::Receiving) {
        Log("reboot: keeping version " + old + ": the last image was cut short after " +
            std::to_string(upload_->Bytes().size()) + " bytes (no End record)");
    } else if (upload_->GetState() == ImageUpload::State::Broken) {
        Log("reboot: keeping version " + old + ": the last image is broken: " + upload_->Problem());
    } else if (!upload_->PackedVersion()) {
        Log("reboot: keeping version " + old + ": the image has no Version record");
    } else {
        config_.version = FirmwareVersion::FromPacked(*upload_->PackedVersion());
        Log("reboot: image version " + config_.version.Text() + " takes effect (was " + old + ")");
    }
    // Forgotten in every case, so a second reboot without a new upload reports that no image was
    // received.
    upload_.reset();
    upload_open_ = false;
    upload_cut_ = false;
    logged_on_ = false;
    user_.clear();
    completion_ = 0;
    ++reboots_;
}

// Overwrites every field it handles, so the same status object can be filled repeatedly. The image
// bytes are handed out only when complete; for a partial or broken upload just the size and the
// state are given.
void MainframeModel::FillStatus(MainframeStatus& s) const {
    s.config = config_;
    s.loggedOn = logged_on_;
    s.user = user_;
    s.completion = completion_;
    s.firmwareBlocks = firmware_blocks_;
    s.reboots = reboots_;
    for (int i = 0; i < 4; ++i) s.trigger[i] = trigger_[i];
    s.requestsSeen = seen_;
    s.uploadBytes = upload_ ? upload_->Bytes().size() : 0;
    // Emptied first so that an image from an earlier call does not linger once it is no longer
    // pending.
    s.pendingImage.clear();
    if (!upload_) {
        s.uploadState = "none";
    } else if (upload_->GetState() == ImageUpload::State::Complete) {
        s.uploadState = "complete";
        s.pendingImage = upload_->Bytes();
    } else if (upload_->GetState() == ImageUpload::State::Broken) {
        s.uploadState = "broken: " + upload_->Problem();
    } else {
        s.uploadState = upload_cut_ ? "cut short" : "receiving";
    }
}

}  // namespace korax3300sim
