// A window-less interface for tests: its questions are answered by a script, and every
// message, dialog and posted status is kept.
#pragma once

#include "headless_ui.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace flashwright::test {

struct ShownMessage {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

// Answers from a script; records what was asked and every posted status.
class CScriptedUi : public CHeadlessUi {
public:
    void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override {
        messages.push_back({std::string(text), std::string(caption), icon});
    }
    std::optional<std::string> AskPassword() override {
        ++passwordDialogs;
        if (passwords.empty()) return std::nullopt;
        auto answer = passwords.front();
        passwords.pop_front();
        return answer;
    }
    bool ConfirmUpgradeWarning(std::string_view version, std::string_view minimum) override {
        warnings.push_back(std::string(version) + "|" + std::string(minimum));
        return confirmUpgrade;
    }
    bool ConfirmDowngrade(std::string_view type, std::string_view version, std::string_view sorvane) override {
        downgrades.push_back(std::string(type) + "|" + std::string(version) + "|" + std::string(sorvane));
        return confirmDowngrade;
    }
    void ShowUpgradeNotPossible() override { ++notPossibleDialogs; }
    bool RunInstallingDialog(IRebootWait& wait) override {
        ++installingDialogs;
        if (installing) return installing(wait);
        return CHeadlessUi::RunInstallingDialog(wait);
    }
    // Without `ticks` the timer never fires: only the workers' statuses move the engine.
    void StartTimer(int timerId, int intervalMs) override {
        if (ticks) CHeadlessUi::StartTimer(timerId, intervalMs);
    }
    void PostSlotStatus(int row, SlotStatus status) override {
        {
            std::lock_guard lock(postedMutex);
            postedLog.emplace_back(row, status);
        }
        CHeadlessUi::PostSlotStatus(row, status);
    }
    std::vector<std::pair<int, SlotStatus>> Posted() {
        std::lock_guard lock(postedMutex);
        return postedLog;
    }
    bool HasMessage(std::string_view part) const {
        for (const ShownMessage& m : messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }

    std::vector<ShownMessage> messages;
    std::deque<std::optional<std::string>> passwords;  // answers of the password dialog; empty: cancel
    int passwordDialogs = 0;
    bool confirmUpgrade = true;
    std::vector<std::string> warnings;
    bool confirmDowngrade = false;
    std::vector<std::string> downgrades;
    int notPossibleDialogs = 0;
    int installingDialogs = 0;
    std::function<bool(IRebootWait&)> installing;  // replaces the headless wait when set
    bool ticks = true;

private:
    std::mutex postedMutex;
    std::vector<std::pair<int, SlotStatus>> postedLog;
};

// Generous bounds: the tests run on loaded machines.
inline constexpr uint32_t kWaitMs = 60000;

}  // namespace flashwright::test
