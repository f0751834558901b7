// The simulator's thread: sockets, timers and the public API; see simulator_core.h.
#include "simulator_core.h"

#include "knobs.h"

#include <usb/simbus_folder.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <sys/time.h>

namespace korax3300sim {

namespace {

// The longest time the thread sleeps without looking at its timers again.
constexpr int kMaxPollMs = 1000;
constexpr size_t kMaxControlLine = 4096;
// A control client that lets this much of its answers pile up unread is dropped.
constexpr size_t kMaxControlUnsent = 1024 * 1024;

// Reads errno when it is called, so the callers below build the message before close or unlink can
// change the value.
std::string Errno(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The listeners need this because a client can hang up between poll and accept4. A blocking
// accept4 would then hold up the one thread that serves the devices and the control clients.
bool SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// False when the path and its closing zero do not fit in sun_path. On Linux that array has 108
// bytes, so 107 characters pass and 108 do not.
bool FillAddress(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The line is printed with a length since a string_view need not end in a zero. Microseconds are
// cut, not rounded: 250999 prints as .250.
void DefaultLog(std::string_view line) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm t;
    localtime_r(&tv.tv_sec, &t);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d korax3300-sim: %.*s\n", t.tm_hour, t.tm_min, t.tm_sec,
                 int(tv.tv_usec / 1000), int(line.size()), line.data());
}

}  // namespace

// Makes a listening socket that appears at path only when it is ready. It is bound under a hidden
// name, given its mode, set listening, and only then renamed, so a program watching the folder
// cannot connect too early. Returns the descriptor, which the caller owns, or -1 with *error set.
int ListenAt(const std::string& path, std::string* error) {
    sockaddr_un addr;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The hidden name lies in the same folder because rename cannot cross file systems. For
    // /run/k/a.sock and process 42 it is /run/k/.a.sock.42.new; for a bare a.sock it is
    // ./.a.sock.42.new.
    std::string hidden = dir + "/." + base + "." + std::to_string(getpid()) + ".new";
    if (!FillAddress(path, &addr) || !FillAddress(hidden, &addr)) {
        *error = "socket path too long for a Unix socket: " + path;
        return -1;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link at path counts as something other than a
    // socket and is left alone, even when it points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        // A socket nobody listens on is what a killed simulator leaves behind.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FillAddress(path, &addr);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Saved before close can overwrite it. If the probe socket could not be made, this holds
        // the error of socket(), and unless that is one of the two codes below the path is left
        // untouched.
        int connectErrno = errno;
        if (probe >= 0) close(probe);
        // ECONNREFUSED means the socket file has no listener, ENOENT that it vanished after the
        // lstat. With any other error the owner may still be alive, so the file must not be
        // removed.
        if (live || (connectErrno != ECONNREFUSED && connectErrno != ENOENT)) {
            *error = live ? "a live device or program already listens at " + path
                          : "cannot tell whether " + path + " is in use: " + std::strerror(connectErrno);
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("cannot make a socket for", path);
        return -1;
    }
    // A file left by an earlier process with the same number would make bind fail with EADDRINUSE.
    unlink(hidden.c_str());
    FillAddress(hidden, &addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = Errno("cannot bind", hidden);
        close(fd);
        return -1;
    }
    // Only the user's own programs may talk to the device or the control socket.
    if (chmod(hidden.c_str(), 0600) != 0 || listen(fd, 8) != 0 || !SetNonBlocking(fd) ||
        rename(hidden.c_str(), path.c_str()) != 0) {
        *error = Errno("cannot listen at", path);
        unlink(hidden.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// --- Core ---

Simulator::Core::~Core() {
    // Closes the eventfd alone. The listeners, host connections and control sockets are closed by
    // Shutdown, which has to run first once any of them exists.
    if (wakeFd >= 0) close(wakeFd);
}

void Simulator::Core::Log(const std::string& line) const {
    if (options.log)
        options.log(line);
    else
        DefaultLog(line);
}

// Runs fn on the simulator's thread and waits until it is done, which is how the public methods
// reach the devices without locking them. A call made on that thread itself, as from a log
// callback, runs at once, since waiting there would never end. Returns false, with fn not run,
// after the simulator has finished.
bool Simulator::Core::Call(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == loopId) {
        fn();
        return true;
    }
    std::promise<void> done;
    auto future = done.get_future();
    {
        std::lock_guard<std::mutex> lock(mu);
        // Checked under the same lock that Shutdown holds when it sets finished and takes the last
        // tasks. A task is therefore either refused here or certain to be run, and no caller waits
        // for ever.
        if (finished) return false;
        tasks.push_back([&] {
            fn();
            done.set_value();
        });
    }
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    future.wait();
    return true;
}

// The eventfd is read before the queue is taken. In the other order, a task queued between the two
// steps would have its wake-up swallowed and would wait until something else wrote to the eventfd.
// The tasks run without the lock, so other threads can queue more meanwhile.
void Simulator::Core::RunTasks() {
    uint64_t n;
    (void)!read(wakeFd, &n, sizeof n);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu);
        batch.swap(tasks);
    }
    for (auto& t : batch) t();
}

// Fills in a missing serial and name, checks the result, and creates the device. Returns an empty
// string on success. Until the device is in the list an error leaves nothing behind; if only the
// final Attach fails, the device stays in the list, detached, and *index is already set.
std::string Simulator::Core::Add(MainframeConfig config, size_t* index) {
    size_t n = devices.size() + 1;
    if (config.serial.empty()) {
        char buf[16];
        // The first mainframe gets IES0000001, the second IES0000002. The number is the position
        // in the list, whatever serials were given to the others.
        std::snprintf(buf, sizeof buf, "IES%07zu", n);
        config.serial = buf;
    }
    if (config.name.empty()) {
        // Two mainframes with one serial number are a case to test: their sockets differ.
        std::string base = config.serial;
        config.name = base;
        // With the serial IES0000001 already used as a name, the next tries are IES0000001-2, then
        // IES0000001-3. Find also takes list numbers, so a name that reads as the number of an
        // existing mainframe counts as taken.
        for (int k = 2; Find(config.name); ++k) config.name = base + "-" + std::to_string(k);
    } else if (Find(config.name)) {
        return "a mainframe named " + config.name + " already exists";
    }
    // The name goes through the same check as a knob set by command. A copy is passed so that the
    // value does not point into the config being changed.
    std::string nameError = ApplyKnob(config, "name", std::string(config.name));
    if (!nameError.empty()) return nameError;
    if (std::string e = ValidateConfig(config); !e.empty()) return e;

    auto d = std::make_unique<Device>();
    d->index = devices.size();
    d->socketPath = options.folder + "/" + config.name + ".sock";
    // Read now because config is moved into the model below.
    bool attach = config.attached;
    // The model keeps a pointer to trace, so SetTrace reaches every model at once. Both that
    // pointer and the captured this require the Core to outlive its devices.
    d->model = std::make_unique<MainframeModel>(
        std::move(config), [this](const std::string& line) { Log(line); }, &trace);
    Device& dev = *d;
    devices.push_back(std::move(d));
    if (index) *index = dev.index;
    if (attach) return Attach(dev);
    return {};
}

// Opens the device's listening socket. Does nothing, and reports success, if it is attached
// already.
std::string Simulator::Core::Attach(Device& d) {
    // Cleared before the attempt, so a return from reboot that fails is logged once and not tried
    // again in every round of the loop.
    d.reattachAt.reset();
    if (d.attached()) return {};
    std::string error;
    d.listenFd = ListenAt(d.socketPath, &error);
    if (d.listenFd < 0) {
        Log(d.model->Name() + ": cannot attach: " + error);
        return error;
    }
    const MainframeConfig& c = d.model->Config();
    Log(d.model->Name() + ": attached at " + d.socketPath + " (serial " + c.serial + ", " + c.type + ", version " +
        c.version.Text() + ")");
    return {};
}

// Ends the host connection but leaves the device listening for another. The connection object is
// destroyed here, so callers must not use d.conn or a reference to its output afterwards.
void Simulator::Core::DropHost(Device& d, const std::string& why) {
    if (d.hostFd < 0) return;
    close(d.hostFd);
    d.hostFd = -1;
    d.conn.reset();
    d.model->SessionEnded(why);
}

// Takes the device off the bus. It also cancels a pending return from reboot, even when the device
// is already detached, so a mainframe told to detach while it restarts stays away.
void Simulator::Core::Detach(Device& d, const std::string& why) {
    d.reattachAt.reset();
    if (!d.attached()) return;
    // The socket goes first, so that the host that sees the connection drop finds it gone.
    unlink(d.socketPath.c_str());
    close(d.listenFd);
    d.listenFd = -1;
    DropHost(d, why);
    Log(d.model->Name() + ": detached (" + why + ")");
}

void Simulator::Core::Reboot(Device& d) {
    // Detach comes first for two reasons: it ends the session, so the model sees an unfinished
    // upload cut short before it decides which version to run, and it clears reattachAt, which is
    // set anew below.
    Detach(d, "reboot");
    d.model->Reboot();
    uint32_t ms = d.model->Config().rebootDelayMs;
    d.reattachAt = Clock::now() + std::chrono::milliseconds(ms);
    Log(d.model->Name() + ": rebooting, back in " + std::to_string(ms) + " ms");
}

std::string Simulator::Core::Notify(Device& d, const std::vector<NotificationEntry>& entries) {
    if (!d.conn) return d.model->Name() + " has no host connection to send a notification on";
    // All entries are checked before anything is sent, so one that is too large stops the whole
    // notification.
    for (const NotificationEntry& e : entries)
        if (e.rest.size() > kMaxBulkBytes) return "notification entry too large";
    d.conn->Send(d.model->MakeNotification(entries), Clock::now());
    Flush(d);
    return {};
}

void Simulator::Core::FillStatus(const Device& d, MainframeStatus* out) const {
    *out = MainframeStatus{};
    d.model->FillStatus(*out);
    out->index = d.index;
    out->socketPath = d.socketPath;
    out->attached = d.attached();
    out->rebooting = d.reattachAt.has_value();
    out->hostConnected = d.hostFd >= 0;
}

// Accepts a number counted from 1 or a name, the number first. With three mainframes, "3" is the
// one at index 2, while "4" is looked up as a name. The public methods take the index counted from
// 0 instead.
Simulator::Core::Device* Simulator::Core::Find(std::string_view nameOrNumber) {
    long long n;
    if (ParseNumber(nameOrNumber, &n) && n >= 1 && size_t(n) <= devices.size()) return devices[size_t(n) - 1].get();
    for (auto& d : devices)
        if (d->model->Name() == nameOrNumber) return d.get();
    return nullptr;
}

// A refused host is still accepted and then closed. Left in the queue, it would make poll report
// the listener as ready again at once, round after round.
void Simulator::Core::AcceptHost(Device& d) {
    int fd = accept4(d.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    uid_t peer = 0;
    if (!simbus::PeerAllowed(fd, &peer)) {
        // Only the bus's user (or root) plays the host, as the host trusts only its user's devices.
        Log(d.model->Name() + ": refused a host connection from user " + std::to_string(peer));
        close(fd);
        return;
    }
    if (d.hostFd >= 0) {
        // One host per device, as a claimed USB device.
        Log(d.model->Name() + ": refused a second host connection");
        close(fd);
        return;
    }
    d.hostFd = fd;
    d.conn = std::make_unique<DeviceConnection>(*d.model);
    if (trace) Log(d.model->Name() + ": host connected");
    d.conn->Start();
    Flush(d);
}

// Sends as much output as the socket takes now; Run waits for POLLOUT while some is left. It can
// drop the host, so callers have to look at d.conn again before they use it.
void Simulator::Core::Flush(Device& d) {
    if (!d.conn) return;
    std::vector<uint8_t>& out = d.conn->Output();
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(d.hostFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        out.erase(out.begin(), out.begin() + sent);
        DropHost(d, std::string("the connection failed: ") + std::strerror(errno));
        // DropHost has destroyed the connection that owns out, so the code after the loop must not
        // run.
        return;
    }
    out.erase(out.begin(), out.begin() + sent);
    // Measured after sending, so only bytes the kernel would not take count against the limit.
    if (out.size() > kMaxUnsentBytes) {
        Log(d.model->Name() + ": the host reads nothing; connection closed");
        DropHost(d, "a host that does not read");
    }
}

// Takes at most 64 KiB in one round. poll reports whatever remains the next time, so a busy host
// cannot keep the other devices waiting.
void Simulator::Core::ReadHost(Device& d) {
    uint8_t buf[65536];
    ssize_t n = recv(d.hostFd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        if (trace) Log(d.model->Name() + ": host closed the connection");
        DropHost(d, "the host closing the connection");
        return;
    }
    d.conn->Receive(std::span<const uint8_t>(buf, size_t(n)), Clock::now());
    AfterHostInput(d);
}

void Simulator::Core::AfterHostInput(Device& d) {
    // Replies go out before the action is carried out, since a reboot or a pulled cable closes the
    // connection and would discard them.
    Flush(d);
    if (!d.conn) return;
    if (d.conn->Failed()) {
        const bool flood = d.conn->Overflowed();
        Log(d.model->Name() + (flood ? ": connection closed: " : ": protocol error, connection closed: ") +
            d.conn->FailReason());
        DropHost(d, flood ? "a host that fetches no replies" : "a protocol error");
        return;
    }
    switch (d.conn->TakeAction()) {
    case DeviceAction::Reboot: Reboot(d); break;
    case DeviceAction::PullCable: Detach(d, "pulled cable"); break;
    case DeviceAction::StallReplies:  // carried out by the connection
    case DeviceAction::None: break;
    }
}

void Simulator::Core::AcceptControl() {
    int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only the simulator's own effective user is let in. Unlike a host connection, one from root
    // is refused here unless the simulator runs as root too.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        Log("control connection from user " + std::to_string(cred.uid) + " refused");
        close(fd);
        return;
    }
    clients.push_back({fd, {}, {}});
}

// Sends what the socket takes and keeps the rest for the next POLLOUT. On failure fd becomes -1
// and the entry stays until Run erases it at the end of the round, so the list does not change
// while it is being walked.
void Simulator::Core::FlushControl(ControlClient& c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(c.fd);
        c.fd = -1;
        return;
    }
}

void Simulator::Core::ReadControl(ControlClient& c) {
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    c.in.append(buf, size_t(n));
    size_t nl;
    // One read may hold several commands or part of one. Complete lines are run in order, and an
    // unfinished tail stays in c.in until the rest arrives.
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.out += Execute(line);
        // Checked after each command, because one read can carry many short commands with long
        // answers.
        if (c.out.size() > kMaxControlUnsent) {
            Log("a control client reads none of its answers; dropped");
            close(c.fd);
            c.fd = -1;
            return;
        }
    }
    // Complete lines have been taken out by now, so the limit applies to a line whose end has not
    // come yet.
    if (c.in.size() > kMaxControlLine) {
        c.out += "error: line longer than " + std::to_string(kMaxControlLine) + " bytes\n";
        c.in.clear();
    }
    FlushControl(c);
}

