// The simbus backend: virtual USB devices as Unix stream sockets "<name>.sock" in one folder.
//
// The folder is watched with inotify; a socket that appears is probed on the callback thread
// (connect, check that the peer runs as this user, read its Descriptor frame, match it) and
// reported by the attach callback; a socket that disappears, or a connection that drops or
// breaks the protocol, is a detach. A transfer waiting for an answer reads the device's socket
// itself (rule 4), so the answer wakes no thread but the one that waits for it; the I/O thread
// reads a socket only while no transfer waits on its device.
//
// Rules kept per device (see simbus_wire.h for the frames):
//  1. At most one request is outstanding per IN pipe (and on the control pipe); the pipe's
//     `serial` mutex admits one transfer at a time, and a transfer cancelled while its request
//     is outstanding leaves the request outstanding: the next transfer on that pipe takes its
//     answer instead of asking again, so the device and the host never disagree on the count.
//  2. Every frame the device sends must answer the outstanding request of its pipe, with at
//     most the wanted length; anything else is a protocol error and drops the device.
//  3. A device is gone exactly once (Gone): waiters wake with kDeviceGone, the socket is shut
//     down (closed when the last transfer using it returns) and, if the caller took it, its
//     detach callback is queued behind its attach callback.
//  4. One thread at a time reads a device's socket (Device::reading). A transfer waiting for its
//     answer takes the socket when nobody has it and reads until its answer is there (or it is
//     cancelled, its deadline passes or the device goes); answers it meets for other pipes it
//     leaves with their pipes and wakes their transfers, and when it stops, a transfer still
//     waiting takes the socket over. While no transfer waits, the I/O thread watches the socket
//     (a one-shot epoll watch, armed only then, so that answers read by a transfer never wake
//     it) and reads what comes: a departure, or a frame nobody asked for.
#include "backends.h"
#include "callback_thread.h"

#include "usb/simbus_folder.h"
#include "usb/simbus_wire.h"

#include <os/thread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace usb::detail {
namespace {

using simbus::FrameKind;

// A socket file appears at bind(), a moment before the device listens on it.
constexpr auto kListenGrace = std::chrono::milliseconds(1000);
// A device sends its descriptor right after accepting; one that does not is not a device.
constexpr int kDescriptorWaitMs = 2000;
// A blocked write looks at cancellation and departure this often.
constexpr int kWritePollMs = 100;

// epoll events carry one of these keys or a device handle in the same 64-bit field. Handles start
// at 16, so they cannot collide with the two keys.
constexpr uint64_t kKeyWake = 0;
constexpr uint64_t kKeyInotify = 1;
constexpr DeviceHandle kFirstHandle = 16;

// The slot in which one pipe's request meets its answer. Request sets outstanding and wanted,
// Complete fills status and data and sets ready, and the transfer that collects the answer clears
// both flags. After a cancelled transfer the slot keeps its state for the next one.
struct PipeState {
    std::mutex serial;  // rule 1
    // Guarded by Device::mutex.
    bool outstanding = false;
    // The size asked for by the request that is outstanding, which may differ from the buffer of
    // the transfer that ends up taking the answer.
    uint32_t wanted = 0;
    bool ready = false;
    Status status = kSuccess;
    std::vector<uint8_t> data;
};

struct Device {
    DeviceHandle handle = kNoDevice;
    std::string name;  // the socket's file name
    int fd = -1;
    int wake = -1;  // eventfd: wakes the transfer reading the socket (a cancel)
    DeviceInfo info;
    bool taken = false;  // the attach callback accepted it

    std::mutex writeMutex;  // one frame at a time on the socket
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> gone{false};
    std::map<uint8_t, std::unique_ptr<PipeState>> inPipes;  // IN pipes and 0 (control)
    // Rule 4, guarded by mutex.
    bool reading = false;  // a thread has the socket
    int waiting = 0;       // transfers waiting for an answer
    bool watched = false;  // the I/O thread's watch is armed

    // The thread that has the socket only.
    std::vector<uint8_t> rx;
    size_t rxStart = 0;
    std::vector<uint8_t> chunk = std::vector<uint8_t>(64 * 1024);

