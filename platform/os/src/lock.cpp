// CLock over a recursive mutex, CFairLock over tickets; see os/lock.h.
#include "os/lock.h"

namespace os {

void CLock::Lock() { mutex_.lock(); }
void CLock::Unlock() { mutex_.unlock(); }
bool CLock::TryLock() { return mutex_.try_lock(); }

void CFairLock::Lock() {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return;
    }
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    owner_ = self;
    depth_ = 1;
}

void CFairLock::Unlock() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    owner_ = {};
    if (++serving_ != next_) turn_.notify_all();
}

bool CFairLock::TryLock() {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return true;
    }
    if (depth_ > 0 || serving_ != next_) return false;  // held, or others wait before this thread
    ++next_;
    owner_ = self;
    depth_ = 1;
    return true;
}

uint64_t CFairLock::Waiting() {
    std::lock_guard lock(mutex_);
    return next_ - serving_ - (depth_ > 0 ? 1 : 0);
}

}  // namespace os
