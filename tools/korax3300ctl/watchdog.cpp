// The bounds and signals of a korax3300ctl run (see korax3300ctl.h). The command runs on a
// thread of its own and the main thread watches it, so that nothing the driver or a mainframe
// does can keep the program past its bound:
//  1. Each step of a command names what it waits for and how long it may take (Step); a step
//     that overruns ends the process at once with its message and exit code, since the call that
//     overran cannot be called back (ending the process closes the connection under it, which a
//     mainframe takes as a pulled cable).
//  2. SIGINT and SIGTERM are taken by the main thread alone (every thread blocks them). Unless
//     the command has taken them over (HandleInterrupt), the process ends at once with 130 or
//     143. A command that has runs its stop on a thread of its own and gets kStopBound to end;
//     a second signal ends the process at once.
//  3. A run that was interrupted, or whose command left a call behind (Bounded), ends through
//     ExitNow, never through the static destructors: a driver call may still be running.
#include "korax3300ctl.h"

#include <comrt/activation.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace korax3300ctl {
namespace {

using Clock = std::chrono::steady_clock;

struct RunState {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    int exit = kOk;
    // The step under way (rule 1); none while `overrun` is empty.
    std::string overrun;
    Clock::time_point deadline;
    int overrunExit = kTimedOut;
    // Signals (rule 2).
    int signal = 0;
    int signals = 0;
    bool takenOver = false;
    std::function<void()> stop;
};

RunState& TheWatch() {
    static RunState* watch = new RunState;  // never destroyed: threads left behind may still use it
    return *watch;
}

sigset_t Interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::string Seconds(Clock::duration d) { return Number(std::chrono::duration<double>(d).count()) + " s"; }

}  // namespace

void BlockInterrupts() {
    sigset_t set = Interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[noreturn]] void ExitNow(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

void Step(std::string overrun, std::chrono::milliseconds bound, int exit) {
    RunState& w = TheWatch();
    std::lock_guard lock(w.mutex);
    const Clock::time_point deadline = Clock::now() + bound;
    // Once a command is stopping after a signal, no step of it gets longer than its stop bound.
    if (w.signal && !w.overrun.empty() && deadline > w.deadline) {
        w.overrunExit = exit;
        return;
    }
    w.overrun = std::move(overrun);
    w.deadline = deadline;
    w.overrunExit = exit;
    w.wake.notify_all();
}

std::string WithinText(std::chrono::milliseconds bound) { return "within " + Seconds(bound); }

void HandleInterrupt(std::function<void()> stop) {
    RunState& w = TheWatch();
    std::unique_lock lock(w.mutex);
    w.takenOver = true;
    std::swap(w.stop, stop);
    lock.unlock();
    // The previous stop (and what it holds, a driver object) goes outside the lock.
}

bool Interrupted() {
    RunState& w = TheWatch();
    std::lock_guard lock(w.mutex);
    return w.signal != 0;
}

int InterruptExit() {
    RunState& w = TheWatch();
    std::lock_guard lock(w.mutex);
    return 128 + w.signal;
}

bool Bounded(const std::function<void()>& call, std::chrono::milliseconds bound) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call] {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        call();
        if (SUCCEEDED(init)) CoUninitialize();
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->wake.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    return shared->wake.wait_for(lock, bound, [&] { return shared->done; });
}

int Supervise(const std::function<int()>& command) {
    RunState& w = TheWatch();
    std::thread([] {
        sigset_t set = Interrupts();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            RunState& w = TheWatch();
            std::lock_guard lock(w.mutex);
            if (!w.signal) w.signal = sig;
            ++w.signals;
            w.wake.notify_all();
        }
    }).detach();
    std::thread worker([&command] {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        int exit = command();
        if (SUCCEEDED(init)) CoUninitialize();
        RunState& w = TheWatch();
        std::lock_guard lock(w.mutex);
        w.done = true;
        w.exit = exit;
        w.wake.notify_all();
    });
    std::unique_lock lock(w.mutex);
    int handledSignals = 0;
    for (;;) {
        if (w.done) {
            const int exit = w.exit;
            const bool interrupted = w.signal != 0;
            lock.unlock();
            worker.join();
            if (interrupted) ExitNow(exit);  // rule 3: its stop may still be inside the driver
            return exit;
        }
        if (w.signals > handledSignals) {
            const int exit = 128 + w.signal;
            if (!w.takenOver || handledSignals > 0) {
                std::cerr << "korax3300ctl: interrupted\n";
                ExitNow(exit);
            }
            handledSignals = w.signals;
            if (std::function<void()> stop = w.stop) {
                std::thread([stop] {
                    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                    stop();
                    if (SUCCEEDED(init)) CoUninitialize();
                }).detach();
            }
            w.overrun = "interrupted; the command did not stop " + WithinText(kStopBound) + ", so it was ended";
            w.deadline = Clock::now() + kStopBound;
            w.overrunExit = exit;
            continue;
        }
        if (!w.overrun.empty() && Clock::now() >= w.deadline) {
            std::cerr << "korax3300ctl: " << w.overrun << "\n";
            ExitNow(w.overrunExit);
        }
        if (w.overrun.empty())
            w.wake.wait(lock);
        else
            w.wake.wait_until(lock, w.deadline);
    }
}

}  // namespace korax3300ctl
