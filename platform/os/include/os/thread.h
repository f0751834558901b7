// Threads with names, priorities and a join that can give up.
//
// Every thread of the suite carries a name ("CfgMoni", "Que3300", "SlotThread") that shows in
// debuggers, top -H and core dumps. The kernel keeps at most 15 bytes of it; longer names are
// cut there (never inside a UTF-8 character).
//
// os::Thread is for owners that stop a thread with a bounded wait, as the Windows code waits on
// a thread handle: Join(timeout) reports whether the thread ended in time. An os::Thread that is
// destroyed while its thread still runs lets the thread go on alone (it is detached; what the
// body touches must outlive it), which is what the Windows code does when it closes the handle
// of a thread that did not stop. For a thread that is always joined, StartThread gives a plain
// std::thread with its name set.
#pragma once

#include "os/timeout.h"

#include <comrt/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace os {

// The longest thread name the kernel keeps, in bytes.
inline constexpr size_t kMaxThreadName = 15;

// Names the calling thread (cut to kMaxThreadName bytes).
void SetCurrentThreadName(std::string_view name);
// The calling thread's name as the kernel has it.
std::string GetCurrentThreadName();

// Scheduling weight, after the Windows thread priorities. On Linux it is the thread's nice
// value; raising it above Normal needs CAP_SYS_NICE (or an RLIMIT_NICE allowance), and is
// refused otherwise with the errno in the HRESULT; the thread then runs at its old priority.
enum class ThreadPriority { Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

HRESULT SetCurrentThreadPriority(ThreadPriority priority);

// A std::thread whose body runs under the given name.
template <typename F>
std::thread StartThread(std::string_view name, F&& body) {
    return std::thread([n = std::string(name), b = std::forward<F>(body)]() mutable {
        SetCurrentThreadName(n);
        b();
    });
}

class Thread {
public:
    Thread() = default;
    ~Thread();  // joins an ended thread; detaches one that still runs
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread named `name`. E_UNEXPECTED when a thread was started and not
    // yet joined or detached; the errno of the failed creation otherwise.
    HRESULT Start(std::string_view name, std::function<void()> body);

    // Waits up to timeoutMs (kInfinite: without limit) for the thread to end. True when it has
    // ended (it is then joined) or none was started; false on time-out.
    bool Join(uint32_t timeoutMs);

    // Lets a running thread go on alone; this object then has no thread.
    void Detach();

    // True from Start until the body has returned.
    bool IsRunning() const;
    // True while a thread is started and not yet joined or detached.
    bool HasThread() const { return thread_.joinable(); }

    // Sets the priority of the started thread (see ThreadPriority). E_HANDLE without a thread.
    HRESULT SetPriority(ThreadPriority priority);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace os
