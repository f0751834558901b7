// The device side of one simbus device (see simbus_device.h).
#include "usb/simbus_device.h"
#include "usb/simbus_folder.h"

#include <os/thread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simbus {

// Plays one device on a Unix socket and serves one host connection at a time from a single device
// thread. Run polls for wake-ups, new connections and host data; ReadHost cuts the data into
// frames, Handle passes them to the handlers or notes a read request, and Service answers the
// noted requests from what has been queued. Other threads only change the queues and flags under
// the mutex and then wake the loop, while the socket, the receive buffer and the request table
// belong to the device thread. Handlers are called without the mutex, so they may queue data
// themselves.
struct DeviceEndpoint::State {
    std::string path;
    Descriptor descriptor;
    Handlers handlers;
    int listenFd = -1;
    int hostFd = -1;  // device thread only (and Unplug after the thread ended)
    // An eventfd polled beside the sockets; writing to it gets the device thread out of poll.
    int wake = -1;

    mutable std::mutex mutex;
    // One entry per transfer, in the order queued; the boundaries between entries are kept when
    // they are sent.
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> queues;
    std::map<uint8_t, std::deque<uint32_t>> failures;
    std::map<uint8_t, bool> reading;  // a copy of which pipes have a request outstanding
    bool stop = false;
    bool dropHost = false;
    bool unplugged = false;
    std::atomic<bool> hostConnected{false};

    // Device thread only.
    std::map<uint8_t, uint32_t> wanted;  // outstanding requests per IN pipe
    // Received bytes that do not yet make up a whole frame stay here until the next read.
    std::vector<uint8_t> rx;
    std::thread thread;
    std::atomic<std::thread::id> self{};  // the device thread's, set when it starts

