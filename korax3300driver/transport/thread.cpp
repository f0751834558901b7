// CThread (see thread.h).
#include "transport/thread.h"

#include <comrt/activation.h>

#include <cfenv>

namespace korax3300 {
namespace {
// Runs a derived class's Run on its own named thread. Start launches the entry function, which
// records the thread id, sets the per-thread flag, initialises COM and calls Run. Stop goes
// through RequestStop and then joins.
thread_local bool t_driverThread = false;
}  // namespace

bool CThread::OnDriverThread() { return t_driverThread; }

HRESULT CThread::Start(std::string_view name, std::shared_ptr<void> keepAlive) {
    name_ = std::string(name.substr(0, kMaxName));
    // Set before the thread exists, so a RequestStop made right after Start finds 1 and its 2 is
    // not overwritten.
    runState_ = 1;
    HRESULT hr = thread_.Start(name_, [this, keepAlive = std::move(keepAlive)]() mutable {
        id_ = std::this_thread::get_id();
        t_driverThread = true;
        std::fesetround(FE_TONEAREST);
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Run();
        if (SUCCEEDED(init)) CoUninitialize();
        runState_ = 0;
        keepAlive.reset();  // may destroy this object; nothing of it is touched afterwards
    });
    if (FAILED(hr)) runState_ = 0;
    return hr;
}

void CThread::RequestStop() {
    int running = 1;
    // Only 1 becomes 2; an ended thread stays at 0.
    runState_.compare_exchange_strong(running, 2);
}

bool CThread::Stop(uint32_t timeoutMs) {
    RequestStop();
    if (id_.load() == std::this_thread::get_id()) return true;
    if (!thread_.HasThread()) return true;
    return thread_.Join(timeoutMs);
}

HRESULT CThread::SetPriority(os::ThreadPriority priority) { return thread_.SetPriority(priority); }

}  // namespace korax3300
