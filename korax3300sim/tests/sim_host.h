// A minimal host side of simbus for the simulator's tests: frames out, frames in, and the
// driver's way of sending a request and reading its reply (header on 0x01, reply header as a
// 512-byte read on 0x81, bulk data read from 0x82). Two transports: a real socket connection
// to <name>.sock, and a DeviceConnection driven in memory with a test clock.
#pragma once

#include "device_connection.h"
#include "mainframe_model.h"
#include "message_block.h"
#include "temp_folder.h"

#include <usb/simbus_wire.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korax3300sim::testing {

struct Frame {
    simbus::FrameKind kind;
    uint8_t pipe;
    std::vector<uint8_t> payload;
};

class Host {
public:
    virtual ~Host() = default;
    // Sends one frame.
    virtual void Write(simbus::FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) = 0;
    // The next frame from the device, or nullopt when none comes within timeoutMs (or the
    // connection ended; see Closed()).
    virtual std::optional<Frame> Read(int timeoutMs) = 0;
    virtual bool Closed() const = 0;

    void SendHeader(const HeaderBlock& h) { Write(simbus::FrameKind::BulkOut, 0x01, h.Bytes()); }
    void AskIn(uint8_t pipe, uint32_t wanted) {
        uint8_t p[4];
        simbus::PutU32(p, wanted);
        Write(simbus::FrameKind::BulkInRequest, pipe, p);
    }
    // A whole message as the driver reads it: 512 bytes on 0x81, then the bulk block on 0x82
    // (whole packets, then one 512-byte read for the rest).
    std::optional<Message> ReadMessage(int timeoutMs = kPatienceMs) {
        AskIn(0x81, 512);
        auto f = Read(timeoutMs);
        if (!f || f->kind != simbus::FrameKind::BulkInData || f->pipe != 0x81 || f->payload.size() != 512) {
            last_ = f;
            return std::nullopt;
        }
        Message m{HeaderBlock::FromBytes(f->payload), std::nullopt, {}};
        uint32_t count = m.header.BulkByteCount();
        if (count) {
            BulkArray a{m.header.BulkType(), m.header.BulkDims(), {}};
            uint32_t whole = count / 512 * 512;
            if (whole) {
                AskIn(0x82, whole);
                auto d = Read(timeoutMs);
                if (!d) return std::nullopt;
                a.data = d->payload;
            }
            if (count > whole) {
                AskIn(0x82, 512);
                auto d = Read(timeoutMs);
                if (!d) return std::nullopt;
                a.data.insert(a.data.end(), d->payload.begin(), d->payload.begin() + (count - whole));
            }
            m.bulk = std::move(a);
        }
        return m;
    }
    // A control read of a vendor request; nullopt when stalled.
    std::optional<std::vector<uint8_t>> VendorRead(uint8_t request, uint16_t length) {
        uint8_t setup[8] = {0xC0, request, 0, 0, 0, 0, uint8_t(length), uint8_t(length >> 8)};
        Write(simbus::FrameKind::ControlIn, 0, setup);
        auto f = Read(kPatienceMs);
        if (!f || f->kind != simbus::FrameKind::ControlData) return std::nullopt;
        return f->payload;
    }
    std::optional<Frame> last_;
};

// A request as the driver builds it: to the mainframe, reply to slot `slot`.
inline HeaderBlock Request(uint32_t code, uint32_t slot = 1) {
    HeaderBlock h(code);
    h.SetDestination(MakeRoute({{kDestMainframe, 0}}));
    if (slot) h.SetReplyRoute(MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, slot}}), 2);
    return h;
}

