// The simulator's own thread and what it owns: the devices of the bus folder with their
// listening sockets and host connections, the control socket and its clients, the timers of
// delayed replies and reboots. Everything here runs on that one thread; Simulator's public
// methods hand their work to it (Call) and wait, so no state below needs a lock except the
// task queue.
//
// Device states (attached = its socket exists in the folder), with the function of each move:
//   1. detached -> attached: Attach (socket made under a hidden name, then renamed into place)
//   2. attached -> attached with host: AcceptHost (one host connection at a time)
//   3. attached -> detached: Detach (socket removed first, then the host connection closed)
//   4. attached -> rebooting: Reboot (Detach, the firmware decision, a reattach timer)
//   5. rebooting -> attached: the timer, or Attach
#pragma once

#include "device_connection.h"
#include "mainframe_model.h"

#include <korax3300sim/simulator.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korax3300sim {

struct Simulator::Core {
    struct Device {
        size_t index = 0;
        std::unique_ptr<MainframeModel> model;
        std::string socketPath;
        int listenFd = -1;
        int hostFd = -1;
        std::unique_ptr<DeviceConnection> conn;
        std::optional<Clock::time_point> reattachAt;
        bool attached() const { return listenFd >= 0; }
    };
    struct ControlClient {
        int fd = -1;
        std::string in;
        std::string out;
    };

    SimulatorOptions options;
    bool trace = false;
    std::vector<std::unique_ptr<Device>> devices;
    int controlFd = -1;
    std::vector<ControlClient> clients;
    bool stopRequested = false;

    // Task queue from other threads.
    int wakeFd = -1;
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    bool finished = false;  // under mu: the thread has ended, nothing more runs
    std::condition_variable finishedCv;
    std::thread thread;
    std::thread::id loopId;

    ~Core();

    // Runs fn on the simulator's thread and waits; false when the simulator has stopped.
    bool Call(const std::function<void()>& fn);
    void Run();
    void Log(const std::string& line) const;

    // Loop-thread operations (the public API and the control protocol call these).
    std::string Add(MainframeConfig config, size_t* index);
    std::string Attach(Device& d);
    void Detach(Device& d, const std::string& why);
    void Reboot(Device& d);
    std::string Notify(Device& d, const std::vector<NotificationEntry>& entries);
    void FillStatus(const Device& d, MainframeStatus* out) const;
    Device* Find(std::string_view nameOrNumber);
    void RequestStop() { stopRequested = true; }

    // The control protocol (control_protocol.cpp).
    std::string Execute(std::string_view command);
    // Detaches everything, closes the control socket and lets waiting callers go.
    void Shutdown();

private:
    void AcceptHost(Device& d);
    void ReadHost(Device& d);
    void AfterHostInput(Device& d);
    void Flush(Device& d);
    void DropHost(Device& d, const std::string& why);
    void AcceptControl();
    void ReadControl(ControlClient& c);
    void FlushControl(ControlClient& c);
    void RunTasks();
};

// A listening Unix socket at path, made under a hidden name beside it and renamed into place
// so that it appears ready; a stale socket left by a killed process is replaced, anything else
// at the path is refused. -1 and *error on failure.
int ListenAt(const std::string& path, std::string* error);

}  // namespace korax3300sim
