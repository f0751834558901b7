// The batch mode: arguments, the report path's check, discovery, one session per mainframe, the
// end of the run (see batch_mode.h).
#include "batch_mode.h"

#include "batch_board.h"
#include "batch_discovery.h"
#include "batch_report.h"
#include "batch_run.h"
#include "batch_session.h"
#include "upgrade_engine.h"
#include "version_rules.h"

#include <os/thread.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace flashwright {

// The seconds and the exit codes in this text are literals: the 5, 30, 90, 120 and 121 seconds
// repeat the defaults of BatchBounds, and the last line repeats kOrder of batch_report.cpp. A
// change in either place has to be made here too, since nothing ties them together at build time.
const char* const kProgramHelp =
    "flashwright: the firmware upgrade program.\n"
    "\n"
    "  flashwright [PACKAGE] [-Engineering] [-HideNonExist] [-BinFiles] [-NoDowngradeWarnings] [-NoWaitReboot]\n"
    "      the upgrade dialog (with a display)\n"
    "  flashwright PACKAGE -exportbinary=IMAGE      load data of IMAGE, addresses dropped\n"
    "  flashwright PACKAGE -exportbinary_be=IMAGE   the same, the bytes of every pair exchanged\n"
    "  flashwright PACKAGE -exportsegmented=IMAGE   the whole decoded image record stream\n"
    "      IMAGE is an image section of the package's images.ini; IMAGE.bin is written beside it\n"
    "  flashwright --history [--json]\n"
    "      the upgrades done on this machine by this user (dialog and batch), oldest first\n"
    "  flashwright --batch PACKAGE [--mainframe NAME ...] [--all] [--allow-downgrade]\n"
    "              [--password-stdin] [--json FILE|-] [--no-reboot] [--dry-run]\n"
    "              [--settle SECONDS] [--timeout SECONDS] [--require-signature]\n"
    "      upgrade mainframes without a window, with the dialog's rules:\n"
    "      --mainframe NAME   a mainframe by its serial number, name, address or whole entry\n"
    "                         (repeatable); without it and without --all, the one mainframe found\n"
    "      --all              every mainframe found\n"
    "      --allow-downgrade  answer the downgrade question with yes (never on a KORAX3300)\n"
    "      --password-stdin   the password to try when the upgrader account is refused, read\n"
    "                         once from standard input\n"
    "      --json FILE        a report per mainframe and image, rewritten after every mainframe's\n"
    "                         end (- writes it to standard output at the end, progress then goes\n"
    "                         to standard error)\n"
    "      --no-reboot        load, but leave the mainframes running their old firmware\n"
    "      --dry-run          log on and plan; load nothing, reboot nothing\n"
    "      --settle SECONDS   discovery ends when no mainframe was announced for this long (5)\n"
    "      --timeout SECONDS  the run's bound (without it: the sum of the phases' bounds); then\n"
    "                         as on a signal, the mainframes not done are \"timed out\"\n"
    "      --require-signature  refuse a package that is not signed, or signed by a key\n"
    "                           that is not trusted (a changed package or an invalid signature\n"
    "                           is refused always; the report's \"signature\" names the key)\n"
    "      Bounds of the phases: discovery the settle time + 30 s; asking a mainframe its serial\n"
    "      number 90 s; log-on (with plan and checks) 120 s; upload 120 s + 5 x the images'\n"
    "      expected time (their Duration, or size / WriteSpeed); reboot 30 s + 121 s for the\n"
    "      mainframe to come back; verification 120 s. SIGINT, SIGTERM and SIGHUP start no new\n"
    "      upload and let one in flight end (a cut upload can leave a mainframe needing its\n"
    "      recovery); a second signal ends at once.\n"
    "  flashwright --version   the suite's version\n"
    "\n"
    "Exit codes:\n"
    "  0  done: the file was written; in batch mode every chosen mainframe is upgraded and\n"
    "     verified after its reboot, or has the package's versions (--dry-run: was planned)\n"
    "  1  the export did not write its file; the dialog ended on a failure; in batch mode an\n"
    "     upload failed, or a mainframe failed its check after the reboot (not back in time,\n"
    "     other versions)\n"
    "  2  no export was asked for and there is no display for the dialog\n"
    "  3  another flashwright runs (it is asked to come to the front), or one of another user\n"
    "  4  batch: a mainframe was refused by a rule (system type, downgrade, DoNotUpgradeFrom,\n"
    "     Quit, an image that does not decode); nothing was loaded into it\n"
    "  5  batch: nothing could start: the package, the driver, no mainframe, several without a choice\n"
    "  6  batch: a wrong command line, the report path included\n"
    "  7  batch: a mainframe's password was missing (no --password-stdin) or refused\n"
    "  8  batch: a mainframe was not found, could not be reached, or did not answer in time\n"
    "  9  batch: --no-reboot: loaded, reboot pending, not verified\n"
    "  10 batch: interrupted by a signal\n"
    "  11 batch: the report could not be written (the summary on standard output has the results)\n"
    "  12 batch: the package's check refused it: it does not match its manifest (the element is\n"
    "     named), its signature is invalid, or (--require-signature) it is not signed by a\n"
    "     trusted key; no mainframe was touched (when it changed during the run: none after that)\n"
    "  When several batch codes apply, the first of 1, 11, 12, 10, 8, 7, 4, 9 is returned.\n";

