// CHeadlessUi: the window-less half of IUpgradeUi, for the batch mode and the tests. It keeps
// what a dialog would show (controls, table, status line, progress, mainframe entries), queues
// posted slot statuses, runs the timer, and delivers both to an engine from Pump on the thread
// that calls it, which is then this interface's main thread. The questions (message boxes and
// dialogs) are left to the class that knows how to answer them.
//
// Delivery order inside Pump: every queued status first, then a due timer tick, so a tick never
// overtakes a status posted before it.
#pragma once

#include "upgrade_engine.h"
#include "upgrade_ui.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace flashwright {

class CHeadlessUi : public IUpgradeUi {
public:
    // The installing dialog: Start, then wait for the return, a tick a second, giving up after
    // `ticks` ticks (kInstallingTicks, as the dialog; tests shorten it).
    bool RunInstallingDialog(IRebootWait& wait) override;
    void SetInstallingTicks(int ticks) { installingTicks_ = ticks; }

    void SetPackagePath(std::string_view path) override { packagePath_ = path; }
    void EnableControl(DialogControl control, bool enabled) override { enabled_[control] = enabled; }
    void SetUpgradeButtonText(std::string_view text) override { upgradeButtonText_ = text; }
    void ClearMainframes() override;
    void MainframeAnnounced(std::string entryText) override;
    std::string MainframeText() override { return mainframeText_; }
    void SetMainframeText(std::string text) { mainframeText_ = std::move(text); }

    void SetTableItems(std::vector<TableItem> items) override { table_ = std::move(items); }
    void ClearTable() override { table_.clear(); }
    void UpdateTableItem(int listIndex, const TableItem& item) override;
    void FocusTable() override {}

    void SetStatusText(std::string_view text) override { statusText_ = text; }
    void SetProgress(int percent) override { progress_ = percent; }
    void SetWaitCursor(bool) override {}

    void PostSlotStatus(int row, SlotStatus status) override;
    void StartTimer(int timerId, int intervalMs) override;
    void StopTimer(int timerId) override;
    void EndDialog(int result) override { endResult_ = result; }

    // Delivers posted statuses and timer ticks to `engine` until `until()` holds (checked after
    // each delivery) or timeoutMs pass; true when `until()` held.
    bool Pump(CUpgradeEngine& engine, const std::function<bool()>& until, uint32_t timeoutMs);
    // Waits up to timeoutMs until `found` holds for the announced entries (any thread).
    bool WaitForMainframes(const std::function<bool(const std::vector<std::string>&)>& found, uint32_t timeoutMs);
    std::vector<std::string> Mainframes() const;

    // What a dialog would show now.
    bool Enabled(DialogControl control) const;
    const std::string& UpgradeButtonText() const { return upgradeButtonText_; }
    const std::vector<TableItem>& Table() const { return table_; }
    const std::string& StatusText() const { return statusText_; }
    int Progress() const { return progress_; }
    int EndResult() const { return endResult_; }  // 0 while no end was asked for
    const std::string& PackagePath() const { return packagePath_; }

private:
    int installingTicks_ = kInstallingTicks;
    std::string packagePath_;
    std::map<DialogControl, bool> enabled_;
    std::string upgradeButtonText_ = "&Upgrade Now";
    std::string mainframeText_;
    std::vector<TableItem> table_;
    std::string statusText_;
    int progress_ = 0;
    int endResult_ = 0;

    mutable std::mutex mutex_;  // guards what other threads reach: the queue and the entries
    std::condition_variable changed_;
    std::deque<std::pair<int, SlotStatus>> posted_;
    std::vector<std::string> mainframes_;
    int timerId_ = 0;  // 0: no timer
    int timerIntervalMs_ = 0;
    uint64_t nextTickMs_ = 0;
};

}  // namespace flashwright