    void Wake() {
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
    // After a change the device thread serves: from a handler, the thread serves it anyway
    // once the handler returns.
    void Changed() {
        if (std::this_thread::get_id() != self.load()) Wake();
    }

    // A stream socket may take only part of a frame, so the rest is sent in a loop. MSG_NOSIGNAL
    // turns a vanished host into a false result instead of a SIGPIPE that would end the process.
    bool Send(FrameKind kind, uint8_t pipe, std::span<const uint8_t> payload) {
        if (hostFd < 0) return false;
        auto frame = EncodeFrame(kind, pipe, payload);
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t n = send(hostFd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // Forgets all that belongs to the connection, so that the next host starts with no requests
    // and no half frame. Queued transfers and failures stay and go to whichever host asks next.
    // Without a host it does nothing, so the host handler hears of each loss once.
    void CloseHost() {
        if (hostFd < 0) return;
        close(hostFd);
        hostFd = -1;
        wanted.clear();
        {
            std::lock_guard lock(mutex);
            reading.clear();
        }
        rx.clear();
        hostConnected = false;
        if (handlers.host) handlers.host(false);
    }

    // Answers every outstanding request that has something to send.
    void Service() {
        for (auto it = wanted.begin(); it != wanted.end();) {
            uint8_t pipe = it->first;
            uint32_t want = it->second;
            std::vector<uint8_t> chunk;
            bool fail = false;
            uint32_t status = 0;
            {
                std::lock_guard lock(mutex);
                auto& f = failures[pipe];
                auto& q = queues[pipe];
                // Cleared under the same lock that takes the data or failure, so no other thread
                // can see the transfer gone from the queue while the pipe still counts as being
                // read.
                if (!f.empty() || !q.empty()) reading[pipe] = false;
                // A queued failure goes ahead of any data on the same pipe, and the data waits for
                // a later request.
                if (!f.empty()) {
                    fail = true;
                    status = f.front();
                    f.pop_front();
                } else if (!q.empty()) {
                    auto& head = q.front();
                    // One request gets data from one transfer at most. With 700 bytes at the head
                    // and 512 wanted, 512 are sent and 188 stay at the front for the next request;
                    // with 10 bytes at the head and 512 wanted, 10 are sent even if more transfers
                    // follow. An empty transfer is sent as an empty frame.
                    size_t n = std::min<size_t>(want, head.size());
                    chunk.assign(head.begin(), head.begin() + ptrdiff_t(n));
                    head.erase(head.begin(), head.begin() + ptrdiff_t(n));
                    if (head.empty()) q.pop_front();
                } else {
                    ++it;
                    continue;
                }
            }
            it = wanted.erase(it);
            if (fail) {
                uint8_t p[4];
                PutU32(p, status);
                Send(FrameKind::TransferError, pipe, p);
            } else {
                Send(FrameKind::BulkInData, pipe, chunk);
            }
        }
    }

    // False when the host broke the protocol.
    bool Handle(const FrameHeader& h, std::vector<uint8_t> payload) {
        switch (h.kind) {
            case FrameKind::BulkOut:
                if (handlers.bulkOut) handlers.bulkOut(h.pipe, std::move(payload));
                return true;
            case FrameKind::BulkInRequest:
                // The payload is the number of bytes wanted. A pipe holds a single outstanding
                // request, so a second one before the answer is a protocol error and ends the
                // connection.
                if (payload.size() != 4 || wanted.count(h.pipe)) return false;
                wanted[h.pipe] = GetU32(payload.data());
                {
                    std::lock_guard lock(mutex);
                    reading[h.pipe] = true;
                }
                return true;
            case FrameKind::ControlIn: {
                if (payload.size() != 8) return false;
                std::optional<std::vector<uint8_t>> answer;
                if (handlers.controlIn) answer = handlers.controlIn(payload.data());
                // The last two bytes of the setup packet are the most the host will take, so a
                // longer answer is cut to that. An empty answer is still an answer and is sent as
                // data, not as a stall.
                uint16_t length = GetU16(payload.data() + 6);
                if (answer) {
                    if (answer->size() > length) answer->resize(length);
                    Send(FrameKind::ControlData, 0, *answer);
                } else {
                    uint8_t p[4];
                    PutU32(p, kTransferStatusStall);  // a request the device does not know stalls
                    Send(FrameKind::TransferError, 0, p);
                }
                return true;
            }
            case FrameKind::ResetPipe:
                if (handlers.resetPipe) handlers.resetPipe(h.pipe);
                return true;
            default:
                return false;
        }
    }

    void ReadHost() {
        uint8_t buf[64 * 1024];
        for (;;) {
            // Reads without blocking until the socket is empty, so a wake-up with nothing to read
            // does no harm.
            ssize_t n = recv(hostFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return CloseHost();
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return CloseHost();
            }
            rx.insert(rx.end(), buf, buf + n);
        }
        size_t off = 0;
        while (rx.size() - off >= kHeaderSize) {
            auto h = DecodeHeader(rx.data() + off);
            if (!h) return CloseHost();
            // The frame is not complete: if its header announces 100 bytes and 60 have come,
            // header and bytes stay in rx until the rest arrives.
            if (rx.size() - off < kHeaderSize + h->length) break;
            std::vector<uint8_t> payload(rx.begin() + ptrdiff_t(off + kHeaderSize),
                                         rx.begin() + ptrdiff_t(off + kHeaderSize + h->length));
            off += kHeaderSize + h->length;
            if (!Handle(*h, std::move(payload))) return CloseHost();
            // A handler may have unplugged the device, and CloseHost has then emptied rx, so the
            // offset no longer fits it.
            if (hostFd < 0) return;
        }
        rx.erase(rx.begin(), rx.begin() + ptrdiff_t(off));
    }

    void Run() {
        self = std::this_thread::get_id();
        for (;;) {
            pollfd fds[3] = {{wake, POLLIN, 0}, {listenFd, POLLIN, 0}, {hostFd, POLLIN, 0}};
            // Without a host the third entry is left out of the poll.
            int n = poll(fds, hostFd >= 0 ? 3 : 2, -1);
            if (n < 0 && errno != EINTR) break;
            if (fds[0].revents) {
                uint64_t v;
                (void)!read(wake, &v, sizeof v);
                bool drop;
                {
                    std::lock_guard lock(mutex);
                    if (stop) break;
                    drop = dropHost;
                    dropHost = false;
                }
                if (drop) CloseHost();
            }
            if (fds[1].revents & POLLIN) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (hostFd >= 0 || !PeerAllowed(fd, nullptr)) {
                        close(fd);  // one host at a time, and only one of the bus's user
                    } else {
                        hostFd = fd;
                        hostConnected = true;
                        // The descriptor is the first frame a host receives, sent before any
                        // handler can queue an answer to it.
                        Send(FrameKind::Descriptor, 0, EncodeDescriptor(descriptor));
                        if (handlers.host) handlers.host(true);
                    }
                }
            }
            if (hostFd >= 0 && n > 0 && fds[2].revents) ReadHost();
            // Runs on every turn with a host, because a new request, newly queued data or a
            // handler's own QueueIn may each have made an answer possible.
            if (hostFd >= 0) Service();
        }
        CloseHost();
    }
};

std::unique_ptr<DeviceEndpoint> DeviceEndpoint::Create(const std::string& folder, const std::string& name,
                                                       Descriptor descriptor, Handlers handlers, std::string* error) {
    if (FolderCheck check = PrepareBusFolder(folder); check.error != 0) {
        if (error) *error = "refused the bus folder: " + check.why;
        return nullptr;
    }
    auto s = std::make_unique<State>();
    s->path = folder + "/" + name + ".sock";
    s->descriptor = std::move(descriptor);
    s->handlers = std::move(handlers);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating zero needs the last byte.
    if (s->path.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + s->path;
        return nullptr;
    }
    std::memcpy(addr.sun_path, s->path.c_str(), s->path.size() + 1);
    // Bind under a temporary name and rename it into place, so that the host never sees a
    // socket that does not listen yet.
    std::string temp = folder + "/." + name + ".tmp";
    sockaddr_un tempAddr{};
    tempAddr.sun_family = AF_UNIX;
    if (temp.size() >= sizeof tempAddr.sun_path) {
        if (error) *error = "socket path too long: " + temp;
        return nullptr;
    }
    std::memcpy(tempAddr.sun_path, temp.c_str(), temp.size() + 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(temp.c_str());
    s->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listenFd < 0 || bind(s->listenFd, reinterpret_cast<sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
        listen(s->listenFd, 4) != 0 || rename(temp.c_str(), s->path.c_str()) != 0) {
        if (error) *error = "cannot listen on " + s->path + ": " + std::strerror(errno);
        if (s->listenFd >= 0) close(s->listenFd);
        unlink(temp.c_str());
        return nullptr;
    }
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread keeps a plain pointer: the State stays at its address when its owner is moved,
    // and the destructor joins the thread before the State is freed.
    State* raw = s.get();
    s->thread = os::StartThread("SimbusDevice", [raw] { raw->Run(); });
    return std::unique_ptr<DeviceEndpoint>(new DeviceEndpoint(std::move(s)));
}

DeviceEndpoint::DeviceEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

// After an Unplug from a handler, the call here returns at once, and the join and the closing of
// the listening socket are left to the lines below. It must not run on the device thread, which
// cannot join itself.
DeviceEndpoint::~DeviceEndpoint() {
    Unplug();
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->listenFd >= 0) close(state_->listenFd);
    if (state_->wake >= 0) close(state_->wake);
}

// May be called before a host is connected; the transfer waits until its pipe is asked for.
void DeviceEndpoint::QueueIn(uint8_t pipe, std::vector<uint8_t> transfer) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queues[pipe].push_back(std::move(transfer));
    }
    state_->Changed();
}