namespace {

// A bare word is no option, so a package path without a leading dash does not match. One or two
// dashes are dropped, then the rest has to be equal: "--all" and "-all" both match "all", while
// "---all" leaves "-all" and does not. For a lone "-" the rest is empty, and no name used here is
// empty.
bool Is(const char* arg, const char* name) {
    // "--name" or "-name"
    if (arg[0] != '-') return false;
    const char* a = arg[1] == '-' ? arg + 2 : arg + 1;
    return std::strcmp(a, name) == 0;
}

// "2.5" seconds as milliseconds; false unless a number from 0 to a day.
bool ParseSeconds(const std::string& text, uint32_t* ms) {
    // from_chars takes no leading blanks or plus sign and does not depend on the locale, so "2.5"
    // is read the same everywhere.
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end pointer must reach the end of the text, or "5s" would pass as 5. from_chars also
    // accepts "inf" and "nan", which is why isfinite is asked. The upper limit of 86400 s gives
    // 86400000 ms, which fits in 32 bits. *ms is left as it was on a failure.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 86400)
        return false;
    *ms = static_cast<uint32_t>(std::lround(seconds * 1000));
    return true;
}

}  // namespace

// Looks through the whole line, since the option need not come first. It starts at 1 because
// argv[0] is the program. Nothing is checked here; ParseBatchArguments does that.
bool IsBatchCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (Is(argv[i], "batch")) return true;
    return false;
}

// Works on the folder rather than on the file, because the file need not exist yet. Nothing is
// created or opened here, so a later write can still fail; RunBatch therefore also writes a first
// report before it begins.
std::string CheckReportPath(const std::string& path) {
    if (path == "-") return {};
    if (path.empty()) return "--json needs a file name (or - for standard output)";
    struct stat st {};
    // A failing stat is no error at this point: a report that does not exist yet is the usual
    // case.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "--json " + path + ": is a folder";
    const size_t slash = path.rfind('/');
    // "report.json" gives ".", "/report.json" gives "/", and "out/report.json" gives "out". The
    // root needs its own case, since substr(0, 0) would give an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0) return "--json " + path + ": the folder " + folder + " does not exist";
    if (!S_ISDIR(st.st_mode)) return "--json " + path + ": " + folder + " is not a folder";
    // To put a new name into a folder, a process needs write and search permission on it, so both
    // are asked for.
    if (access(folder.c_str(), W_OK | X_OK) != 0) return "--json " + path + ": the folder " + folder + " may not be written";
    return {};
}

