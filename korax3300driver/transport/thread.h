// CThread: the base of the driver's own threads (the receive and queue threads of a link, the
// device watch "CfgMoni", a mainframe's poll thread). Derive, implement Run, Start it with a
// name, and Stop it with a bounded wait.
//
// Run states, each set by the function named:
//  0  ended or never started (the thread entry, when Run has returned)
//  1  running (Start)
//  2  stop requested (Stop, RequestStop); Run is expected to return soon after it sees this
//
// An owner whose Stop times out may let the object go: started with a keep-alive reference to
// itself, the thread holds the object until Run returns, and the object is then destroyed on its
// own thread (where Stop does not wait for itself).
#pragma once

#include <comrt/types.h>
#include <os/thread.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace korax3300 {

class CThread {
public:
    // Names are cut to this many characters ("MessageReceiveTask" runs as "MessageRe").
    static constexpr size_t kMaxName = 9;

    CThread() = default;
    virtual ~CThread() = default;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread running Run. keepAlive, when given, is held by the thread until Run has
    // returned.
    HRESULT Start(std::string_view name, std::shared_ptr<void> keepAlive = {});
    // Requests a stop and waits up to timeoutMs for the thread to end: true when it has ended
    // (or none was started), false on time-out. On the thread itself it only requests.
    bool Stop(uint32_t timeoutMs);
    // Requests a stop without waiting.
    void RequestStop();
    HRESULT SetPriority(os::ThreadPriority priority);

    int RunState() const { return runState_.load(std::memory_order_acquire); }
    // Whether the calling thread is one of the driver's own (any CThread's Run). An object that
    // one of them uses must not be destroyed on it: see CMainframe and CDrvConfiguration.
    static bool OnDriverThread();
    const std::string& Name() const { return name_; }

protected:
    virtual DWORD Run() = 0;

private:
    std::string name_;
    std::atomic<int> runState_{0};
    std::atomic<std::thread::id> id_{};
    os::Thread thread_;
};

}  // namespace korax3300
