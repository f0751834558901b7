// The batch mode: arguments, discovery, one session per mainframe, the connection gate, the
// reboot and the check of the versions after it, the report (see batch_mode.h).
#include "batch_mode.h"

#include "batch_board.h"
#include "batch_report.h"
#include "headless_ui.h"
#include "upgrade_engine.h"
#include "upgrade_progress.h"
#include "version_rules.h"

#include <comrt/activation.h>
#include <os/clock.h>
#include <os/thread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace flashwright {

const char* const kProgramHelp =
    "flashwright: the firmware upgrade program.\n"
    "\n"
    "  flashwright [PACKAGE] [-Engineering] [-HideNonExist] [-BinFiles] [-NoDowngradeWarnings] [-NoWaitReboot]\n"
    "      the upgrade dialog (with a display)\n"
    "  flashwright PACKAGE -exportbinary=IMAGE      load data of IMAGE, addresses dropped\n"
    "  flashwright PACKAGE -exportbinary_be=IMAGE   the same, the bytes of every pair exchanged\n"
    "  flashwright PACKAGE -exportsegmented=IMAGE   the whole decoded image record stream\n"
    "      IMAGE is an image section of the package's images.ini; IMAGE.bin is written beside it\n"
    "  flashwright --batch PACKAGE [--mainframe NAME ...] [--all] [--allow-downgrade]\n"
    "              [--password-stdin] [--json FILE] [--no-reboot]\n"
    "      upgrade mainframes without a window, with the dialog's rules:\n"
    "      --mainframe NAME   a mainframe by its address or name (repeatable); without it and\n"
    "                         without --all, the one mainframe found\n"
    "      --all              every mainframe found\n"
    "      --allow-downgrade  answer the downgrade question with yes (never on a KORAX3300)\n"
    "      --password-stdin   the password to try when the upgrader account is refused, read\n"
    "                         once from standard input; without it such a mainframe is skipped\n"
    "      --json FILE        a report per mainframe and image: old and new version, result, reason\n"
    "      --no-reboot        leave the mainframes running the old firmware (not checked)\n"
    "  flashwright --version   the suite's version\n"
    "\n"
    "Exit codes:\n"
    "  0  done: the file was written; in batch mode every chosen mainframe reports the package's\n"
    "     versions after its reboot (or already had them; with --no-reboot: every upload finished)\n"
    "  1  the export did not write its file; in batch mode a mainframe failed: an upload, its\n"
    "     reboot, its versions after the reboot, or a named mainframe was not found\n"
    "  2  no export was asked for and there is no display for the dialog\n"
    "  3  another flashwright runs (it is asked to come to the front), or one of another user\n"
    "  4  batch: nothing failed, but a mainframe was refused or skipped by a rule (the report says which)\n"
    "  5  batch: nothing could start: the package, the driver, no mainframe, or several without a choice\n"
    "  6  batch: a wrong command line\n";

namespace {

bool Is(const char* arg, const char* name) {
    // "--name" or "-name"
    if (arg[0] != '-') return false;
    const char* a = arg[1] == '-' ? arg + 2 : arg + 1;
    return std::strcmp(a, name) == 0;
}

// Entry "address ( name )": its address and name.
void SplitEntry(const std::string& entry, std::string* address, std::string* name) {
    const size_t open = entry.find(" ( ");
    *address = entry.substr(0, open == std::string::npos ? entry.find(' ') : open);
    name->clear();
    if (open != std::string::npos && entry.size() >= open + 5 && entry.compare(entry.size() - 2, 2, " )") == 0)
        *name = entry.substr(open + 3, entry.size() - open - 5);
}

bool EntryMatches(const std::string& entry, const std::string& wanted) {
    std::string address, name;
    SplitEntry(entry, &address, &name);
    return EqualsNoCase(entry, wanted) || EqualsNoCase(address, wanted) ||
           (!name.empty() && EqualsNoCase(name, wanted));
}

// Connections a driver refuses while it holds another one in this process are retried after
// some session has let its connection go. The generation counts the releases, so a release
// between a refusal and the wait is not missed.
class CConnectionGate {
public:
    uint64_t Generation() {
        std::lock_guard lock(mutex_);
        return releases_;
    }
    void Released() {
        {
            std::lock_guard lock(mutex_);
            ++releases_;
        }
        changed_.notify_all();
    }
    // Waits until a release after `generation`; false after timeoutMs.
    bool WaitAfter(uint64_t generation, uint32_t timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return releases_ > generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t releases_ = 0;
};

// What every session shares.
struct BatchRun {
    const BatchOptions& options;
    std::optional<std::string> password;  // --password-stdin
    CBatchBoard& board;
    CConnectionGate gate;
};

// The window-less interface of one session: questions answered by the flags, messages kept as
// notes, progress to the board.
class CBatchUi final : public CHeadlessUi {
public:
    CBatchUi(BatchRun& run, size_t line, BatchMainframeResult& result) : run_(run), line_(line), result_(result) {
        SetInstallingTicks(run.options.installingTicks);
    }

