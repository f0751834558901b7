// CBatchSession: one mainframe's log-on, plan, upload, reboot and check (see batch_session.h).
#include "batch_session.h"

#include "headless_ui.h"
#include "upgrade_engine.h"
#include "upgrade_progress.h"

#include <comrt/activation.h>

#include <algorithm>

namespace flashwright {

// The window-less interface of one session: questions answered by the flags, messages kept as
// notes, progress to the board.
class CBatchUi final : public CHeadlessUi {
public:
    CBatchUi(CBatchRun& run, size_t index) : run_(run), index_(index) {
        SetInstallingTicks(run.Options().bounds.installingTicks);
    }

    void ShowMessage(std::string_view text, std::string_view, MessageIcon icon) override {
        run_.Update(index_, [&](MainframeOutcome& m) { m.notes.emplace_back(text); });
        if (icon == MessageIcon::Information) run_.Board().Note(index_, std::string(text));
    }
    std::optional<std::string> AskPassword() override {
        askedPassword = true;
        return run_.Password();
    }
    bool ConfirmUpgradeWarning(std::string_view, std::string_view) override { return true; }
    bool ConfirmDowngrade(std::string_view, std::string_view, std::string_view) override {
        const bool allowed = run_.Options().allowDowngrade;
        if (allowed)
            run_.Update(index_, [](MainframeOutcome& m) {
                m.notes.emplace_back("the downgrade was accepted (--allow-downgrade)");
            });
        return allowed;
    }
    void ShowUpgradeNotPossible() override {
        run_.Update(index_, [](MainframeOutcome& m) {
            m.notes.emplace_back("The firmware within this mainframe can\u2019t be upgraded");
        });
    }
    bool RunInstallingDialog(IRebootWait& wait) override {
        run_.Released(index_);  // the engine has disconnected before it reboots
        if (run_.GivenUp(index_) || run_.Stopping() != CBatchRun::Stop::None) return false;
        run_.Board().SetPhase(index_, "rebooting");
        rebootSent = SUCCEEDED(wait.Start());
        if (!rebootSent) return false;
        run_.Board().SetPhase(index_, "waiting for it to come back");
        const int ticks = run_.Options().bounds.installingTicks;
        for (int tick = 0; tick < ticks && !cameBack; ++tick) {
            if (run_.GivenUp(index_)) break;
            cameBack = wait.WaitForReturn(kInstallingTickMs);
        }
        return cameBack;
    }
    void SetStatusText(std::string_view text) override {
        CHeadlessUi::SetStatusText(text);
        const size_t lineBreak = text.find("\r\n");
        detail_ = lineBreak == std::string_view::npos ? std::string(text) : std::string(text.substr(lineBreak + 2));
    }
    void SetProgress(int percent) override {
        CHeadlessUi::SetProgress(percent);
        if (uploading) run_.Board().SetProgress(index_, percent, detail_);
    }

    bool askedPassword = false;
    bool uploading = false;
    bool rebootSent = false;
    bool cameBack = false;

private:
    CBatchRun& run_;
    size_t index_;
    std::string detail_;
};

namespace {

bool TimedOut(HRESULT hr) {
    return hr == RPC_E_TIMEOUT;
}

// What the driver said about a log-on that could not reach the mainframe. Its description may
// name the cause alone ("Request 0x105C could not be sent: ..."): what the code means leads it.
std::string UnreachableText(HRESULT hr, const std::string& driverSays) {
    if (driverSays.empty()) return "no reason given";
    const bool unreachable = ClassifyConnectFailure(hr) == ConnectFailure::Unreachable;
    if (!unreachable || driverSays.find("cannot be reached") != std::string::npos) return driverSays;
    return "the mainframe cannot be reached: " + driverSays;
}

}  // namespace

void CBatchSession::Run() {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        CBatchUi ui(run_, index_);
        UpgradeOptions options;
        options.hideNonExist = true;
        options.batch = true;
        options.requireSignature = run_.Options().requireSignature;
        options.earlierCheck = run_.PackageCheck();
        CUpgradeEngine engine(ui, options);
        Upgrade(engine, ui);
        (void)run_.Enter(index_, BatchPhase::Teardown, run_.Options().bounds.teardownMs);
    }  // the engine stops its workers and lets the connection go
    run_.Released(index_);
    if (com) CoUninitialize();
    run_.Ended(index_);
}

void CBatchSession::Disconnect(CUpgradeEngine& engine) {
    engine.CancelReboot();
    engine.ResetConnection(false);
    run_.Released(index_);
}

bool CBatchSession::WithConnection(BatchPhase phase, uint64_t boundMs, const char* what,
                                   const std::function<bool()>& connect) {
    CBatchBoard& board = run_.Board();
    auto waiting = [&] {
        (void)run_.Enter(index_, phase);  // no bound while it waits
        board.SetPhase(index_, "waiting for the driver's connection");
    };
    for (;;) {
        run_.TakeConnection(index_, waiting);
        // The phase's bound counts from here: the wait for the connection is bounded by the
        // phases of the sessions that held it.
        if (!run_.Enter(index_, phase, boundMs)) return false;
        board.SetPhase(index_, what);
        const uint64_t generation = run_.Generation();
        if (connect()) return true;
        waiting();
        run_.DriverBusy(index_, generation);
    }
}

