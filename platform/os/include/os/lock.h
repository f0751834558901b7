// CLock: the re-entrant lock that guards one object (a table, a byte array, a log).
//
// The owning thread may take it again while it holds it (a storage calls its own data while
// locked; a log trace writes entries under the log lock), and must release it as often as it
// took it. Lock and Unlock are virtual so that a subclass can instrument or replace them; the
// lower-case forms make the lock usable with std::lock_guard, std::unique_lock and
// std::scoped_lock, and always go through the virtual ones.
#pragma once

#include <mutex>

namespace os {

class CLock {
public:
    CLock() = default;
    virtual ~CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    virtual void Lock();
    virtual void Unlock();
    // Takes the lock when no other thread holds it; never waits.
    virtual bool TryLock();

    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace os