    void ShowMessage(std::string_view text, std::string_view, MessageIcon icon) override {
        result_.notes.emplace_back(text);
        if (icon == MessageIcon::Information) run_.board.Note(line_, std::string(text));
    }
    std::optional<std::string> AskPassword() override {
        askedPassword = true;
        return run_.password;
    }
    bool ConfirmUpgradeWarning(std::string_view, std::string_view) override { return true; }
    bool ConfirmDowngrade(std::string_view, std::string_view, std::string_view) override {
        if (run_.options.allowDowngrade) result_.notes.emplace_back("the downgrade was accepted (--allow-downgrade)");
        return run_.options.allowDowngrade;
    }
    void ShowUpgradeNotPossible() override {
        result_.notes.emplace_back("The firmware within this mainframe can\u2019t be upgraded");
    }
    bool RunInstallingDialog(IRebootWait& wait) override {
        run_.gate.Released();  // the engine has disconnected before it reboots
        run_.board.SetPhase(line_, "rebooting");
        rebootSent = SUCCEEDED(wait.Start());
        if (!rebootSent) return false;
        run_.board.SetPhase(line_, "waiting for it to come back");
        for (int tick = 0; tick < run_.options.installingTicks && !cameBack; ++tick)
            cameBack = wait.WaitForReturn(kInstallingTickMs);
        return cameBack;
    }
    void SetStatusText(std::string_view text) override {
        CHeadlessUi::SetStatusText(text);
        const size_t lineBreak = text.find("\r\n");
        detail_ = lineBreak == std::string_view::npos ? std::string(text) : std::string(text.substr(lineBreak + 2));
    }
    void SetProgress(int percent) override {
        CHeadlessUi::SetProgress(percent);
        if (uploading) run_.board.SetProgress(line_, percent, detail_);
    }

    bool askedPassword = false;
    bool uploading = false;
    bool rebootSent = false;
    bool cameBack = false;

private:
    BatchRun& run_;
    size_t line_;
    BatchMainframeResult& result_;
    std::string detail_;
};

// One mainframe's upgrade, on a thread of its own.
class CBatchSession {
public:
    CBatchSession(BatchRun& run, size_t line, std::string entry) : run_(run), line_(line) {
        result.entry = std::move(entry);
        std::string name;
        SplitEntry(result.entry, &result.address, &name);
    }

    void Run() {
        const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            CBatchUi ui(run_, line_, result);
            UpgradeOptions options;
            options.hideNonExist = true;
            options.batch = true;
            CUpgradeEngine engine(ui, options);
            Upgrade(engine, ui);
        }
        run_.gate.Released();  // whatever the engine still held went with it
        if (com) CoUninitialize();
        run_.board.SetPhase(line_, result.result + (result.reason.empty() ? "" : ": " + result.reason));
    }

    BatchMainframeResult result;

private:
    void End(const std::string& outcome, const std::string& reason) {
        result.result = outcome;
        result.reason = reason;
    }

