// The kit's callback thread (see callback_thread.h).
#include "callback_thread.h"

#include <os/thread.h>

namespace usb::detail {

// Passes closures from posting threads to one worker through a deque guarded by mutex_; Start
// clears stopping_, and Stop sets it so that Post refuses new work and Run returns.
void CallbackThread::Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = os::StartThread(name_, [this] { Run(); });
}

void CallbackThread::Stop() {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock, with what they hold
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        finished_ += items_.size();
        dropped.swap(items_);
    }
    cv_.notify_all();
    ran_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CallbackThread::Post(std::function<void()> item) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        items_.push_back(std::move(item));
        ++posted_;
    }
    cv_.notify_one();
}

void CallbackThread::Drain() {
    if (IsCurrent()) return;
    std::unique_lock lock(mutex_);
    const uint64_t target = posted_;
    ran_.wait(lock, [&] { return stopping_ || !thread_.joinable() || finished_ >= target; });
}

void CallbackThread::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (stopping_) return;
        auto item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        item();
        item = nullptr;  // what it holds (a device, say) goes before the lock is taken again
        lock.lock();
        ++finished_;
        ran_.notify_all();
    }
}

}  // namespace usb::detail