    ~Device() {
        if (fd >= 0) close(fd);
        if (wake >= 0) close(wake);
    }
    bool HasOutPipe(uint8_t pipe) const {
        return !(pipe & 0x80) && std::find(info.pipes.begin(), info.pipes.end(), pipe) != info.pipes.end();
    }
    PipeState* In(uint8_t pipe) {
        auto it = inPipes.find(pipe);
        return it == inPipes.end() ? nullptr : it->second.get();
    }
};

// The name needs something before the suffix: "a.sock" passes, ".sock" alone does not.
bool EndsWithSock(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0;
}

std::string Errno(int err) { return std::strerror(err); }

class SimbusKit final : public Kit {
public:
    // Picks the folder and nothing more; no thread runs and no file is touched before Init.
    explicit SimbusKit(KitOptions options) : options_(std::move(options)), callbacks_thread_("UsbKitCallback") {
        if (options_.simbusFolder.empty()) options_.simbusFolder = DefaultSimbusFolder();
    }
    ~SimbusKit() override { Uninit(); }

    std::string_view Name() const override { return "simbus"; }

    // Builds all descriptors in locals and stores them in the members once nothing can fail any
    // more, so a failed Init leaves the kit as it was and can be tried again. initMutex_ keeps
    // Init and Uninit from overlapping.
    Status Init(std::span<const MatchEntry> match, Callbacks callbacks) override {
        std::lock_guard init(initMutex_);
        if (initialised_) return kAlreadyInitialised;
        Status st = CheckFolder();
        if (st != kSuccess) return st;

        int ep = epoll_create1(EPOLL_CLOEXEC);
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // Some of the three may have opened, so the valid ones are closed one by one.
        if (ep < 0 || wake < 0 || in < 0) {
            Log("simbus: cannot set up the folder watch: " + Errno(errno));
            for (int fd : {ep, wake, in})
                if (fd >= 0) close(fd);
            return kIoError;
        }
        if (inotify_add_watch(in, options_.simbusFolder.c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR) < 0) {
            Log("simbus: cannot watch " + options_.simbusFolder + ": " + Errno(errno));
            close(ep), close(wake), close(in);
            return errno == EACCES ? kAccessDenied : kIoError;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kKeyWake;
        epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
        ev.data.u64 = kKeyInotify;
        epoll_ctl(ep, EPOLL_CTL_ADD, in, &ev);

        {
            std::lock_guard lock(mutex_);
            match_.assign(match.begin(), match.end());
            callbacks_ = std::move(callbacks);
            epoll_ = ep;
            wake_ = wake;
            inotify_ = in;
            stopping_ = false;
        }
        // The callback thread starts first because the I/O thread posts to it. match_ and
        // callbacks_ are set before either runs, which lets the callback thread read them without
        // a lock.
        callbacks_thread_.Start();
        io_ = os::StartThread("UsbKitSimbus", [this] { IoLoop(); });
        initialised_ = true;
        // The watch is already active, so a socket created during the listing is not missed. It
        // may be seen twice, by the listing and by an event; Probe drops the second.
        Rescan(/*fresh=*/false);
        return kSuccess;
    }

    void WaitForCallbacks() override { callbacks_thread_.Drain(); }

    void Uninit() override {
        std::lock_guard init(initMutex_);
        if (!initialised_) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        if (io_.joinable()) io_.join();
        std::vector<std::shared_ptr<Device>> devices;
        {
            std::lock_guard lock(mutex_);
            for (auto& [h, d] : devices_) devices.push_back(d);
        }
        for (auto& d : devices) Gone(d, /*report=*/false);
        callbacks_thread_.Stop();
        std::lock_guard lock(mutex_);
        devices_.clear();
        byName_.clear();
        close(epoll_), close(wake_), close(inotify_);
        epoll_ = -1;
        wake_ = inotify_ = -1;
        callbacks_ = {};
        initialised_ = false;
    }

    // A null info is allowed and turns the call into a check of the handle.
    Status GetDeviceInfo(DeviceHandle handle, DeviceInfo* info) override {
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        if (info) *info = d->info;
        return kSuccess;
    }

    // Sends the data as one frame. Data above kMaxPayload is refused instead of split, and
    // transferred is either the full size or zero. Success means the socket took the frame, not
    // that the device has handled it.
    Status WriteBulk(DeviceHandle handle, uint8_t pipe, std::span<const uint8_t> data, size_t* transferred,
                     CancelToken* cancel) override {
        if (transferred) *transferred = 0;
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        if (!d->HasOutPipe(pipe) || data.size() > simbus::kMaxPayload) return kInvalidArgument;
        uint8_t header[simbus::kHeaderSize];
        simbus::EncodeHeader(header, FrameKind::BulkOut, pipe, uint32_t(data.size()));
        st = SendFrame(d, header, data, cancel);
        if (st == kSuccess && transferred) *transferred = data.size();
        return st;
    }

    Status ReadBulk(DeviceHandle handle, uint8_t pipe, std::span<uint8_t> buffer, size_t* transferred,
                    CancelToken* cancel) override {
        if (transferred) *transferred = 0;
        // This also keeps pipe 0, which has a slot of its own for control requests, from being
        // read as a bulk pipe.
        if (!(pipe & 0x80)) return kInvalidArgument;
        size_t total = 0;
        Status st = kSuccess;
        // One USB transfer may be longer than one frame; the device ends it early with a short
        // answer, exactly as a short packet ends a USB transfer.
        do {
            // For a buffer of kMaxPayload + 100 bytes the first request asks for kMaxPayload and
            // the second for 100; if the first answer is shorter, there is no second. An empty
            // buffer still sends one request, for 0 bytes, because the loop tests at its end.
            size_t want = std::min<size_t>(buffer.size() - total, simbus::kMaxPayload);
            size_t got = 0;
            uint8_t request[4];
            simbus::PutU32(request, uint32_t(want));
            st = Request(handle, pipe, FrameKind::BulkInRequest, request, buffer.subspan(total, want), &got, cancel);
            total += got;
            if (st != kSuccess || got < want) break;
        } while (total < buffer.size());
        // Set on failure too: bytes from earlier frames are already in the buffer when a later
        // request fails or is cancelled.
        if (transferred) *transferred = total;
        return st;
    }

    // Has no cancel token, so it waits until the device answers or is gone. The buffer size is the
    // limit that Complete enforces, so the length in the setup packet should not exceed it.
    Status ControlIn(DeviceHandle handle, const uint8_t setup[8], std::span<uint8_t> buffer,
                     size_t* transferred) override {
        if (transferred) *transferred = 0;
        return Request(handle, 0, FrameKind::ControlIn, std::span<const uint8_t>(setup, 8), buffer, transferred,
                       nullptr);
    }

    // One-way: the device sends no answer to this frame, so success means that it was written.
    // Requests outstanding on the pipe are not touched.
    Status ResetPipe(DeviceHandle handle, uint8_t pipe) override {
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        uint8_t header[simbus::kHeaderSize];
        simbus::EncodeHeader(header, FrameKind::ResetPipe, pipe, 0);
        return SendFrame(d, header, {}, nullptr);
    }

private:
    void Log(const std::string& line) {
        if (options_.log) options_.log(line);
    }

    // The bus folder rule shared with the device side (simbus_folder.h).
    Status CheckFolder() {
        const simbus::FolderCheck check = simbus::PrepareBusFolder(options_.simbusFolder);
        if (check.error == 0) return kSuccess;
        Log("simbus: refused the bus folder: " + check.why);
        // EINVAL becomes an argument error, missing rights become kAccessDenied, and the rest
        // counts as an I/O error.
        if (check.error == EINVAL) return kInvalidArgument;
        return check.error == EACCES || check.error == EPERM ? kAccessDenied : kIoError;
    }

    Status Find(DeviceHandle handle, std::shared_ptr<Device>* out) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(handle);
        if (it != devices_.end()) {
            *out = it->second;
            return kSuccess;
        }
        // Tells a departed device from a number that was never handed out. With nextHandle_ at 18
        // and device 16 gone, 16 gives kDeviceGone, while 18 and 3 give kInvalidHandle.
        return handle >= kFirstHandle && handle < nextHandle_ ? kDeviceGone : kInvalidHandle;
    }

