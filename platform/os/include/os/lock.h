// CLock: the re-entrant lock that guards one object (a table, a byte array, a log).
//
// The owning thread may take it again while it holds it (a storage calls its own data while
// locked; a log trace writes entries under the log lock), and must release it as often as it
// took it. Lock and Unlock are virtual so that a subclass can instrument or replace them; the
// lower-case forms make the lock usable with std::lock_guard, std::unique_lock and
// std::scoped_lock, and always go through the virtual ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

// A CLock that threads get in the order they asked for it. A plain mutex lets the thread that
// just released it take it again before a waiter is even scheduled, so a thread that locks in
// a loop (requests in a row on one connection) can keep every other one out for as long as the
// loop runs. Re-entrant like CLock.
class CFairLock : public CLock {
public:
    void Lock() override;
    void Unlock() override;
    bool TryLock() override;
    // Threads waiting for the lock now.
    uint64_t Waiting();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the ticket the next thread to ask gets
    uint64_t serving_ = 0;  // the ticket that holds (or may take) the lock
    std::thread::id owner_;
    unsigned depth_ = 0;
};

}  // namespace os