    void Upgrade(CUpgradeEngine& engine, CBatchUi& ui) {
        run_.board.SetPhase(line_, "loading the package");
        if (!engine.LoadPackage(run_.options.package)) {
            End("failed", engine.Refusal().empty() ? "the package or the driver cannot be used" : engine.Refusal());
            return;
        }
        ui.SetMainframeText(result.entry);

        // Log-on, waiting for the connection while the driver holds another one.
        CUpgradeEngine::LogOnResult logOn;
        for (;;) {
            run_.board.SetPhase(line_, "logging on");
            const uint64_t generation = run_.gate.Generation();
            logOn = engine.LogOnTo(result.entry);
            if (logOn != CUpgradeEngine::LogOnResult::DriverBusy) break;
            run_.board.SetPhase(line_, "waiting for the driver's connection");
            run_.gate.WaitAfter(generation, UINT32_MAX);
        }
        if (logOn != CUpgradeEngine::LogOnResult::Connected) {
            CollectRows(engine);
            Disconnect(engine);  // a plan that failed leaves the connection up
            if (ui.askedPassword && !run_.password)
                End("skipped",
                    "the mainframe refused the upgrader account and asked for a password (give one with "
                    "--password-stdin)");
            else
                End("refused", engine.Refusal().empty() ? "the log-on failed" : engine.Refusal());
            return;
        }
        CollectRows(engine);
        if (engine.DowngradeRefused() || engine.StoppedByRule()) {
            End("refused", engine.Refusal());
            for (BatchImageResult& i : result.images)
                if (i.result == "to load") {
                    i.result = "not loaded";
                    i.reason = "the mainframe was refused";
                }
            Disconnect(engine);
            return;
        }
        if (std::none_of(engine.Rows().begin(), engine.Rows().end(), [](const CSlotRow& r) { return r.program; })) {
            End("up to date", "the mainframe has the package's versions");
            Disconnect(engine);
            return;
        }

        run_.board.SetPhase(line_, "uploading");
        ui.uploading = true;
        engine.StartUpgrade();
        ui.Pump(
            engine, [&] { return !engine.UpgradeRunning(); }, UINT32_MAX);
        ui.uploading = false;
        bool failed = false;
        for (const CSlotRow& row : engine.Rows()) {
            if (!row.program) continue;
            BatchImageResult& image = ImageOf(row);
            if (row.failed) {
                failed = true;
                image.result = "failed";
                image.reason = "the load of this image failed";
            } else {
                image.result = "loaded";
            }
        }
        if (failed && engine.KoraxFlag()) {
            // The dialog ends here without its reset: the mainframe is not rebooted.
            engine.CancelReboot();
            Disconnect(engine);
            End("failed", std::string("an upload failed; ") + kFailureBoxText);
            NoteNotRebooted();
            return;
        }
        if (run_.options.noReboot) {
            engine.CancelReboot();
            Disconnect(engine);
            if (failed) {
                End("failed", "an upload failed (not rebooted: --no-reboot)");
            } else {
                End("upgraded", "not rebooted (--no-reboot): the new versions run after the next reboot");
            }
            return;
        }

        engine.ResetConnection(true);  // disconnects, reboots, waits (CBatchUi::RunInstallingDialog)
        run_.gate.Released();
        result.rebooted = ui.rebootSent;
        if (!ui.rebootSent) {
            End("failed", "the reboot could not be sent");
            return;
        }
        if (!ui.cameBack) {
            End("failed", "the mainframe did not come back within " + std::to_string(run_.options.installingTicks) +
                              " s of its reboot");
            return;
        }
        run_.board.SetPhase(line_, "checking the versions");
        std::vector<CSlotRow> after;
        HRESULT hr;
        for (;;) {
            const uint64_t generation = run_.gate.Generation();
            hr = engine.ReadBackVersions(&after);
            if (hr != kDriverConnectionBusy) break;
            run_.gate.WaitAfter(generation, UINT32_MAX);
        }
        run_.gate.Released();
        if (FAILED(hr)) {
            End("failed", "the versions cannot be read after the reboot (log-on refused)");
            return;
        }
        bool mismatch = false;
        for (BatchImageResult& image : result.images) {
            const auto found = std::find_if(after.begin(), after.end(), [&](const CSlotRow& r) {
                return r.slotName == image.slot && r.moduleType == image.moduleType && r.imageName == image.image;
            });
            image.versionAfter = found == after.end() ? std::string() : found->currentVersion.Text();
            if (image.result != "loaded") continue;
            if (image.versionAfter == image.newVersion) {
                image.result = "upgraded";
            } else {
                image.result = "mismatch";
                image.reason = found == after.end()
                                   ? "the mainframe no longer reports this image"
                                   : "the mainframe reports " + image.versionAfter + " after its reboot";
                mismatch = true;
            }
        }
        if (failed)
            End("failed", "an upload failed");
        else if (mismatch)
            End("failed", "the mainframe does not report the package's versions after its reboot");
        else
            End("upgraded", "");
    }

    void Disconnect(CUpgradeEngine& engine) {
        engine.ResetConnection(false);
        run_.gate.Released();
    }

