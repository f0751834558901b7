// Events, named threads and the re-entrant locks. Waits that must time out are short and only
// their lower bound is checked; waits that must end are given all the patience a loaded machine
// needs, and what ended them is told by their result, never by how long they took.
#include "os/clock.h"
#include "os/event.h"
#include "os/lock.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include "patience.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korax_test::kPatienceMs;
using korax_test::WaitUntil;

// Milliseconds a call takes.
template <typename F>
uint64_t Elapsed(F&& f) {
    // The callable's return value is dropped, so callers check the result inside the lambda they
    // pass.
    const uint64_t start = os::GetTickCount64();
    f();
    return os::GetTickCount64() - start;
}

TEST(AutoResetEvent, TimesOutWhenNotSet) {
    os::AutoResetEvent event;
    EXPECT_FALSE(event.Wait(0));
    const uint64_t waited = Elapsed([&] { EXPECT_FALSE(event.Wait(50)); });
    EXPECT_GE(waited, 50u);
}

TEST(AutoResetEvent, ASetIsConsumedByOneWait) {
    os::AutoResetEvent event;
    event.Set();
    event.Set();  // two Sets before a Wait count as one
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    // An event constructed as set satisfies one wait without any Set. That wait takes the state,
    // so the Set that follows is what Reset has to clear.
    os::AutoResetEvent initially(true);
    EXPECT_TRUE(initially.Wait(0));
    initially.Set();
    initially.Reset();
    EXPECT_FALSE(initially.Wait(0));
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
    os::AutoResetEvent event;
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = event.Wait(kPatienceMs); });
    event.Set();  // before or while it waits: the event stays set until a wait takes it
    waiter.join();
    EXPECT_TRUE(woken) << "woken by the Set, not by the time-out";
}

// Either thread may win the first Set, so the test counts releases and does not care which waiter
// got one.
TEST(AutoResetEvent, EachSetReleasesExactlyOneOfTwoWaiters) {
    os::AutoResetEvent event;
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (event.Wait(kPatienceMs)) ++woken;
    };
    std::thread a(wait), b(wait);
    event.Set();
    // The first release must be seen before the second Set. If both Sets came before any wait took
    // the first, they would merge into one, and the other waiter would run into its time-out with
    // the count left at 1.
    ASSERT_TRUE(WaitUntil([&] { return woken == 1; }));
    // Nothing is supposed to happen here, so there is no condition to poll. The pause gives a
    // wrongly released second waiter time to count itself, and a correct event passes however long
    // it lasts.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken, 1) << "one Set released both waiters";
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST(ManualResetEvent, StaysSetAndWakesEveryWaiter) {
    os::ManualResetEvent event;
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (event.Wait(kPatienceMs)) ++woken;
    };
    std::thread a(wait), b(wait);
    // One Set is enough even for a thread that starts waiting later, because no wait consumes the
    // state.
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(10));
}

// Linux keeps 15 bytes of a thread name plus the terminating null. "MainFramePollThread" has 19
// bytes and keeps its first 15. The last case is 14 letters plus a two-byte character, 16 bytes in
// all; a cut at 15 would split that character, so it goes entirely and 14 bytes remain.
TEST(Threads, NamesAreSetAndCutToTheKernelLimit) {
    struct Case {
        const char* name;
        const char* kernel;
    } cases[] = {
        {"CfgMoni", "CfgMoni"},
        {"MainFramePollThread", "MainFramePollTh"},
        {"Que3300", "Que3300"},
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // never half a UTF-8 character
    };
    for (const Case& c : cases) {
        std::string seen;
        // The new thread writes the plain string and this one reads it only after the join, so no
        // lock is needed.
        std::thread t = os::StartThread(c.name, [&] { seen = os::GetCurrentThreadName(); });
        t.join();
        EXPECT_EQ(seen, c.kernel) << c.name;
    }
}

TEST(Threads, JoinGivesUpAfterItsTimeOut) {
    os::ManualResetEvent stop;
    os::Thread thread;
    std::string name;
    ASSERT_EQ(thread.Start("SlotThread", [&] {
        name = os::GetCurrentThreadName();
        stop.Wait(kPatienceMs);
    }), S_OK);
    EXPECT_TRUE(thread.IsRunning());
    // Starting again while the thread runs is refused and leaves the first thread in place, as the
    // joins below show.
    EXPECT_EQ(thread.Start("again", [] {}), E_UNEXPECTED);
    // The body is held at its wait on stop, so this join can only time out. The object keeps its
    // thread afterwards, which is why a second join can still succeed.
    const uint64_t waited = Elapsed([&] { EXPECT_FALSE(thread.Join(50)); });
    EXPECT_GE(waited, 50u);
    stop.Set();
    EXPECT_TRUE(thread.Join(kPatienceMs));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(name, "SlotThread");
    // A joined object starts a new thread.
    ASSERT_EQ(thread.Start("next", [] {}), S_OK);
    EXPECT_TRUE(thread.Join(kPatienceMs));
}

