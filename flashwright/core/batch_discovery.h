// Discovery of the batch mode: which mainframes the driver announces, and which of them the
// command line chose.
//
// The driver is asked once (PollForMainframes); mainframes the driver finds later announce
// themselves when it does. Discovery ends when no new mainframe has been announced for the
// settle time (--settle, default 5 s: a mainframe that is still being enumerated when the run
// starts, or was plugged in just before, announces itself within a few seconds), after at most
// the settle time and BatchBounds::discoveryMs more, or as soon as every --mainframe NAME has
// been found.
//
// NAME matches, without regard to case, a mainframe's whole entry ("address ( name )"), its
// address, its display name, or its serial number. The serial number is asked of the mainframe
// (its information's SerialNumber) only while some NAME has matched nothing by the texts of the
// announcements, once per mainframe (each asking is bounded by BatchBounds::identifyMs).
#pragma once

#include "batch_run.h"
#include "headless_ui.h"

#include <string>
#include <vector>

namespace flashwright {

struct AnnouncedMainframe {
    std::string entry, address, name;
    std::string serial;
    bool asked = false;  // the serial number was asked for (empty when the mainframe did not say)
};

// Entry "address ( name )": its address and name (no name when it has no such form).
void SplitEntry(const std::string& entry, std::string* address, std::string* name);
bool MainframeMatches(const AnnouncedMainframe& mainframe, const std::string& wanted, bool bySerial = true);

// The window-less interface of the discovery's engine: nothing to answer but the package's
// warnings, which are printed.
class CDiscoveryUi final : public CHeadlessUi {
public:
    explicit CDiscoveryUi(CBatchBoard& board) : board_(board) {}
    void ShowMessage(std::string_view text, std::string_view, MessageIcon) override;
    std::optional<std::string> AskPassword() override { return std::nullopt; }
    bool ConfirmUpgradeWarning(std::string_view version, std::string_view minimum) override;
    bool ConfirmDowngrade(std::string_view, std::string_view, std::string_view) override { return false; }
    void ShowUpgradeNotPossible() override {}

private:
    CBatchBoard& board_;
};

// Discovers through `engine` (its package loaded), the main thread's phases announced to run.
// Returns what was announced, serials asked where needed; stops early when the run stops.
std::vector<AnnouncedMainframe> DiscoverMainframes(CUpgradeEngine& engine, CDiscoveryUi& ui, CBatchRun& run);

// "A ( A ) [serial IES1]; B ( B )", or "none".
std::string FoundText(const std::vector<AnnouncedMainframe>& found);

}  // namespace flashwright