    // The table as the plan left it.
    void CollectRows(const CUpgradeEngine& engine) {
        result.images.clear();
        for (const CSlotRow& row : engine.Rows()) {
            BatchImageResult i;
            i.slot = row.slotName;
            i.moduleType = row.moduleType;
            i.image = row.imageName;
            i.oldVersion = row.currentVersion.Text();
            if (row.image) i.newVersion = row.image->Version.Text();
            if (!row.image) {
                i.result = "not loaded";
                i.reason = "the package has no image for it";
            } else if (row.program) {
                i.result = "to load";
            } else if (row.image->Version == row.currentVersion) {
                i.result = "up to date";
            } else {
                i.result = "not loaded";
            }
            result.images.push_back(std::move(i));
        }
    }

    BatchImageResult& ImageOf(const CSlotRow& row) {
        for (BatchImageResult& i : result.images)
            if (i.slot == row.slotName && i.moduleType == row.moduleType && i.image == row.imageName) return i;
        result.images.push_back(
            {row.slotName, row.moduleType, row.imageName, row.currentVersion.Text(), "", "", "", ""});
        return result.images.back();
    }

    void NoteNotRebooted() {
        for (BatchImageResult& i : result.images)
            if (i.result == "loaded") i.reason = "loaded, but the mainframe was not rebooted after the failure";
    }

    BatchRun& run_;
    size_t line_;
};

// The discovery's interface: nothing to answer but the package's warnings.
class CDiscoveryUi final : public CHeadlessUi {
public:
    explicit CDiscoveryUi(CBatchBoard& board) : board_(board) {}
    void ShowMessage(std::string_view text, std::string_view, MessageIcon) override {
        messages.emplace_back(text);
        board_.Print(std::string(text));
    }
    std::optional<std::string> AskPassword() override { return std::nullopt; }
    bool ConfirmUpgradeWarning(std::string_view version, std::string_view minimum) override {
        board_.Print("flashwright: this package (version " + std::string(version) + ") needs the Sorvane software " +
                     std::string(minimum) +
                     " or higher on this workstation; the batch run answers its warning with Upgrade");
        return true;
    }
    bool ConfirmDowngrade(std::string_view, std::string_view, std::string_view) override { return false; }
    void ShowUpgradeNotPossible() override {}
    std::vector<std::string> messages;

private:
    CBatchBoard& board_;
};

int ExitCodeOf(const std::vector<BatchMainframeResult>& results) {
    bool refused = false;
    for (const BatchMainframeResult& m : results) {
        if (m.result == "failed" || m.result == "not found") return kBatchExitFailed;
        if (m.result == "refused" || m.result == "skipped") refused = true;
    }
    return refused ? kBatchExitRefused : kBatchExitOk;
}

}  // namespace

bool IsBatchCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (Is(argv[i], "batch")) return true;
    return false;
}

