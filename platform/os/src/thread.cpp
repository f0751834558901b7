// Named threads, priorities and the join with a time-out; see os/thread.h.
#include "os/thread.h"

#include "os/event.h"

#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace os {
namespace {

// Cuts a name to the kernel's limit without splitting a UTF-8 sequence.
std::string KernelName(std::string_view name) {
    if (name.size() <= kMaxThreadName)
        return std::string(name);
    size_t n = kMaxThreadName;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    return std::string(name.substr(0, n));
}

int NiceOf(ThreadPriority priority) {
    switch (priority) {
    case ThreadPriority::Lowest: return 10;
    case ThreadPriority::BelowNormal: return 5;
    case ThreadPriority::Normal: return 0;
    case ThreadPriority::AboveNormal: return -5;
    case ThreadPriority::Highest: return -10;
    case ThreadPriority::TimeCritical: return -20;
    }
    return 0;
}

HRESULT SetPriorityOf(pid_t tid, ThreadPriority priority) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(priority)) != 0)
        return HRESULT_FROM_ERRNO(errno);
    return S_OK;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

void SetCurrentThreadName(std::string_view name) {
    pthread_setname_np(pthread_self(), KernelName(name).c_str());
}

std::string GetCurrentThreadName() {
    char name[kMaxThreadName + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0)
        return {};
    return name;
}

HRESULT SetCurrentThreadPriority(ThreadPriority priority) {
    return SetPriorityOf(CurrentTid(), priority);
}

// Shared between the owner and the thread, so that a detached thread can still report its end.
struct Thread::State {
    ManualResetEvent started;
    ManualResetEvent ended;
    pid_t tid = 0;  // written before `started` is set
};

Thread::~Thread() {
    if (!thread_.joinable())
        return;
    if (state_->ended.IsSet())
        thread_.join();
    else
        thread_.detach();
}

HRESULT Thread::Start(std::string_view name, std::function<void()> body) {
    if (thread_.joinable())
        return E_UNEXPECTED;
    auto state = std::make_shared<State>();
    try {
        thread_ = std::thread([state, n = KernelName(name), b = std::move(body)]() mutable {
            SetCurrentThreadName(n);
            state->tid = CurrentTid();
            state->started.Set();
            b();
            b = nullptr;  // the body's captures go before the end is reported
            state->ended.Set();
        });
    } catch (const std::system_error& e) {
        return HRESULT_FROM_ERRNO(e.code().value() ? e.code().value() : EAGAIN);
    }
    state_ = std::move(state);
    // The thread id is needed for SetPriority; the new thread publishes it at once.
    state_->started.Wait(kInfinite);
    return S_OK;
}

bool Thread::Join(uint32_t timeoutMs) {
    if (!thread_.joinable())
        return true;
    if (!state_->ended.Wait(timeoutMs))
        return false;
    thread_.join();
    return true;
}

void Thread::Detach() {
    if (thread_.joinable())
        thread_.detach();
}

bool Thread::IsRunning() const { return state_ && !state_->ended.IsSet(); }

HRESULT Thread::SetPriority(ThreadPriority priority) {
    if (!thread_.joinable() || !state_)
        return E_HANDLE;
    return SetPriorityOf(state_->tid, priority);
}

}  // namespace os