class SocketHost : public Host {
public:
    explicit SocketHost(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SocketHost() override {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    void Write(simbus::FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) override {
        auto f = simbus::EncodeFrame(kind, pipe, payload);
        size_t at = 0;
        while (fd_ >= 0 && at < f.size()) {
            ssize_t n = send(fd_, f.data() + at, f.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            at += size_t(n);
        }
    }
    std::optional<Frame> Read(int timeoutMs) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            if (buf_.size() >= simbus::kHeaderSize) {
                auto h = simbus::DecodeHeader(buf_.data());
                if (h && buf_.size() >= simbus::kHeaderSize + h->length) {
                    Frame f{h->kind, h->pipe,
                            std::vector<uint8_t>(buf_.begin() + simbus::kHeaderSize,
                                                 buf_.begin() + simbus::kHeaderSize + h->length)};
                    buf_.erase(buf_.begin(), buf_.begin() + simbus::kHeaderSize + h->length);
                    return f;
                }
            }
            if (closed_ || fd_ < 0) return std::nullopt;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            uint8_t tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    bool Closed() const override { return closed_; }
    // Waits for the device to end the connection; true when it did within timeoutMs.
    bool WaitClosed(int timeoutMs) {
        while (!closed_) {
            if (!Read(timeoutMs) && !closed_) return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> buf_;
};

// DeviceConnection in memory: what the host writes is received at once, at the test clock.
class MemoryHost : public Host {
public:
    MemoryHost(MainframeConfig config, std::vector<std::string>* log = nullptr, bool trace = false)
        : trace_(trace),
          model_(std::move(config),
                 [log](const std::string& line) {
                     if (log) log->push_back(line);
                 },
                 &trace_),
          conn_(model_) {
        conn_.Start();
    }
    void Write(simbus::FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) override {
        auto f = simbus::EncodeFrame(kind, pipe, payload);
        conn_.Receive(f, now);
        DeviceAction a = conn_.TakeAction();
        if (a != DeviceAction::None) actions.push_back(a);
    }
    std::optional<Frame> Read(int) override {
        auto& out = conn_.Output();
        if (out.size() < simbus::kHeaderSize) return std::nullopt;
        auto h = simbus::DecodeHeader(out.data());
        if (!h || out.size() < simbus::kHeaderSize + h->length) return std::nullopt;
        Frame f{h->kind, h->pipe,
                std::vector<uint8_t>(out.begin() + simbus::kHeaderSize, out.begin() + simbus::kHeaderSize + h->length)};
        out.erase(out.begin(), out.begin() + simbus::kHeaderSize + h->length);
        return f;
    }
    bool Closed() const override { return conn_.Failed(); }
    void Advance(std::chrono::milliseconds ms) {
        now += ms;
        conn_.Tick(now);
    }
    MainframeModel& Model() { return model_; }
    DeviceConnection& Conn() { return conn_; }

    std::chrono::steady_clock::time_point now{};
    std::vector<DeviceAction> actions;

private:
    bool trace_;
    MainframeModel model_;
    DeviceConnection conn_;
};

// Parameter helpers for building requests.
inline HeaderBlock LogOnRequest(std::string_view user, std::string_view ws, std::string_view pw, uint32_t slot = 1) {
    HeaderBlock h = Request(0x105C, slot);
    ParamWriter w(h);
    w.AddString(user);
    w.AddString(ws);
    w.AddString(pw);
    w.AddString("Korax3300");
    return h;
}

inline HeaderBlock FirmwareBlockRequest(std::span<const uint8_t> bytes, uint32_t slot = 1) {
    HeaderBlock h = Request(0x1075, slot);
    ParamWriter w(h);
    w.AddBytes(bytes);
    return h;
}

// An image record stream: one Load record, optionally a Version record, the End record.
inline std::vector<uint8_t> ImageStream(size_t loadBytes, std::optional<uint32_t> packedVersion) {
    std::vector<uint8_t> s;
    auto put = [&s](uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
    };
    put(1);
    put(0x1000);
    put(uint32_t(loadBytes));
    for (size_t i = 0; i < loadBytes; ++i) s.push_back(uint8_t(i * 7 + 1));
    if (packedVersion) {
        put(3);
        put(*packedVersion);
        put(0);
    }
    put(0);
    put(0x5555AAAA);
    put(0);
    return s;
}

// Sends an image as the driver does: 392-byte blocks at the offsets the device's replies give,
// the last block padded with zeros. Returns the number of blocks, or -1 when a reply is not
// the expected one.
inline int UploadImage(Host& host, std::span<const uint8_t> image, uint32_t slot = 1) {
    size_t c = 0;
    int blocks = 0;
    while (c + 392 < image.size()) {
        host.SendHeader(FirmwareBlockRequest(image.subspan(c, 392), slot));
        auto r = host.ReadMessage();
        if (!r || r->header.Code() != 0x1075) return -1;
        ParamReader pr(r->header);
        c += size_t(*pr.ReadInt());
        ++blocks;
    }
    if (c < image.size()) {
        std::vector<uint8_t> last(392, 0);
        std::memcpy(last.data(), image.data() + c, image.size() - c);
        host.SendHeader(FirmwareBlockRequest(last, slot));
        auto r = host.ReadMessage();
        if (!r || r->header.Code() != 0x1075) return -1;
        ++blocks;
    }
    return blocks;
}

}  // namespace korax3300sim::testing