    // Writes one whole frame; a frame cut in the middle breaks the stream, so the device is
    // dropped when that happens.
    Status SendFrame(const std::shared_ptr<Device>& d, const uint8_t* header, std::span<const uint8_t> payload,
                     CancelToken* cancel) {
        std::lock_guard lock(d->writeMutex);
        // Header and payload in one call, so that the device sees the frame whole at once.
        iovec parts[2] = {{const_cast<uint8_t*>(header), simbus::kHeaderSize},
                          {const_cast<uint8_t*>(payload.data()), payload.size()}};
        const size_t total = simbus::kHeaderSize + payload.size();
        size_t sent = 0;
        while (sent < total) {
            if (d->gone.load()) return kDeviceGone;
            if (cancel && cancel->Ended()) {
                if (sent == 0) return kCancelled;
                Log("simbus: " + d->name + ": a write was cancelled inside a frame; device dropped");
                Gone(d, true);
                return kCancelled;
            }
            // What is left of the two parts.
            iovec left[2];
            int count = 0;
            for (size_t i = 0, start = 0; i < 2; start += parts[i].iov_len, ++i) {
                if (sent >= start + parts[i].iov_len) continue;
                size_t skip = sent > start ? sent - start : 0;
                left[count++] = {static_cast<uint8_t*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
            }
            msghdr msg{};
            msg.msg_iov = left;
            msg.msg_iovlen = size_t(count);
            ssize_t n = sendmsg(d->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{d->fd, POLLOUT, 0};
                poll(&p, 1, kWritePollMs);
                continue;
            }
            if (!d->gone.load()) Gone(d, true);
            return kDeviceGone;
        }
        return kSuccess;
    }

    // One request on an IN pipe or the control pipe and its answer (rules 1 and 4).
    Status Request(DeviceHandle handle, uint8_t pipe, FrameKind kind, std::span<const uint8_t> request,
                   std::span<uint8_t> out, size_t* transferred, CancelToken* cancel) {
        if (transferred) *transferred = 0;
        std::shared_ptr<Device> d;
        Status st = Find(handle, &d);
        if (st != kSuccess) return st;
        PipeState* ps = d->In(pipe);
        if (!ps) return kInvalidArgument;
        std::lock_guard serial(ps->serial);

        bool ask = false, mine = false;
        {
            std::lock_guard lock(d->mutex);
            if (d->gone) return kDeviceGone;
            if (!ps->outstanding) {
                ps->outstanding = true;
                ps->ready = false;
                ps->wanted = uint32_t(kind == FrameKind::ControlIn ? out.size() : simbus::GetU32(request.data()));
                ask = true;
            }
            // The socket is taken before the request goes out, so that no answer to it finds the
            // I/O thread watching.
            ++d->waiting;
            if (!d->reading) {
                d->reading = true;
                Unwatch(*d);
                mine = true;
            }
        }
        // d->mutex held: gives the socket to a transfer still waiting, and leaves.
        auto release = [&] {
            d->reading = false;
            mine = false;
            if (d->waiting > 1) d->cv.notify_all();
        };
        auto leave = [&] {
            if (mine) release();
            if (--d->waiting == 0 && !d->reading) Watch(*d);
        };
        if (ask) {
            uint8_t header[simbus::kHeaderSize];
            simbus::EncodeHeader(header, kind, pipe, uint32_t(request.size()));
            st = SendFrame(d, header, request, nullptr);
        }
        bool cancelled = false;
        if (st == kSuccess && cancel && !cancel->Register([&] {
                {
                    std::lock_guard lock(d->mutex);
                    cancelled = true;
                    d->cv.notify_all();
                }
                WakeReader(*d);
            })) {
            st = kCancelled;  // the request stays outstanding for the next transfer
        }
        if (st != kSuccess) {
            std::lock_guard lock(d->mutex);
            leave();
            return st;
        }
        const auto deadline = cancel ? cancel->Deadline() : CancelToken::Clock::time_point::max();
        const bool bounded = deadline != CancelToken::Clock::time_point::max();
        // Under d->mutex: whether this transfer is over.
        auto over = [&] {
            return ps->ready || d->gone || cancelled || (bounded && CancelToken::Clock::now() >= deadline);
        };
        std::unique_lock lock(d->mutex);
        while (!over()) {
            if (!mine && !d->reading) {
                d->reading = true;
                Unwatch(*d);
                mine = true;
            }
            if (mine) {
                lock.unlock();
                ReadSocket(d, over, bounded ? deadline : std::optional<CancelToken::Clock::time_point>());
                lock.lock();
                release();
            } else if (bounded) {
                d->cv.wait_until(lock, deadline);
            } else {
                d->cv.wait(lock);
            }
        }
        if (ps->ready) {
            size_t n = std::min(ps->data.size(), out.size());
            if (n) std::memcpy(out.data(), ps->data.data(), n);
            if (transferred) *transferred = n;
            st = ps->data.size() > out.size() ? kOverflow : ps->status;
            ps->outstanding = false;
            ps->ready = false;
            ps->data.clear();
        } else {
            st = d->gone ? kDeviceGone : kCancelled;
        }
        leave();
        lock.unlock();
        if (cancel) cancel->Unregister();
        return st;
    }

    // Rule 4: the socket is read here until `over` holds (checked under d->mutex), the deadline
    // passes or the device goes; the caller has the socket.
    template <class Over>
    void ReadSocket(const std::shared_ptr<Device>& d, Over& over,
                    std::optional<CancelToken::Clock::time_point> deadline) {
        for (;;) {
            {
                std::lock_guard lock(d->mutex);
                if (over()) return;
            }
            int timeout = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - CancelToken::Clock::now());
                if (left.count() <= 0) return;
                timeout = int(std::min<int64_t>(left.count(), INT32_MAX));
            }
            pollfd p[2] = {{d->fd, POLLIN, 0}, {d->wake, POLLIN, 0}};
            int n = poll(p, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                Log("simbus: poll: " + Errno(errno));
                Gone(d, true);
                return;
            }
            if (p[1].revents) {
                uint64_t v;
                (void)!read(d->wake, &v, sizeof v);
            }
            if (p[0].revents && !ReadDevice(d, /*once=*/true)) return;
        }
    }