// The thread's loop: gather descriptors and the nearest timer, poll, then serve tasks, devices and
// control clients in that order. The list of descriptors is rebuilt each round because any of
// these steps can open or close some.
void Simulator::Core::Run() {
    pthread_setname_np(pthread_self(), "korax3300-sim");
    std::vector<pollfd> fds;
    while (!stopRequested) {
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        if (controlFd >= 0) fds.push_back({controlFd, POLLIN, 0});
        // POLLOUT is asked for only while output is waiting. A socket with room is always
        // writable, and poll would return at once without end.
        for (auto& c : clients) fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        auto now = Clock::now();
        int timeout = kMaxPollMs;
        auto consider = [&](Clock::time_point t) {
            // Rounded up, so that a timer due in 0.4 ms sleeps 1 ms rather than spinning with a
            // timeout of 0. The clamp makes an overdue timer 0 and only ever shortens the sleep:
            // after one due in 250 ms, another due in 3000 ms leaves 250.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            timeout = int(std::clamp<long long>(ms, 0, timeout));
        };
        for (auto& d : devices) {
            if (d->listenFd >= 0) fds.push_back({d->listenFd, POLLIN, 0});
            if (d->hostFd >= 0)
                fds.push_back({d->hostFd, short(POLLIN | (d->conn->Output().empty() ? 0 : POLLOUT)), 0});
            if (d->conn)
                if (auto due = d->conn->NextDue()) consider(*due);
            if (d->reattachAt) consider(*d->reattachAt);
        }
        int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            Log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // Work on what poll saw; an fd closed on the way is matched by value and skipped.
        auto ready = [&fds](int fd, short ev) {
            if (fd < 0) return false;
            // A descriptor opened after poll is normally not in the list and waits for the next
            // round. Hang-ups and errors count as ready for either event, so that the following
            // send or recv finds the failure.
            for (const pollfd& p : fds)
                if (p.fd == fd) return (p.revents & (ev | POLLHUP | POLLERR)) != 0;
            return false;
        };
        if (ready(wakeFd, POLLIN)) RunTasks();
        for (auto& dp : devices) {
            Device& d = *dp;
            if (d.hostFd >= 0 && ready(d.hostFd, POLLOUT)) Flush(d);
            // hostFd is tested again because the Flush above may have dropped the host. Reading
            // comes before accepting, so when a host closes and reconnects within one round, the
            // old connection can go before the new one is judged a second host.
            if (d.hostFd >= 0 && ready(d.hostFd, POLLIN)) ReadHost(d);
            if (d.listenFd >= 0 && ready(d.listenFd, POLLIN)) AcceptHost(d);
            // Taken afresh, since the work above may have used up time and made a reply or a
            // reattachment due.
            now = Clock::now();
            if (d.conn) {
                d.conn->Tick(now);
                Flush(d);
            }
            if (d.reattachAt && *d.reattachAt <= now) Attach(d);
        }
        // Accepting can move the elements of clients, so it happens before the loop below holds a
        // reference to one.
        if (controlFd >= 0 && ready(controlFd, POLLIN)) AcceptControl();
        for (size_t i = 0; i < clients.size(); ++i) {
            ControlClient& c = clients[i];
            if (c.fd >= 0 && ready(c.fd, POLLOUT)) FlushControl(c);
            if (c.fd >= 0 && ready(c.fd, POLLIN)) ReadControl(c);
        }
        std::erase_if(clients, [](const ControlClient& c) { return c.fd < 0; });
    }
    Shutdown();
}