// Walks the arguments once and checks what concerns several of them after the loop, so their order
// does not matter. A repeated option overwrites its earlier value, except --mainframe, which
// collects. On false, *o may be partly filled and must not be used.
bool ParseBatchArguments(int argc, const char* const* argv, BatchOptions* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Takes the argument after the option and moves the loop's own index on, so the loop does
        // not see the value as an option. That is how the "-" of "--json -" gets through. The
        // value is taken whatever it looks like, even with a leading dash.
        auto value = [&](const char* what, std::string* out) {
            if (i + 1 >= argc) {
                *error = std::string(a) + " needs " + what;
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Builds on value, which has already set *error when the argument is missing; the second
        // message is for a value that is there but is no number in range.
        auto seconds = [&](uint32_t* ms) {
            std::string text;
            if (!value("a number of seconds", &text)) return false;
            if (ParseSeconds(text, ms)) return true;
            *error = std::string(a) + " " + text + ": not a number of seconds from 0 to 86400";
            return false;
        };
        if (Is(a, "batch")) {
            if (!value("a package", &o->package)) return false;
        } else if (Is(a, "mainframe")) {
            std::string name;
            if (!value("a mainframe's serial number, name or address", &name)) return false;
            // An empty text, as from an unset shell variable, would still make the list non-empty,
            // and RunBatch would take it for a choice.
            if (name.empty()) {
                *error = "--mainframe needs a mainframe's serial number, name or address, not an empty text";
                return false;
            }
            o->mainframes.push_back(std::move(name));
        } else if (Is(a, "all")) {
            o->all = true;
        } else if (Is(a, "allow-downgrade")) {
            o->allowDowngrade = true;
        } else if (Is(a, "password-stdin")) {
            o->passwordStdin = true;
        } else if (Is(a, "json")) {
            if (!value("a file (or -)", &o->json)) return false;
            // Keeps "--json" with an empty name apart from no --json at all. The first has to
            // reach CheckReportPath and be refused there; the second is fine.
            o->jsonGiven = true;
        } else if (Is(a, "no-reboot")) {
            o->noReboot = true;
        } else if (Is(a, "dry-run")) {
            o->dryRun = true;
        } else if (Is(a, "require-signature")) {
            o->requireSignature = true;
        } else if (Is(a, "settle")) {
            if (!seconds(&o->bounds.settleMs)) return false;
        } else if (Is(a, "timeout")) {
            if (!seconds(&o->timeoutMs)) return false;
            // 0 stands for "no timeout" in BatchOptions, so it cannot be given as a value. The
            // test is on the rounded milliseconds: "0.0004" becomes 0 and is refused as well.
            // --settle has no such meaning for 0 and accepts it.
            if (o->timeoutMs == 0) {
                *error = "--timeout needs more than 0 seconds";
                return false;
            }
        } else {
            *error = std::string("unknown argument ") + a + " (flashwright --help)";
            return false;
        }
    }
    // Catches both a line without --batch and an empty package name after it.
    if (o->package.empty()) {
        *error = "--batch needs a package";
        return false;
    }
    // RunBatch looks at the names first, so with both given --all would be dropped without a word.
    if (o->all && !o->mainframes.empty()) {
        *error = "--all and --mainframe exclude each other";
        return false;
    }
    // Left until the loop is done, so a mistake in the arguments themselves is told before the
    // file system is asked.
    if (o->jsonGiven) {
        if (std::string why = CheckReportPath(o->json); !why.empty()) {
            *error = why;
            return false;
        }
    }
    return true;
}

// Runs on the caller's thread: report, package, password, discovery and choice come one after the
// other, and only then do the sessions run side by side. Each way out goes through run.Conclude,
// whose last argument is true just for the one after the sessions. The objects declared first are
// used by the later ones, so the order of the declarations is also the order in which they must
// outlive each other.
int RunBatch(const BatchOptions& options, const BatchIo& given) {
    BatchIo io = given;
    if (options.json == "-") {
        // Standard output carries the report alone.
        io.json = io.out;
        // The old stream has to be saved in io.json before this line replaces it. Live progress
        // lines are turned off along with it.
        io.out = io.err;
        io.terminal = false;
    }
    // Made after the exchange of the streams, since the board is given io.out and io.terminal as
    // they are at this moment.
    CBatchBoard board(io.out, io.terminal);
    CBatchRun run(options, io, board);
    // Comes before the package load and the threads started below: a new thread inherits the
    // signal mask of its creator, so blocking later would leave earlier threads open to the
    // signals.
    run.BlockSignals();
    // For an end before a session exists: the reason goes to the error stream and, through
    // Conclude, into the run's end, with the same words.
    auto notStarted = [&](int code, const std::string& why) {
        std::fprintf(io.err, "flashwright: %s\n", why.c_str());
        return run.Conclude(code, why, false);
    };

    // The report's place is taken before anything is done: a run is never without one.
    if (!run.WriteReport()) return run.Conclude(kBatchExitReport, "the report cannot be written; nothing was done", false);

    // The package and its driver, through an engine of its own on this thread, which then
    // finds the mainframes. The supervisor starts only after this local work: when another
    // thread runs while this one first uses the loaded libraries' thread-local storage,
    // AddressSanitizer's leak check misreads that storage at the program's exit and fails it
    // (seen with GCC 12). A signal that comes meanwhile waits for the supervisor.
    CDiscoveryUi discoveryUi(board);
    UpgradeOptions discoveryOptions;
    discoveryOptions.hideNonExist = true;
    discoveryOptions.batch = true;
    // Passed on so that the check made by LoadPackage already applies the rule of the command
    // line.
    discoveryOptions.requireSignature = options.requireSignature;
    CUpgradeEngine discovery(discoveryUi, discoveryOptions);
    // The result is kept, not acted on at once: a package that was opened but refused must first
    // get its check into the report and its own exit code.
    const bool loaded = discovery.LoadPackage(options.package);
    run.StartSupervisor();
    if (discovery.Package().Root()) {  // opened, so checked
        const PackageCheckResult& check = discovery.PackageCheck();
        run.EditReport([&](BatchReport& r) { r.packageCheck = check; });
        // Hands the finished check to the run for the sessions, which take it over while the
        // package's files are unchanged instead of hashing them again.
        run.SetPackageCheck(discovery.SharedCheck());
        // Must stay ahead of the test of loaded, which would end the same package with 5 instead
        // of 12.
        if (check.refused) return notStarted(kBatchExitPackageRefused, check.RefusalText());
        board.Print("flashwright: package " + options.package + ": " + check.Summary());
    }
    // Reached with no refusal by the check, for instance when the package did not open; the fixed
    // text stands in when the engine gives no reason.
    if (!loaded)
        return notStarted(kBatchExitNotStarted, discovery.Refusal().empty() ? "the package cannot be used"
                                                                            : discovery.Refusal());
    // Read after the package has passed, so a run that cannot start does not wait for input.
    // Reading may block, hence the phase is announced to the run around it.
    if (options.passwordStdin) {
        run.EnterMain("reading the password", 0);
        std::string line;
        // getline fails when the input ends before a single character. A last line without a line
        // break still counts, and so does an empty line, which gives an empty password.
        const bool read = io.in && std::getline(*io.in, line);
        run.LeaveMain();
        if (!read) return notStarted(kBatchExitUsage, "--password-stdin: nothing on standard input");
        // getline removes the "\n" but not the "\r" of a "\r\n" ending, which would otherwise
        // become part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.SetPassword(std::move(line));
    }
    run.EditReport([&](BatchReport& r) {
        r.systemType = discovery.Package().SystemType;
        r.version = discovery.Package().Version;
    });
    // The list is not changed after this, so the pointers that chosen keeps into it stay valid.
    const std::vector<AnnouncedMainframe> found = DiscoverMainframes(discovery, discoveryUi, run);
    run.EditReport([&](BatchReport& r) {
        for (const AnnouncedMainframe& m : found) r.found.push_back({m.entry, m.serial});
    });
    // Asked before the list is judged: a discovery cut short may have found too little, and that
    // must not be told as "no mainframe was found" or as a missing name. A timeout ends with 8,
    // another stop with 10.
    if (const CBatchRun::Stop stop = run.Stopping(); stop != CBatchRun::Stop::None)
        return run.Conclude(stop == CBatchRun::Stop::TimedOut ? kBatchExitUnreachable : kBatchExitInterrupted,
                            run.StopReason(BatchPhase::Waiting) + " (during the discovery)", false);

    // For the reason texts below; the default of 5000 ms becomes "5.0 s".
    char settle[32];
    std::snprintf(settle, sizeof settle, "%.1f s", options.bounds.settleMs / 1000.0);
    std::vector<const AnnouncedMainframe*> chosen;
    std::vector<MainframeOutcome> missing;
    // Three ways to choose: by name, everything found, or the one mainframe there is. Several
    // without a choice end the run, so no mainframe is upgraded by guess.
    if (!options.mainframes.empty()) {
        for (const std::string& wanted : options.mainframes) {
            // The first match in the order of found wins, so a name shared by two mainframes picks
            // one of them; their address or whole entry tells them apart.
            const auto it = std::find_if(found.begin(), found.end(),
                                         [&](const AnnouncedMainframe& m) { return MainframeMatches(m, wanted); });
            if (it == found.end()) {
                MainframeOutcome m;
                // No mainframe stands behind this outcome, so the text of the command line serves
                // as its entry. The kUnreachable result makes the run end with at least 8's rank,
                // while the mainframes that were found are still upgraded.
                m.entry = wanted;
                m.result = outcome::kUnreachable;
                m.phase = "discovery";
                m.reason = "not found: no mainframe of this serial number, name or address was announced (the search "
                           "ended " + std::string(settle) + " after the last announcement); found: " + FoundText(found);
                missing.push_back(std::move(m));
            } else if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) {
                // Reached once per mainframe: when its name and its serial number are both given,
                // the second finds the same pointer in chosen, and no second session is made for
                // it.
                chosen.push_back(&*it);
            }
        }
    } else if (found.empty()) {
        return notStarted(kBatchExitNotStarted, "no mainframe was found");
    } else if (options.all || found.size() == 1) {
        for (const AnnouncedMainframe& m : found) chosen.push_back(&m);
    } else {
        std::string list;
        for (const AnnouncedMainframe& m : found) list += "\n  " + m.entry;
        return notStarted(kBatchExitNotStarted,
                          "several mainframes were found; choose with --mainframe NAME or take them all with --all:" +
                              list);
    }

    // names and sessions grow together, so the same position in both means the same mainframe.
    std::vector<std::string> names;
    std::vector<std::unique_ptr<CBatchSession>> sessions;
    for (const AnnouncedMainframe* m : chosen) {
        MainframeOutcome o;
        o.entry = m->entry;
        o.address = m->address;
        o.serial = m->serial;
        // The index ties the session to its outcome in the run, so the outcome has to be added
        // before the session is made.
        const size_t index = run.AddMainframe(std::move(o));
        sessions.push_back(std::make_unique<CBatchSession>(run, index, m->entry));
        names.push_back(m->entry);
    }
    // These have no session and no line on the board; they are added just for the report, the
    // summary and the exit code.
    for (MainframeOutcome& m : missing) run.AddMainframe(std::move(m));
    // Puts the chosen and the missing mainframes into the report before a session touches one.
    run.WriteReport();

    board.Start(names);
    std::vector<std::thread> threads;
    // The thread gets the bare pointer; sessions keeps the ownership and must not be cleared
    // before the threads are joined.
    for (auto& s : sessions) threads.push_back(os::StartThread("FwBatch", [session = s.get()] { session->Run(); }));
    const bool allBack = run.WaitForSessions();
    // Comes before the joins, so the report and the summary are finished even when a session does
    // not return. The kBatchExitOk passed in is a starting point; the code to return is the one
    // Conclude gives back.
    const int code = run.Conclude(kBatchExitOk, "", true);
    // In the program's run this may end the process, as a join could wait without end. An
    // in-process run goes on to the joins and waits for the session.
    if (!allBack) run.EndProcessIfStuck(code);  // a thread is still inside the driver
    // Destroying a std::thread that was not joined ends the program, so none may be skipped.
    for (std::thread& t : threads) t.join();
    return code;
}

}  // namespace flashwright
