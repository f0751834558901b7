// CHeadlessUi: queue, timer, entries and the pump (see headless_ui.h).
#include "headless_ui.h"

#include "version_rules.h"

#include <os/clock.h>

#include <algorithm>
#include <chrono>

namespace flashwright {

// Stands in for a dialog by keeping its state in members and turning events from other threads
// into engine calls on the pumping thread. Posting threads fill the queue and the entries under
// mutex_ and signal changed_, on which Pump and WaitForMainframes sleep. Controls, table and texts
// are not locked, so they belong to the pumping thread. RunInstallingDialog bypasses the queue and
// simply blocks; its false means a failed start as well as a wait that ran out.
bool CHeadlessUi::RunInstallingDialog(IRebootWait& wait) {
    if (FAILED(wait.Start())) {
        // The reboot was not sent: the dialog would tick to its end; nothing will come back.
        return false;
    }
    for (int tick = 0; tick < installingTicks_; ++tick)
        if (wait.WaitForReturn(kInstallingTickMs)) return true;
    return false;
}

void CHeadlessUi::ClearMainframes() {
    std::lock_guard lock(mutex_);
    mainframes_.clear();
    mainframeText_.clear();
}

void CHeadlessUi::MainframeAnnounced(std::string entryText) {
    {
        std::lock_guard lock(mutex_);
        const bool known = std::any_of(mainframes_.begin(), mainframes_.end(),
                                       [&](const std::string& e) { return EqualsNoCase(e, entryText); });
        // Entries differing only in case are one mainframe, and the spelling announced first is
        // kept.
        if (!known) mainframes_.push_back(std::move(entryText));
    }
    changed_.notify_all();
}

std::vector<std::string> CHeadlessUi::Mainframes() const {
    std::lock_guard lock(mutex_);
    return mainframes_;
}

void CHeadlessUi::UpdateTableItem(int listIndex, const TableItem& item) {
    // An index outside the table, such as -1 or one from before ClearTable, is ignored.
    if (listIndex >= 0 && static_cast<size_t>(listIndex) < table_.size()) table_[static_cast<size_t>(listIndex)] = item;
}

void CHeadlessUi::PostSlotStatus(int row, SlotStatus status) {
    {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(row, status);
    }
    changed_.notify_all();
}

void CHeadlessUi::StartTimer(int timerId, int intervalMs) {
    std::lock_guard lock(mutex_);
    timerId_ = timerId;
    // With an interval of 0 the timer would be due on each round of Pump, which would then never
    // get to its deadline test.
    timerIntervalMs_ = std::max(intervalMs, 1);
    nextTickMs_ = os::GetTickCount64() + static_cast<uint64_t>(timerIntervalMs_);
}

void CHeadlessUi::StopTimer(int timerId) {
    std::lock_guard lock(mutex_);
    if (timerId_ == timerId) timerId_ = 0;
}

bool CHeadlessUi::Enabled(DialogControl control) const {
    const auto it = enabled_.find(control);
    return it != enabled_.end() && it->second;
}

bool CHeadlessUi::Pump(CUpgradeEngine& engine, const std::function<bool()>& until, uint32_t timeoutMs) {
    const uint64_t deadline = os::GetTickCount64() + timeoutMs;
    for (;;) {
        // Called without the mutex, so the condition may use Mainframes(), which locks it.
        if (until()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.empty()) {
            const auto [row, status] = posted_.front();
            posted_.pop_front();
            // The engine may call back into PostSlotStatus or StartTimer, which take this
            // non-recursive mutex, so it must be free here.
            lock.unlock();
            engine.OnSlotStatus(row, status);
            continue;
        }
        const uint64_t now = os::GetTickCount64();
        if (timerId_ != 0 && now >= nextTickMs_) {
            const int id = timerId_;
            // Counted from now, so missed ticks are not made up: with a 1000 ms interval, a tick
            // due at 5000 but reached at 7300 is delivered once and the next is due at 8300.
            nextTickMs_ = now + static_cast<uint64_t>(timerIntervalMs_);
            lock.unlock();
            engine.OnTimer(id);
            continue;
        }
        if (now >= deadline) return until();
        uint64_t wakeAt = deadline;
        if (timerId_ != 0) wakeAt = std::min(wakeAt, nextTickMs_);
        // Here now is below both the deadline and any next tick, so the unsigned difference cannot
        // wrap. An early wake-up only starts another round.
        changed_.wait_for(lock, std::chrono::milliseconds(wakeAt - now));
    }
}

bool CHeadlessUi::WaitForMainframes(const std::function<bool(const std::vector<std::string>&)>& found,
                                    uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must use the list it is given and not call
    // Mainframes().
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return found(mainframes_); });
}

}  // namespace flashwright
