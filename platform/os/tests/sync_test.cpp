// Events, named threads and the re-entrant lock, with short bounded waits.
#include "os/clock.h"
#include "os/event.h"
#include "os/lock.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Milliseconds a call takes.
template <typename F>
uint64_t Elapsed(F&& f) {
    const uint64_t start = os::GetTickCount64();
    f();
    return os::GetTickCount64() - start;
}

TEST(AutoResetEvent, TimesOutWhenNotSet) {
    os::AutoResetEvent event;
    EXPECT_FALSE(event.Wait(0));
    const uint64_t waited = Elapsed([&] { EXPECT_FALSE(event.Wait(50)); });
    EXPECT_GE(waited, 50u);
    EXPECT_LT(waited, 1000u);
}

TEST(AutoResetEvent, ASetIsConsumedByOneWait) {
    os::AutoResetEvent event;
    event.Set();
    event.Set();  // two Sets before a Wait count as one
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    os::AutoResetEvent initially(true);
    EXPECT_TRUE(initially.Wait(0));
    initially.Set();
    initially.Reset();
    EXPECT_FALSE(initially.Wait(0));
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
    os::AutoResetEvent event;
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = event.Wait(5000); });
    std::this_thread::sleep_for(20ms);
    const uint64_t took = Elapsed([&] {
        event.Set();
        waiter.join();
    });
    EXPECT_TRUE(woken);
    EXPECT_LT(took, 1000u);
}

TEST(AutoResetEvent, EachSetReleasesExactlyOneOfTwoWaiters) {
    os::AutoResetEvent event;
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (event.Wait(300))
            ++woken;
    };
    std::thread a(wait), b(wait);
    std::this_thread::sleep_for(20ms);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 1);
}

TEST(ManualResetEvent, StaysSetAndWakesEveryWaiter) {
    os::ManualResetEvent event;
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (event.Wait(5000))
            ++woken;
    };
    std::thread a(wait), b(wait);
    std::this_thread::sleep_for(20ms);
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(10));
}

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
        stop.Wait(5000);
    }), S_OK);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(thread.Start("again", [] {}), E_UNEXPECTED);
    const uint64_t waited = Elapsed([&] { EXPECT_FALSE(thread.Join(50)); });
    EXPECT_GE(waited, 50u);
    EXPECT_LT(waited, 1000u);
    stop.Set();
    EXPECT_TRUE(thread.Join(5000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(name, "SlotThread");
    // A joined object starts a new thread.
    ASSERT_EQ(thread.Start("next", [] {}), S_OK);
    EXPECT_TRUE(thread.Join(5000));
}

TEST(Threads, ObjectDestroyedWhileItsThreadRunsLetsItFinish) {
    auto stop = std::make_shared<os::ManualResetEvent>();
    auto finished = std::make_shared<os::ManualResetEvent>();
    {
        os::Thread thread;
        ASSERT_EQ(thread.Start("straggler", [stop, finished] {
            stop->Wait(5000);
            finished->Set();
        }), S_OK);
        EXPECT_FALSE(thread.Join(10));
    }  // must neither terminate the process nor block
    stop->Set();
    EXPECT_TRUE(finished->Wait(5000));
}

TEST(Threads, PriorityCanBeLowered) {
    os::ManualResetEvent stop;
    os::Thread thread;
    ASSERT_EQ(thread.Start("low", [&] { stop.Wait(5000); }), S_OK);
    EXPECT_EQ(thread.SetPriority(os::ThreadPriority::BelowNormal), S_OK);
    stop.Set();
    thread.Join(5000);
    EXPECT_EQ(thread.SetPriority(os::ThreadPriority::Normal), E_HANDLE);
}

TEST(CLock, IsReentrantAndExcludesOtherThreads) {
    os::CLock lock;
    {
        std::lock_guard<os::CLock> outer(lock);
        std::lock_guard<os::CLock> inner(lock);  // the owner may take it again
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
        std::scoped_lock guard(lock);
    }
    { std::unique_lock<os::CLock> guard(lock); }
    EXPECT_EQ(lock.locks, 2);
    EXPECT_EQ(lock.unlocks, 2);
}

}  // namespace