    void WakeReader(Device& d) {
        uint64_t one = 1;
        (void)!write(d.wake, &one, sizeof one);
    }

    // The I/O thread's one-shot watch of a device's socket, armed while no transfer waits on it
    // (rule 4). d.mutex held.
    void Watch(Device& d) {
        if (d.gone || d.watched) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = d.handle;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, d.fd, &ev) == 0) d.watched = true;
    }
    void Unwatch(Device& d) {
        if (!d.watched) return;
        epoll_event ev{};
        ev.events = EPOLLONESHOT;  // no events: nothing wakes the I/O thread
        ev.data.u64 = d.handle;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, d.fd, &ev);
        d.watched = false;
    }

    // The I/O thread's watch fired: the socket has something and no transfer waited (rule 4).
    void Watched(const std::shared_ptr<Device>& d) {
        {
            std::lock_guard lock(d->mutex);
            d->watched = false;  // a one-shot watch is spent
            if (d->gone || d->reading || d->waiting) return;  // a transfer has it, or takes it now
            d->reading = true;
        }
        bool alive = ReadDevice(d);
        std::lock_guard lock(d->mutex);
        d->reading = false;
        if (!alive) return;
        if (d->waiting)
            d->cv.notify_all();  // a transfer came meanwhile: it takes the socket
        else
            Watch(*d);
    }

    void Gone(const std::shared_ptr<Device>& d, bool report) {
        {
            std::lock_guard lock(d->mutex);
            if (d->gone.exchange(true)) return;
            d->cv.notify_all();
        }
        shutdown(d->fd, SHUT_RDWR);  // ends the poll of a transfer that reads the socket
        bool taken;
        {
            std::lock_guard lock(mutex_);
            if (epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, d->fd, nullptr);
            auto it = byName_.find(d->name);
            if (it != byName_.end() && it->second == d->handle) byName_.erase(it);
            devices_.erase(d->handle);
            taken = d->taken;
        }
        if (report && taken) {
            DeviceHandle h = d->handle;
            callbacks_thread_.Post([this, h] {
                if (callbacks_.detach) callbacks_.detach(h);
            });
        }
    }

    // fresh says whether the sockets may have just appeared and deserve the listen grace. A folder
    // that cannot be opened yields no probes.
    void Rescan(bool fresh) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(options_.simbusFolder.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (EndsWithSock(name)) names.push_back(name);
            }
            closedir(dir);
        }
        // readdir has no fixed order; sorting makes devices found together attach in order of
        // name.
        std::sort(names.begin(), names.end());
        for (auto& n : names) PostProbe(n, fresh);
    }

    void PostProbe(const std::string& name, bool fresh) {
        callbacks_thread_.Post([this, name, fresh] { Probe(name, fresh); });
    }

    // Connects to a socket that appeared and, when it is a matching device, attaches it.
    void Probe(const std::string& name, bool fresh) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || byName_.count(name)) return;
        }
        std::string path = options_.simbusFolder + "/" + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            Log("simbus: socket path too long, ignored: " + path);
            return;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

        int fd = -1;
        auto deadline = std::chrono::steady_clock::now() + kListenGrace;
        for (;;) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                Log("simbus: socket: " + Errno(errno));
                return;
            }
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            int err = errno;
            close(fd);
            fd = -1;
            bool retry = fresh && (err == ECONNREFUSED || err == ENOENT || err == EAGAIN) &&
                         std::chrono::steady_clock::now() < deadline;
            if (!retry) {
                // A stale socket left behind by a device that ended is no device.
                if (err != ECONNREFUSED && err != ENOENT) Log("simbus: cannot connect to " + path + ": " + Errno(err));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }

        uid_t peer = 0;
        if (!simbus::PeerAllowed(fd, &peer)) {
            Log("simbus: " + name + " is served by another user (uid " + std::to_string(peer) + "); ignored");
            close(fd);
            return;
        }

        std::optional<simbus::Descriptor> desc = ReadDescriptor(fd, name);
        if (!desc) {
            close(fd);
            return;
        }
        if (!Matches(*desc)) {
            close(fd);
            return;
        }

        auto d = std::make_shared<Device>();
        d->name = name;
        d->fd = fd;
        d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (d->wake < 0) {
            Log("simbus: cannot make an eventfd for " + name + ": " + Errno(errno));
            return;  // d closes fd
        }
        d->info.vendor = desc->vendor;
        d->info.product = desc->product;
        d->info.bcdUSB = desc->bcdUSB;
        d->info.interfaceNumber = desc->interfaceNumber;
        d->info.alternateSetting = desc->alternateSetting;
        d->info.pipes = desc->pipes;
        d->inPipes[0] = std::make_unique<PipeState>();
        for (uint8_t p : d->info.pipes)
            if (p & 0x80) d->inPipes[p] = std::make_unique<PipeState>();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            d->handle = nextHandle_++;
            devices_[d->handle] = d;
            byName_[name] = d->handle;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = d->handle;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            d->watched = true;  // no transfer can know the handle yet
        }
        bool take = callbacks_.attach ? callbacks_.attach(d->handle, d->info) : false;
        std::lock_guard lock(mutex_);
        d->taken = take && !d->gone;
        // A departure noticed during the attach callback was not reported (not yet taken).
        if (take && d->gone && callbacks_.detach) {
            DeviceHandle h = d->handle;
            callbacks_thread_.Post([this, h] {
                if (callbacks_.detach) callbacks_.detach(h);
            });
        }
    }

    // Reads exactly one frame and no byte more, so whatever follows it stays in the socket for
    // ReadDevice.
    std::optional<simbus::Descriptor> ReadDescriptor(int fd, const std::string& name) {
        // One deadline covers header and payload together, so a device that sends byte by byte
        // cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDescriptorWaitMs);
        auto readExact = [&](uint8_t* p, size_t n) -> bool {
            size_t off = 0;
            while (off < n) {
                int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())
                                   .count());
                if (left <= 0) return false;
                pollfd pf{fd, POLLIN, 0};
                // A timeout or an interrupted poll goes back to the top, where the remaining time
                // decides whether to give up.
                if (poll(&pf, 1, left) <= 0) continue;
                ssize_t r = recv(fd, p + off, n - off, MSG_DONTWAIT);
                if (r == 0) return false;
                if (r < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return false;
                }
                off += size_t(r);
            }
            return true;
        };
        uint8_t h[simbus::kHeaderSize];
        if (!readExact(h, sizeof h)) {
            Log("simbus: " + name + " sent no descriptor within " + std::to_string(kDescriptorWaitMs) +
                " ms (is another host connected to it?); ignored");
            return std::nullopt;
        }
        auto fh = simbus::DecodeHeader(h);
        // The length is limited here, before the buffer for it is allocated.
        if (!fh || fh->kind != FrameKind::Descriptor || fh->length > 9 + 255) {
            Log("simbus: " + name + " did not start with a descriptor frame; ignored");
            return std::nullopt;
        }
        std::vector<uint8_t> payload(fh->length);
        if (!readExact(payload.data(), payload.size())) {
            Log("simbus: " + name + ": descriptor frame cut short; ignored");
            return std::nullopt;
        }
        auto desc = simbus::DecodeDescriptor(payload);
        if (!desc) Log("simbus: " + name + ": malformed descriptor; ignored");
        return desc;
    }

    // Zero in an entry matches any value: vendor 0x1234 with product 0 accepts each product of
    // that vendor, and an entry of two zeros accepts every device. An empty list accepts none.
    bool Matches(const simbus::Descriptor& d) const {
        for (const MatchEntry& m : match_)
            if ((m.vendor == 0 || m.vendor == d.vendor) && (m.product == 0 || m.product == d.product)) return true;
        return false;
    }

    void IoLoop() {
        epoll_event events[32];
        for (;;) {
            int n = epoll_wait(epoll_, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                Log("simbus: epoll_wait: " + Errno(errno));
                return;
            }
            for (int i = 0; i < n; ++i) {
                uint64_t key = events[i].data.u64;
                if (key == kKeyWake) return;
                if (key == kKeyInotify) {
                    ReadInotify();
                    continue;
                }
                std::shared_ptr<Device> d;
                {
                    std::lock_guard lock(mutex_);
                    auto it = devices_.find(key);
                    if (it == devices_.end()) continue;
                    d = it->second;
                }
                Watched(d);
            }
        }
    }

    void ReadInotify() {
        // Aligned because the bytes are read as inotify_event structures.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t len = read(inotify_, buf, sizeof buf);
            if (len <= 0) return;
            for (char* p = buf; p < buf + len;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Events vary in size: the fixed part is followed by len bytes of name, including
                // padding. Stepping on before the checks lets each continue below move to the next
                // event.
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) {
                    // The kernel dropped events, so new sockets may have gone unnoticed. The
                    // folder is listed again, and Probe skips names that are already attached.
                    Rescan(false);
                    continue;
                }
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    Log("simbus: the bus folder " + options_.simbusFolder + " was removed; devices detached");
                    std::vector<std::shared_ptr<Device>> all;
                    {
                        std::lock_guard lock(mutex_);
                        // Copied for the same reason as in Uninit: Gone locks mutex_ and changes
                        // the map.
                        for (auto& [h, d] : devices_) all.push_back(d);
                    }
                    for (auto& d : all) Gone(d, true);
                    continue;
                }
                // Events without a name concern the folder itself, not a socket in it.
                if (!e->len) continue;
                std::string name = e->name;
                if (!EndsWithSock(name)) continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                    // Marked fresh, because the device may still be between bind and listen.
                    PostProbe(name, true);
                } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    std::shared_ptr<Device> d;
                    {
                        std::lock_guard lock(mutex_);
                        auto it = byName_.find(name);
                        // Both maps are changed together under mutex_, so a name found here has
                        // its device in devices_.
                        if (it != byName_.end()) d = devices_[it->second];
                    }
                    if (d) Gone(d, true);
                }
            }
        }
    }

    // Reads what the socket has (one read when `once`: a transfer looks for its answer after
    // each) and hands every whole frame to its pipe; false when the device is gone (its
    // connection dropped, or it broke the protocol). The caller has the socket.
    bool ReadDevice(const std::shared_ptr<Device>& d, bool once = false) {
        for (;;) {
            ssize_t r = recv(d->fd, d->chunk.data(), d->chunk.size(), MSG_DONTWAIT);
            if (r == 0) {
                Gone(d, true);
                return false;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return !d->gone;
                Gone(d, true);
                return false;
            }
            d->rx.insert(d->rx.end(), d->chunk.begin(), d->chunk.begin() + r);
            if (!ParseFrames(d)) {
                Gone(d, true);
                return false;
            }
            if (once) return true;
        }
    }

    // Hands every complete frame in the receive buffer to its pipe; false on a protocol error.
    bool ParseFrames(const std::shared_ptr<Device>& d) {
        for (;;) {
            // rxStart marks the end of the frames already handled. Moving it is cheaper than
            // erasing from the front of the vector after each frame.
            size_t avail = d->rx.size() - d->rxStart;
            if (avail < simbus::kHeaderSize) break;
            const uint8_t* h = d->rx.data() + d->rxStart;
            auto fh = simbus::DecodeHeader(h);
            if (!fh) {
                Log("simbus: " + d->name + " sent a malformed frame header; device dropped");
                return false;
            }
            if (avail < simbus::kHeaderSize + fh->length) break;
            // A view into rx. Complete copies what it keeps, so the view need not outlive the
            // compaction below.
            std::span<const uint8_t> payload(h + simbus::kHeaderSize, fh->length);
            if (!Complete(d, *fh, payload)) return false;
            d->rxStart += simbus::kHeaderSize + fh->length;
        }
        // With everything handled the buffer is simply reset. Otherwise the handled part is cut
        // away once it exceeds 64 KiB, which bounds the dead space without moving bytes for each
        // frame.
        if (d->rxStart == d->rx.size()) {
            d->rx.clear();
            d->rxStart = 0;
        } else if (d->rxStart > 64 * 1024) {
            d->rx.erase(d->rx.begin(), d->rx.begin() + ptrdiff_t(d->rxStart));
            d->rxStart = 0;
        }
        return true;
    }

    bool Complete(const std::shared_ptr<Device>& d, const simbus::FrameHeader& fh, std::span<const uint8_t> payload) {
        bool answer = fh.kind == FrameKind::BulkInData || fh.kind == FrameKind::ControlData ||
                      fh.kind == FrameKind::TransferError;
        uint8_t pipe = fh.kind == FrameKind::ControlData ? 0 : fh.pipe;
        std::lock_guard lock(d->mutex);
        PipeState* ps = answer ? d->In(pipe) : nullptr;
        const char* fault = nullptr;
        if (!answer) fault = "a frame of a kind only the host sends";
        else if (!ps) fault = "an answer on a pipe it does not have";
        else if (!ps->outstanding || ps->ready) fault = "an answer nobody asked for";
        else if (fh.kind == FrameKind::TransferError && payload.size() != 4) fault = "a malformed transfer error";
        else if (fh.kind != FrameKind::TransferError && payload.size() > ps->wanted) fault = "more data than was asked for";
        else if ((fh.kind == FrameKind::BulkInData && pipe == 0) || (fh.kind == FrameKind::ControlData && fh.pipe != 0))
            fault = "an answer of the wrong kind";
        if (fault) {
            char line[200];
            std::snprintf(line, sizeof line, "simbus: %s sent %s (kind %u, pipe 0x%02x, %u bytes); device dropped",
                          d->name.c_str(), fault, unsigned(fh.kind), fh.pipe, fh.length);
            Log(line);
            return false;
        }
        if (fh.kind == FrameKind::TransferError) {
            ps->status = simbus::GetU32(payload.data()) == simbus::kTransferStatusStall ? kStall : kTransferError;
            ps->data.clear();
        } else {
            ps->status = kSuccess;
            ps->data.assign(payload.begin(), payload.end());
        }
        ps->ready = true;
        d->cv.notify_all();
        return true;
    }

    KitOptions options_;
    std::mutex initMutex_;  // Init and Uninit
    bool initialised_ = false;

    // Not held together with a Device::mutex anywhere in this class; keep it that way, or fix one
    // order for both.
    std::mutex mutex_;  // the maps, the callbacks, stopping_
    std::vector<MatchEntry> match_;
    Callbacks callbacks_;
    bool stopping_ = false;
    std::map<DeviceHandle, std::shared_ptr<Device>> devices_;
    std::map<std::string, DeviceHandle> byName_;
    // Not reset by Uninit, so handles from before a new Init are reported as gone and are not
    // given to other devices.
    DeviceHandle nextHandle_ = kFirstHandle;

    std::atomic<int> epoll_{-1};  // read by transfers (Watch) as well
    int wake_ = -1, inotify_ = -1;
    CallbackThread callbacks_thread_;
    std::thread io_;
};

}  // namespace

std::unique_ptr<Kit> CreateSimbusKit(KitOptions options) { return std::make_unique<SimbusKit>(std::move(options)); }

}  // namespace usb::detail
