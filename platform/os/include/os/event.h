// Events: a flag that one thread sets and another waits for, with a time-out.
//
// AutoResetEvent (the device watch's "MainframeEvent", a queue's wake-up, a reply slot): a
// successful Wait consumes the signal, so each Set wakes exactly one waiter; a Set with nobody
// waiting is kept for the next Wait, and several Sets before a Wait count as one.
// ManualResetEvent: stays set until Reset, and wakes every waiter.
// Both live inside one process (a mutex and a condition variable); the names of the Windows
// events they replace only need to be unique within the driver. Waits measure their time-out on
// the monotonic clock, so a change of the wall clock never lengthens or shortens them.
#pragma once

#include "os/timeout.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace os {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false) : set_(initiallySet) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void Set();
    void Reset();
    // True when signalled within timeoutMs (0 only polls; kInfinite waits without limit); the
    // signal is consumed.
    bool Wait(uint32_t timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
};

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initiallySet = false) : set_(initiallySet) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    // True when set within timeoutMs; the event stays set.
    bool Wait(uint32_t timeoutMs);
    bool IsSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace os