uint64_t CBatchSession::UploadBoundMs(const CUpgradeEngine& engine) const {
    const BatchBounds& b = run_.Options().bounds;
    const uint64_t speed = static_cast<uint64_t>(std::max<int32_t>(engine.Package().WriteSpeed, 1));
    uint64_t expectedMs = 0;
    for (const CSlotRow& row : engine.Rows()) {
        if (!row.program || !row.image) continue;
        const uint64_t bySize = row.image->DecodedSize() * 1000 / speed;
        expectedMs += std::max<uint64_t>(bySize, static_cast<uint64_t>(std::max(row.image->Duration, 0)) * 1000);
    }
    return b.uploadBaseMs + b.uploadFactor * expectedMs;
}

void CBatchSession::Upgrade(CUpgradeEngine& engine, CBatchUi& ui) {
    const BatchOptions& o = run_.Options();
    const BatchBounds& b = o.bounds;
    CBatchBoard& board = run_.Board();
    if (!run_.Enter(index_, BatchPhase::LogOn, b.logOnMs)) return;
    board.SetPhase(index_, "loading the package");
    if (!engine.LoadPackage(o.package)) {
        if (engine.PackageCheck().refused) {
            // The discovery's check passed it: the package (or a trusted key) changed since.
            std::string why = engine.PackageCheck().RefusalText();
            std::replace(why.begin(), why.end(), '\n', ' ');
            Finish(outcome::kPackageRefused,
                   "after the run's check had passed it, the package's check when this mainframe's session opened it "
                   "refused it: " + why + "; nothing was loaded");
            return;
        }
        Finish(outcome::kUnreachable, "the package or its driver cannot be used: " +
                                          (engine.Refusal().empty() ? std::string("no reason given") : engine.Refusal()));
        return;
    }
    ui.SetMainframeText(entry_);

    // Log-on, waiting for the connection while the driver holds another one.
    CUpgradeEngine::LogOnResult logOn;
    if (!WithConnection(BatchPhase::LogOn, b.logOnMs, "logging on", [&] {
            logOn = engine.LogOnTo(entry_);
            return logOn != CUpgradeEngine::LogOnResult::DriverBusy;
        }))
        return;
    std::vector<ImageOutcome> images = engine.DescribePlan(o.dryRun);
    const std::string serial = engine.SerialNumber();
    run_.Update(index_, [&](MainframeOutcome& m) {
        m.serial = serial;
        m.images = images;
    });
    auto notLoaded = [&](const char* why) {
        run_.Update(index_, [&](MainframeOutcome& m) {
            for (ImageOutcome& i : m.images)
                if (i.result == outcome::kToLoad || i.result == outcome::kWouldUpgrade ||
                    i.reason == "the plan did not mark it") {
                    i.result = outcome::kNotLoaded;
                    i.reason = why;
                }
        });
    };
    const std::string driverSays = engine.ConnectError();
    switch (logOn) {
        case CUpgradeEngine::LogOnResult::Unreachable:
            Disconnect(engine);
            if (TimedOut(engine.ConnectResult()))
                Finish(outcome::kTimedOut, "the mainframe did not answer the log-on within the driver's time-out: " +
                                               driverSays);
            else
                Finish(outcome::kUnreachable, "the log-on failed: " + UnreachableText(engine.ConnectResult(), driverSays));
            return;
        case CUpgradeEngine::LogOnResult::PasswordRefused:
            Disconnect(engine);
            if (ui.askedPassword && !run_.Password())
                Finish(outcome::kPasswordMissing,
                       "the mainframe refused the upgrader account and the password derived from the package; give "
                       "its password with --password-stdin (" + driverSays + ")");
            else
                Finish(outcome::kPasswordRefused,
                       "the mainframe did not accept the log-on with the password given (" + driverSays + ")");
            return;
        case CUpgradeEngine::LogOnResult::Failed:
        case CUpgradeEngine::LogOnResult::DriverBusy:
            notLoaded("the mainframe was refused");
            Disconnect(engine);  // a plan that failed leaves the connection up
            Finish(outcome::kRefused, engine.Refusal().empty() ? "the log-on failed" : engine.Refusal());
            return;
        case CUpgradeEngine::LogOnResult::Connected:
            break;
    }
    if (engine.DowngradeRefused() || engine.StoppedByRule() || engine.ImageUnreadable()) {
        notLoaded("the mainframe was refused");
        Disconnect(engine);
        Finish(outcome::kRefused, engine.Refusal() + (engine.ImageUnreadable() ? "; nothing was loaded" : ""));
        return;
    }
    const size_t marked = static_cast<size_t>(
        std::count_if(engine.Rows().begin(), engine.Rows().end(), [](const CSlotRow& r) { return r.program; }));
    if (marked == 0) {
        Disconnect(engine);
        Finish(outcome::kUpToDate, "the mainframe has the package's versions");
        return;
    }
    if (o.dryRun) {
        Disconnect(engine);
        Finish(outcome::kWouldUpgrade, std::to_string(marked) + " image" + (marked == 1 ? "" : "s") +
                                           " would be loaded (--dry-run: nothing was loaded or rebooted)");
        return;
    }

    // The upload.
    run_.Update(index_, [](MainframeOutcome& m) {
        for (ImageOutcome& i : m.images)
            if (i.result == outcome::kToLoad) i.result = outcome::kUploading;
    });
    if (!run_.Enter(index_, BatchPhase::Upload, UploadBoundMs(engine))) {
        Disconnect(engine);
        return;
    }
    board.SetPhase(index_, "uploading");
    ui.uploading = true;
    engine.StartUpgrade();
    ui.Pump(
        engine, [&] { return !engine.UpgradeRunning() || run_.GivenUp(index_); }, UINT32_MAX);
    ui.uploading = false;
    if (run_.GivenUp(index_)) return;
    bool failed = false;
    run_.Update(index_, [&](MainframeOutcome& m) {
        for (const CSlotRow& row : engine.Rows()) {
            if (!row.program) continue;
            for (ImageOutcome& i : m.images) {
                if (i.slot != row.slotName || i.moduleType != row.moduleType || i.image != row.imageName) continue;
                i.result = row.failed ? outcome::kImageFailed : outcome::kLoaded;
                i.reason = row.failed ? "its load failed" : "";
            }
            failed = failed || row.failed;
        }
    });
    const bool stopping = run_.Stopping() != CBatchRun::Stop::None;
    if (failed && (engine.KoraxFlag() || o.noReboot || stopping)) {
        // The dialog ends here without its reset: a KORAX3300 is not rebooted after a failure.
        Disconnect(engine);
        Finish(outcome::kUploadFailed,
               engine.KoraxFlag() ? std::string("an image's load failed; not rebooted. ") + kFailureBoxText
                                  : std::string("an image's load failed; not rebooted (") +
                                        (o.noReboot ? "--no-reboot" : "the run was stopped") + ")");
        return;
    }
    if (o.noReboot) {
        Disconnect(engine);
        Finish(outcome::kRebootPending,
               "loaded, reboot pending, not verified (--no-reboot): the mainframe runs its old firmware until its next "
               "reboot");
        return;
    }

    // The reboot and the wait for it.
    if (!run_.Enter(index_, BatchPhase::Reboot, b.RebootMs())) {
        Disconnect(engine);
        return;
    }
    engine.ResetConnection(true);  // disconnects, reboots, waits (CBatchUi::RunInstallingDialog)
    run_.Released(index_);
    const bool sent = ui.rebootSent;
    run_.Update(index_, [&](MainframeOutcome& m) { m.rebooted = sent; });
    if (run_.GivenUp(index_)) return;
    const std::string afterFailure = failed ? "an image's load failed; " : "";
    if (!ui.rebootSent) {
        Finish(failed ? outcome::kUploadFailed : outcome::kVerificationFailed, afterFailure + "the reboot could not be sent");
        return;
    }
    if (!ui.cameBack) {
        Finish(failed ? outcome::kUploadFailed : outcome::kVerificationFailed,
               afterFailure + "the mainframe did not come back within " + std::to_string(b.installingTicks) +
                   " s of its reboot");
        return;
    }

    // The versions after the reboot.
    std::vector<CSlotRow> after;
    HRESULT hr = S_OK;
    if (!WithConnection(BatchPhase::Verification, b.verifyMs, "checking the versions", [&] {
            hr = engine.ReadBackVersions(&after);
            return hr != kDriverConnectionBusy;
        }))
        return;
    run_.Released(index_);
    if (FAILED(hr)) {
        Finish(failed ? outcome::kUploadFailed : outcome::kVerificationFailed,
               afterFailure + "the versions cannot be read after the reboot: " + engine.ConnectError());
        return;
    }
    bool mismatch = false;
    run_.Update(index_, [&](MainframeOutcome& m) {
        for (ImageOutcome& image : m.images) {
            const auto found = std::find_if(after.begin(), after.end(), [&](const CSlotRow& r) {
                return r.slotName == image.slot && r.moduleType == image.moduleType && r.imageName == image.image;
            });
            image.versionAfter = found == after.end() ? std::string() : found->currentVersion.Text();
            if (image.result != outcome::kLoaded) continue;
            if (image.versionAfter == image.newVersion) {
                image.result = outcome::kUpgraded;
            } else {
                image.result = outcome::kMismatch;
                image.reason = found == after.end() ? "the mainframe no longer reports this image"
                                                    : "the mainframe reports " + image.versionAfter + " after its reboot";
                mismatch = true;
            }
        }
    });
    if (failed)
        Finish(outcome::kUploadFailed, "an image's load failed");
    else if (mismatch)
        Finish(outcome::kVerificationFailed, "the mainframe does not report the package's versions after its reboot");
    else
        Finish(outcome::kUpgraded, "every loaded image reports the package's version after the reboot");
}

}  // namespace flashwright
