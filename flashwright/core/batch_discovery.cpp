// Discovery of the batch mode (see batch_discovery.h).
#include "batch_discovery.h"

#include "version_rules.h"

#include <os/clock.h>

#include <algorithm>
#include <cstdio>

namespace flashwright {
namespace {

constexpr uint32_t kLookMs = 100;  // how often the wait looks at the run's stop
constexpr uint32_t kSlackMs = 5000;  // the discovery's own loop beyond its bound, for the supervisor

}  // namespace

void SplitEntry(const std::string& entry, std::string* address, std::string* name) {
    const size_t open = entry.find(" ( ");
    *address = entry.substr(0, open == std::string::npos ? entry.find(' ') : open);
    name->clear();
    if (open != std::string::npos && entry.size() >= open + 5 && entry.compare(entry.size() - 2, 2, " )") == 0)
        *name = entry.substr(open + 3, entry.size() - open - 5);
}

bool MainframeMatches(const AnnouncedMainframe& m, const std::string& wanted, bool bySerial) {
    return EqualsNoCase(m.entry, wanted) || EqualsNoCase(m.address, wanted) ||
           (!m.name.empty() && EqualsNoCase(m.name, wanted)) ||
           (bySerial && !m.serial.empty() && EqualsNoCase(m.serial, wanted));
}

void CDiscoveryUi::ShowMessage(std::string_view text, std::string_view, MessageIcon) {
    board_.Print(std::string(text));
}

bool CDiscoveryUi::ConfirmUpgradeWarning(std::string_view version, std::string_view minimum) {
    board_.Print("flashwright: this package (version " + std::string(version) + ") needs the Sorvane software " +
                 std::string(minimum) + " or higher on this workstation; the batch run answers its warning with Upgrade");
    return true;
}

std::vector<AnnouncedMainframe> DiscoverMainframes(CUpgradeEngine& engine, CDiscoveryUi& ui, CBatchRun& run) {
    const BatchOptions& o = run.Options();
    const BatchBounds& b = o.bounds;
    std::vector<AnnouncedMainframe> found;
    auto matched = [&](const std::string& wanted) {
        return std::any_of(found.begin(), found.end(), [&](const auto& m) { return MainframeMatches(m, wanted); });
    };
    auto allMatched = [&] { return std::all_of(o.mainframes.begin(), o.mainframes.end(), matched); };

    const uint64_t start = os::GetTickCount64();
    uint64_t asking = 0;  // time spent asking serial numbers lengthens the bound by as much
    uint64_t lastNew = start;
    auto enterDiscovery = [&] {
        const uint64_t end = start + b.settleMs + b.discoveryMs + asking;
        run.EnterMain("discovery", end - std::min(end, os::GetTickCount64()) + kSlackMs);
    };
    enterDiscovery();
    char settle[32];
    std::snprintf(settle, sizeof settle, "%.1f", b.settleMs / 1000.0);
    run.Board().Print(std::string("flashwright: looking for mainframes until none has been announced for ") + settle +
                      " s" + (o.mainframes.empty() ? "" : " or every one named is found"));
    engine.Scan();
    // The end of the wait: the settle time after the last announcement, within the bound.
    auto end = [&] { return std::min(lastNew + b.settleMs, start + b.settleMs + b.discoveryMs + asking); };
    auto namedByText = [&](const AnnouncedMainframe& m) {
        return std::any_of(o.mainframes.begin(), o.mainframes.end(),
                           [&](const std::string& wanted) { return MainframeMatches(m, wanted, false); });
    };
    while (run.Stopping() == CBatchRun::Stop::None) {
        for (const std::string& entry : ui.Mainframes()) {
            if (std::any_of(found.begin(), found.end(), [&](const auto& m) { return m.entry == entry; })) continue;
            AnnouncedMainframe m;
            m.entry = entry;
            SplitEntry(entry, &m.address, &m.name);
            found.push_back(std::move(m));
            lastNew = os::GetTickCount64();
        }
        const bool lastLook = os::GetTickCount64() >= end();
        // A name that no announcement's text matches may be a serial number: ask the mainframes.
        // One that a name matches by its text is asked only at the end (a mainframe named twice):
        // until then the names left are rather of mainframes still to announce themselves, and
        // every question costs the driver a mainframe object.
        for (AnnouncedMainframe& m : found) {
            if (m.asked || allMatched() || run.Stopping() != CBatchRun::Stop::None) continue;
            if (!lastLook && namedByText(m)) continue;
            run.EnterMain("identification", b.identifyMs);
            run.CountIdentification();
            const uint64_t before = os::GetTickCount64();
            std::string xml;
            if (SUCCEEDED(engine.MainframeInfo(m.address, &xml))) m.serial = ReadSerialNumber(xml);
            m.asked = true;
            asking += os::GetTickCount64() - before;
            enterDiscovery();
        }
        if ((!o.mainframes.empty() && allMatched()) || lastLook) break;
        const uint64_t now = os::GetTickCount64();
        if (now >= end()) break;
        const size_t known = found.size();
        ui.WaitForMainframes([&](const std::vector<std::string>& entries) { return entries.size() > known; },
                             static_cast<uint32_t>(std::min<uint64_t>(end() - now, kLookMs)));
    }
    run.LeaveMain();
    return found;
}

std::string FoundText(const std::vector<AnnouncedMainframe>& found) {
    if (found.empty()) return "none";
    std::string text;
    for (const AnnouncedMainframe& m : found)
        text += (text.empty() ? "" : "; ") + m.entry + (m.serial.empty() ? "" : " [serial " + m.serial + "]");
    return text;
}

}  // namespace flashwright