bool ParseBatchArguments(int argc, const char* const* argv, BatchOptions* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        auto value = [&](const char* what, std::string* out) {
            if (i + 1 >= argc) {
                *error = std::string(a) + " needs " + what;
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (Is(a, "batch")) {
            if (!value("a package", &o->package)) return false;
        } else if (Is(a, "mainframe")) {
            std::string name;
            if (!value("a mainframe's name or address", &name)) return false;
            o->mainframes.push_back(std::move(name));
        } else if (Is(a, "all")) {
            o->all = true;
        } else if (Is(a, "allow-downgrade")) {
            o->allowDowngrade = true;
        } else if (Is(a, "password-stdin")) {
            o->passwordStdin = true;
        } else if (Is(a, "json")) {
            if (!value("a file", &o->json)) return false;
        } else if (Is(a, "no-reboot")) {
            o->noReboot = true;
        } else {
            *error = std::string("unknown argument ") + a + " (flashwright --help)";
            return false;
        }
    }
    if (o->package.empty()) {
        *error = "--batch needs a package";
        return false;
    }
    if (o->all && !o->mainframes.empty()) {
        *error = "--all and --mainframe exclude each other";
        return false;
    }
    return true;
}

int RunBatch(const BatchOptions& options, const BatchIo& io) {
    CBatchBoard board(io.out, io.terminal);
    BatchRun run{options, std::nullopt, board, {}};
    BatchReport report;
    report.package = options.package;

    auto finish = [&](int code, const std::string& why) {
        report.exitCode = code;
        report.result = why;
        board.Stop();
        if (code == kBatchExitNotStarted || code == kBatchExitUsage)
            std::fprintf(io.err, "flashwright: %s\n", why.c_str());
        const std::vector<std::string> summary = BatchSummaryLines(report);
        if (!summary.empty()) std::fputs("\nsummary:\n", io.out);
        for (const std::string& line : summary) std::fprintf(io.out, "%s\n", line.c_str());
        std::fflush(io.out);
        if (!options.json.empty()) {
            std::string error;
            if (!WriteBatchReport(report, options.json, &error)) {
                std::fprintf(io.err, "flashwright: %s\n", error.c_str());
                if (code == kBatchExitOk) code = kBatchExitFailed;
            }
        }
        return code;
    };

    if (options.passwordStdin) {
        std::string line;
        if (!io.in || !std::getline(*io.in, line))
            return finish(kBatchExitUsage, "--password-stdin: nothing on standard input");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.password = std::move(line);
    }

    // Discovery, through an engine of its own on this thread.
    CDiscoveryUi discoveryUi(board);
    UpgradeOptions discoveryOptions;
    discoveryOptions.hideNonExist = true;
    discoveryOptions.batch = true;
    CUpgradeEngine discovery(discoveryUi, discoveryOptions);
    if (!discovery.LoadPackage(options.package))
        return finish(kBatchExitNotStarted,
                      discovery.Refusal().empty() ? "the package cannot be used" : discovery.Refusal());
    report.systemType = discovery.Package().SystemType;
    report.version = discovery.Package().Version;
    discovery.Scan();

    auto allNamed = [&](const std::vector<std::string>& entries) {
        return std::all_of(options.mainframes.begin(), options.mainframes.end(), [&](const std::string& wanted) {
            return std::any_of(entries.begin(), entries.end(),
                               [&](const std::string& e) { return EntryMatches(e, wanted); });
        });
    };
    if (!options.mainframes.empty()) {
        discoveryUi.WaitForMainframes(allNamed, options.discoveryMs);
    } else {
        const uint64_t deadline = os::GetTickCount64() + options.discoveryMs;
        for (size_t seen = discoveryUi.Mainframes().size(); os::GetTickCount64() < deadline;) {
            if (!discoveryUi.WaitForMainframes([&](const auto& entries) { return entries.size() > seen; },
                                               options.quietMs))
                break;
            seen = discoveryUi.Mainframes().size();
        }
    }
    const std::vector<std::string> found = discoveryUi.Mainframes();

    std::vector<std::string> chosen;
    std::vector<BatchMainframeResult> missing;
    if (!options.mainframes.empty()) {
        for (const std::string& wanted : options.mainframes) {
            const auto it =
                std::find_if(found.begin(), found.end(), [&](const std::string& e) { return EntryMatches(e, wanted); });
            if (it == found.end()) {
                BatchMainframeResult m;
                m.entry = wanted;
                m.result = "not found";
                m.reason = "no mainframe of this name or address was announced within " +
                           std::to_string(options.discoveryMs / 1000) + " s";
                missing.push_back(std::move(m));
            } else if (std::find(chosen.begin(), chosen.end(), *it) == chosen.end()) {
                chosen.push_back(*it);
            }
        }
    } else if (found.empty()) {
        return finish(kBatchExitNotStarted, "no mainframe was found");
    } else if (options.all || found.size() == 1) {
        chosen = found;
    } else {
        std::string list;
        for (const std::string& e : found) list += "\n  " + e;
        return finish(
            kBatchExitNotStarted,
            "several mainframes were found; choose with --mainframe NAME or take them all with --all:" + list);
    }

    board.Start(chosen);
    std::vector<std::unique_ptr<CBatchSession>> sessions;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < chosen.size(); ++i) sessions.push_back(std::make_unique<CBatchSession>(run, i, chosen[i]));
    for (auto& s : sessions) threads.push_back(os::StartThread("FwBatch", [&s] { s->Run(); }));
    for (std::thread& t : threads) t.join();

    for (auto& s : sessions) report.mainframes.push_back(std::move(s->result));
    for (auto& m : missing) report.mainframes.push_back(std::move(m));
    const int code = ExitCodeOf(report.mainframes);
    static const std::map<int, std::string> kResults = {
        {kBatchExitOk, "every chosen mainframe has the package's versions"},
        {kBatchExitFailed, "a mainframe failed"},
        {kBatchExitRefused, "a mainframe was refused or skipped"},
    };
    return finish(code, kResults.at(code));
}

}  // namespace flashwright
