// Auto-reset and manual-reset events over a condition variable; see os/event.h.
#include "os/event.h"

#include <chrono>

namespace os {
namespace {

// Waits until pred() or the time-out; returns pred() at the end.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
             Pred pred) {
    // Passed to wait_for, kInfinite would be a limit of about 49.7 days.
    if (timeoutMs == kInfinite) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

void AutoResetEvent::Set() {
    {
        // The flag changes under the mutex, so a waiter that has tested it but not yet gone to
        // sleep cannot miss the notification.
        std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
    }
    cv_.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = false;
}

bool AutoResetEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(cv_, lock, timeoutMs, [this] { return set_; }))
        return false;
    // Cleared under the lock that saw it set, so one Set lets at most one waiter through; several
    // Sets before a Wait count as one.
    set_ = false;
    return true;
}

void ManualResetEvent::Set() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = false;
}

bool ManualResetEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is left set, so later waits pass at once until Reset.
    return WaitFor(cv_, lock, timeoutMs, [this] { return set_; });
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return set_;
}

}  // namespace os