// Runs on the simulator's thread when the loop ends, or on the caller's when Start fails before
// there is a thread.
void Simulator::Core::Shutdown() {
    for (auto& d : devices) Detach(*d, "simulator stopped");
    for (auto& c : clients) {
        FlushControl(c);
        if (c.fd >= 0) close(c.fd);
    }
    clients.clear();
    // controlFd is still -1 if the control socket could not be opened. Its path is then left in
    // place, as it may belong to another running simulator.
    if (controlFd >= 0) {
        unlink(options.controlPath.c_str());
        close(controlFd);
        controlFd = -1;
    }
    std::deque<std::function<void()>> late;
    {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
        late.swap(tasks);
    }
    // Callers already waiting get their answer from a stopped simulator.
    for (auto& t : late) t();
    finishedCv.notify_all();
}

// --- Simulator ---

Simulator::Simulator(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Simulator::~Simulator() { Stop(); }

// Builds everything on the caller's thread and starts the simulator's thread last, so a returned
// simulator already has its sockets open. On failure returns null with *error set.
std::unique_ptr<Simulator> Simulator::Start(SimulatorOptions options, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    auto core = std::make_unique<Core>();
    core->options = std::move(options);
    core->trace = core->options.trace;
    // Made absolute so that a later change of working directory does not move the sockets. An
    // error here keeps the folder as it was given.
    if (!core->options.folder.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(core->options.folder, ec);
        if (!ec) core->options.folder = absolute.lexically_normal().string();
    }
    while (core->options.folder.size() > 1 && core->options.folder.back() == '/') core->options.folder.pop_back();
    // The rule the host side of the kit applies too: a folder of this user that nobody else may
    // write to, so that nobody can take the place of a mainframe's socket.
    if (core->options.folder.empty()) {
        *error = "no simbus folder given";
        return nullptr;
    }
    if (simbus::FolderCheck check = simbus::PrepareBusFolder(core->options.folder); check.error != 0) {
        *error = "refused the bus folder: " + check.why;
        return nullptr;
    }
    core->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakeFd < 0) {
        *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    // Nothing runs on the simulator's thread yet, so its operations are called directly here.
    std::vector<MainframeConfig> mainframes = std::move(core->options.mainframes);
    for (MainframeConfig& c : mainframes) {
        if (std::string e = core->Add(std::move(c), nullptr); !e.empty()) {
            *error = e;
            // Removes the sockets of the mainframes added before the one that failed.
            core->Shutdown();
            return nullptr;
        }
    }
    if (!core->options.controlPath.empty()) {
        core->controlFd = ListenAt(core->options.controlPath, error);
        if (core->controlFd < 0) {
            core->Shutdown();
            return nullptr;
        }
    }
    // The plain pointer stays valid when core is moved into the Simulator below, since only the
    // ownership moves, not the object.
    Core* c = core.get();
    std::promise<void> started;
    auto startedFuture = started.get_future();
    c->thread = std::thread([c, &started] {
        c->loopId = std::this_thread::get_id();
        started.set_value();
        c->Run();
    });
    // Waits until loopId is set, so that Call can compare against it without a lock.
    startedFuture.wait();
    return std::unique_ptr<Simulator>(new Simulator(std::move(core)));
}

std::string Simulator::Add(MainframeConfig config, size_t* index) {
    // Call leaves this text untouched when it refuses to run the function; the other public
    // methods rely on the same preset.
    std::string r = "the simulator has stopped";
    core_->Call([&] { r = core_->Add(std::move(config), index); });
    return r;
}

namespace {
const char* kStopped = "the simulator has stopped";
std::string NoSuch(size_t index) { return "no mainframe " + std::to_string(index); }
}  // namespace

std::string Simulator::Attach(size_t index) {
    std::string r = kStopped;
    core_->Call([&] { r = index < core_->devices.size() ? core_->Attach(*core_->devices[index]) : NoSuch(index); });
    return r;
}

std::string Simulator::Detach(size_t index) {
    std::string r = kStopped;
    core_->Call([&] {
        if (index >= core_->devices.size()) {
            r = NoSuch(index);
            return;
        }
        core_->Detach(*core_->devices[index], "told to");
        r.clear();
    });
    return r;
}

// The change is made on a copy and taken over only if the whole config passes ValidateConfig, so a
// rejected change leaves the live settings as they were. The function runs on the simulator's
// thread.
std::string Simulator::Update(size_t index, const std::function<void(MainframeConfig&)>& change) {
    std::string r = kStopped;
    core_->Call([&] {
        if (index >= core_->devices.size()) {
            r = NoSuch(index);
            return;
        }
        MainframeConfig& live = core_->devices[index]->model->Config();
        MainframeConfig c = live;
        change(c);
        c.name = live.name;  // the socket name is fixed once added
        r = ValidateConfig(c);
        if (r.empty()) live = std::move(c);
    });
    return r;
}

std::string Simulator::Set(size_t index, std::string_view key, std::string_view value) {
    std::string r = kStopped;
    core_->Call([&] {
        if (index >= core_->devices.size()) r = NoSuch(index);
        else if (IsAddOnlyKnob(key)) r = std::string(key) + " is fixed once a mainframe is added";
        else r = ApplyKnob(core_->devices[index]->model->Config(), key, value);
    });
    return r;
}

std::string Simulator::Notify(size_t index, std::vector<NotificationEntry> entries) {
    std::string r = kStopped;
    core_->Call([&] { r = index < core_->devices.size() ? core_->Notify(*core_->devices[index], entries) : NoSuch(index); });
    return r;
}

std::string Simulator::Status(size_t index, MainframeStatus* out) {
    std::string r = kStopped;
    core_->Call([&] {
        if (index >= core_->devices.size()) {
            r = NoSuch(index);
            return;
        }
        core_->FillStatus(*core_->devices[index], out);
        r.clear();
    });
    return r;
}

// Gives 0 once the simulator has stopped.
size_t Simulator::Count() {
    size_t n = 0;
    core_->Call([&] { n = core_->devices.size(); });
    return n;
}

void Simulator::SetTrace(bool on) {
    core_->Call([&] { core_->trace = on; });
}

std::string Simulator::Execute(std::string_view command) {
    std::string r = std::string("error: ") + kStopped + "\n";
    core_->Call([&] { r = core_->Execute(command); });
    return r;
}

// May be called again, as the destructor does: Call then refuses and the thread is no longer
// joinable.
void Simulator::Stop() {
    if (!core_) return;
    core_->Call([&] { core_->RequestStop(); });
    if (core_->thread.joinable()) {
        // A thread cannot join itself, so a Stop made on the simulator's own thread lets it go
        // instead.
        if (core_->thread.get_id() == std::this_thread::get_id())
            core_->thread.detach();
        else
            core_->thread.join();
    }
}

bool Simulator::Stopped() {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->finished;
}

// Waits for the end but does not ask for it. True if the simulator finished within the time or had
// done so before, false on timeout.
bool Simulator::WaitStopped(int timeoutMs) {
    std::unique_lock<std::mutex> lock(core_->mu);
    return core_->finishedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return core_->finished; });
}

}  // namespace korax3300sim