TEST(Threads, ObjectDestroyedWhileItsThreadRunsLetsItFinish) {
    // The events are shared and captured by value because the thread outlives the Thread object
    // and must not depend on this function's locals.
    auto stop = std::make_shared<os::ManualResetEvent>();
    auto finished = std::make_shared<os::ManualResetEvent>();
    {
        os::Thread thread;
        ASSERT_EQ(thread.Start("straggler",
                               [stop, finished] {
                                   stop->Wait(kPatienceMs);
                                   finished->Set();
                               }),
                  S_OK);
        EXPECT_FALSE(thread.Join(10));
    }  // must neither terminate the process nor block
    stop->Set();
    // With the object gone there is nothing left to join, so the event set as the body's last step
    // is the proof that the thread ran on to its end.
    EXPECT_TRUE(finished->Wait(kPatienceMs));
}

TEST(Threads, PriorityCanBeLowered) {
    os::ManualResetEvent stop;
    os::Thread thread;
    // The body waits on stop so that the thread is still running when its priority is changed.
    ASSERT_EQ(thread.Start("low", [&] { stop.Wait(kPatienceMs); }), S_OK);
    EXPECT_EQ(thread.SetPriority(os::ThreadPriority::BelowNormal), S_OK);
    stop.Set();
    EXPECT_TRUE(thread.Join(kPatienceMs));
    // After the join the object holds no thread, so there is nothing to apply a priority to.
    EXPECT_EQ(thread.SetPriority(os::ThreadPriority::Normal), E_HANDLE);
}

TEST(CLock, IsReentrantAndExcludesOtherThreads) {
    os::CLock lock;
    {
        std::lock_guard<os::CLock> outer(lock);
        std::lock_guard<os::CLock> inner(lock);  // the owner may take it again
        // Starts as true so that the check passes only if the other thread's try_lock really
        // returned false. The attempt needs another thread, since the owner would simply enter
        // again.
        bool otherGotIt = true;
        std::thread other([&] { otherGotIt = lock.try_lock(); });
        other.join();
        EXPECT_FALSE(otherGotIt);
    }
    bool otherGotIt = false;
    std::thread other([&] {
        otherGotIt = lock.try_lock();
        if (otherGotIt)
            lock.unlock();
    });
    other.join();
    EXPECT_TRUE(otherGotIt) << "the lock must be free after as many unlocks as locks";
}

TEST(CLock, StandardGuardsGoThroughTheVirtualMethods) {
    struct Counting : os::CLock {
        int locks = 0, unlocks = 0;
        void Lock() override { ++locks; os::CLock::Lock(); }
        void Unlock() override { ++unlocks; os::CLock::Unlock(); }
    } lock;
    {
        // The guard's type is deduced as Counting here, while the unique_lock below names the base
        // class. Each must reach the overrides once for locking and once for unlocking, which
        // gives 2 and 2.
        std::scoped_lock guard(lock);
    }
    { std::unique_lock<os::CLock> guard(lock); }
    EXPECT_EQ(lock.locks, 2);
    EXPECT_EQ(lock.unlocks, 2);
}

// The thread that just let the lock go and asks again at once comes after one already waiting.
TEST(CFairLock, AWaitingThreadGetsItBeforeTheOneThatJustLetItGo) {
    os::CFairLock lock;
    std::atomic<bool> otherHadIt{false};
    lock.lock();
    std::thread other([&] {
        std::lock_guard<os::CLock> guard(lock);
        otherHadIt = true;
    });
    // The other thread must already be queued before the lock is let go. Otherwise this thread
    // could release and retake it before the other had even asked.
    ASSERT_TRUE(WaitUntil([&] { return lock.Waiting() == 1; }));
    lock.unlock();
    // With a waiter queued, this call has to block until the other thread has had the lock and
    // released it, so the flag is already true when it returns.
    lock.lock();
    EXPECT_TRUE(otherHadIt);
    lock.unlock();
    other.join();
}

TEST(CFairLock, WaitersGetItInTheOrderTheyAskedAndTheOwnerMayTakeItAgain) {
    os::CFairLock lock;
    std::vector<int> order;  // guarded by the lock
    lock.lock();
    lock.lock();
    std::thread first([&] {
        std::lock_guard<os::CLock> guard(lock);
        order.push_back(1);
    });
    // Starting the second thread only after the first is queued fixes the order of asking; the
    // scheduler could otherwise swap them.
    ASSERT_TRUE(WaitUntil([&] { return lock.Waiting() == 1; }));
    std::thread second([&] {
        std::lock_guard<os::CLock> guard(lock);
        order.push_back(2);
    });
    ASSERT_TRUE(WaitUntil([&] { return lock.Waiting() == 2; }));
    // This is the owner's third hold. It must not queue behind the two waiters, who are themselves
    // waiting for this thread.
    EXPECT_TRUE(lock.try_lock()) << "the owner takes it again";
    lock.unlock();
    lock.unlock();
    EXPECT_EQ(lock.Waiting(), 2u) << "still held once";
    // The two unlocks above took the holds from 3 to 1; this one brings them to 0 and lets the
    // first waiter in.
    lock.unlock();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Succeeds only if both waiters have released the lock and left the queue empty.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
