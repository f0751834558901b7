// The batch mode: flashwright upgrades many mainframes from the command line, with the
// dialog's rules and no window.
//
//   flashwright --batch PACKAGE [--mainframe NAME ...] [--all] [--allow-downgrade]
//               [--password-stdin] [--json FILE|-] [--no-reboot] [--dry-run]
//               [--settle SECONDS] [--timeout SECONDS] [--require-signature]
//
// 1. Checks before anything else: the arguments, the report path (not empty, not a folder, in a
//    folder that exists and may be written), and a first report written there.
// 2. Discovery (batch_discovery.h): the package is loaded and checked (package_check.h; with
//    --require-signature only a package signed by a trusted key passes), a refused one ending
//    the run before any mainframe is asked for (kBatchExitPackageRefused), and the driver it
//    names asked for its mainframes, until none has been announced for the settle time (or
//    every named one is found). NAME is a mainframe's serial number, display name, address or
//    whole entry.
// 3. One session per chosen mainframe (batch_session.h), side by side: the package's check
//    taken over from the discovery's while its files are unchanged (so it is hashed once per
//    run), log-on, the plan and the package's rules, every image to load decoded first, the
//    upload, the reboot, the wait for the mainframe and the check of its versions. A driver
//    that allows one connection per process (the Korax3300 driver) makes the sessions take
//    turns for the connection.
// 4. Every phase has a bound (BatchBounds); the run's own bound is their sum, and --timeout
//    sets a shorter one. SIGINT, SIGTERM and SIGHUP start no new upload and let an upload in
//    flight end; a second signal ends the run at once (batch_run.h).
// 5. The report (batch_report.h) is rewritten whole after every mainframe's end; every attempt
//    goes into the history (upgrade_history.h).
//
// Exit codes (when several apply, the first of this list): kBatchExitFailed, kBatchExitReport,
// kBatchExitPackageRefused, kBatchExitInterrupted, kBatchExitUnreachable, kBatchExitPassword,
// kBatchExitRefused, kBatchExitRebootPending, kBatchExitOk; the run-level kBatchExitNotStarted
// and kBatchExitUsage come alone, and so does kBatchExitPackageRefused when the discovery's
// check refused the package (a session's comes with the others when it changed during the run).
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace flashwright {

enum BatchExitCode : int {
    kBatchExitOk = 0,             // every chosen mainframe upgraded and verified, up to date, or (dry run) planned
    kBatchExitFailed = 1,         // an upload failed, or a mainframe failed its check after the reboot
    kBatchExitRefused = 4,        // a mainframe was refused by a rule (nothing loaded into it)
    kBatchExitNotStarted = 5,     // nothing could start: package, driver, no mainframe, several unchosen
    kBatchExitUsage = 6,          // a wrong command line (the report path included)
    kBatchExitPassword = 7,       // a mainframe's password was missing or refused
    kBatchExitUnreachable = 8,    // a mainframe was not found, unreachable or timed out
    kBatchExitRebootPending = 9,  // --no-reboot: loaded, reboot pending, not verified
    kBatchExitInterrupted = 10,   // a signal ended the run
    kBatchExitReport = 11,        // the report could not be written
    kBatchExitPackageRefused = 12,  // the package's check refused it (manifest, signature)
};

// How long each phase may take. The defaults are the documented bounds; tests shorten them.
struct BatchBounds {
    uint32_t settleMs = 5000;        // discovery: quiet time after the last announcement (--settle)
    uint32_t discoveryMs = 30000;    // discovery: at most this beyond the settle time
    uint32_t identifyMs = 90000;     // asking one mainframe its serial number (for --mainframe)
    uint32_t logOnMs = 120000;       // log-on attempts, type check, plan, rules, image check
    uint32_t uploadBaseMs = 120000;  // upload: this, plus
    uint32_t uploadFactor = 5;       // this times the images' expected time (Duration, or size / WriteSpeed)
    int installingTicks = 121;       // reboot: the installing dialog's ticks of a second, plus
    uint32_t rebootSendMs = 30000;   // the time to send the reboot
    uint32_t verifyMs = 120000;      // log-on again and reading the versions after the reboot
    uint32_t teardownMs = 60000;     // letting the connection go after a mainframe's end
    uint32_t RebootMs() const { return rebootSendMs + static_cast<uint32_t>(installingTicks) * 1000u; }
};

struct BatchOptions {
    std::string package;
    std::vector<std::string> mainframes;
    bool all = false;
    bool allowDowngrade = false;
    bool passwordStdin = false;
    bool noReboot = false;
    bool dryRun = false;
    bool requireSignature = false;  // only packages signed by a trusted key
    bool jsonGiven = false;
    std::string json;        // the report file; "-": standard output
    uint32_t timeoutMs = 0;  // --timeout; 0: none (the sum of the bounds)
    BatchBounds bounds;
};

// True when the arguments ask for the batch mode ("--batch" or "-batch").
bool IsBatchCommandLine(int argc, const char* const* argv);
// False with *error for a wrong command line.
bool ParseBatchArguments(int argc, const char* const* argv, BatchOptions* options, std::string* error);
// The report path's check before anything is done: empty text without a reason when it may
// be written, else why not.
std::string CheckReportPath(const std::string& path);

struct BatchIo {
    std::FILE* out = stdout;     // progress, notes, summary (standard error with --json -)
    std::FILE* err = stderr;     // why the batch could not start, warnings
    std::FILE* json = stdout;    // the report with --json -
    std::istream* in = nullptr;  // the password with --password-stdin
    bool terminal = false;       // out is a terminal: live progress lines
    // The program's run: SIGINT, SIGTERM and SIGHUP are taken by the batch, and a run that
    // has to leave a session inside the driver (a phase past its bound, a second signal) ends
    // the process once the report is written. In-process runs (tests) take no signals and
    // wait for such sessions to come back before they return.
    bool program = false;
};

// Runs the batch; the caller has joined the multithreaded apartment. Returns the exit code.
int RunBatch(const BatchOptions& options, const BatchIo& io);

// The help text of the program (exports, batch mode, history, exit codes).
extern const char* const kProgramHelp;

}  // namespace flashwright