void DeviceEndpoint::FailNextIn(uint8_t pipe, uint32_t status) {
    {
        std::lock_guard lock(state_->mutex);
        state_->failures[pipe].push_back(status);
    }
    state_->Changed();
}

void DeviceEndpoint::DropHost() {
    {
        std::lock_guard lock(state_->mutex);
        state_->dropHost = true;
    }
    // Wakes even from a handler, since the loop looks at dropHost only after the eventfd has
    // fired.
    state_->Wake();
}

void DeviceEndpoint::Unplug() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->unplugged) return;
        state_->unplugged = true;
        state_->stop = true;
    }
    // The name goes first, so that no new host finds the device while it shuts down.
    unlink(state_->path.c_str());
    if (std::this_thread::get_id() == state_->thread.get_id()) {
        state_->CloseHost();  // called from a handler: the loop ends when it returns
        state_->Wake();
        return;
    }
    state_->Wake();
    // Waits for a running handler to finish, so the caller must not hold a lock that a handler
    // needs.
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->listenFd >= 0) close(state_->listenFd);
    state_->listenFd = -1;
}

bool DeviceEndpoint::HostConnected() const { return state_->hostConnected; }

bool DeviceEndpoint::HostReading(uint8_t pipe) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->reading.find(pipe);
    return it != state_->reading.end() && it->second;
}

// Counts all pipes together; a transfer sent in part counts only with what is left, and queued
// failures add nothing.
size_t DeviceEndpoint::PendingInBytes() const {
    std::lock_guard lock(state_->mutex);
    size_t n = 0;
    for (auto& [pipe, q] : state_->queues)
        for (auto& t : q) n += t.size();
    return n;
}

const std::string& DeviceEndpoint::SocketPath() const { return state_->path; }

}  // namespace simbus
