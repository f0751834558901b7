// The batch mode: flashwright upgrades many mainframes from the command line, with the
// dialog's rules and no window.
//
//   flashwright --batch PACKAGE [--mainframe NAME ...] [--all] [--allow-downgrade]
//               [--password-stdin] [--json FILE] [--no-reboot]
//
// 1. The package is loaded and the driver it names asked for its mainframes. NAME is a
//    mainframe's address or name as announced (or the whole "address ( name )" entry), without
//    regard to case; --all takes every mainframe found; without either, the one mainframe
//    found (several are refused: name them).
// 2. Each chosen mainframe has a session of its own (its own engine and slot workers): log-on
//    with the dialog's attempts, where the password dialog's step uses the password read once
//    from standard input with --password-stdin (without it such a mainframe is skipped); the
//    system type check, the plan and the version rules, each question of the dialog answered
//    by a flag or refusing that mainframe with the rule's text: a downgrade only with
//    --allow-downgrade (never on the KORAX3300), the pre-upgrade warning by running the batch.
// 3. The sessions upgrade at the same time. A driver that allows one connection at a time
//    per process (the Korax3300 driver) makes the others wait for the connection; the
//    reboots and the waits for the mainframes to come back still overlap.
// 4. Each upgraded mainframe is rebooted (not with --no-reboot), waited for (121 s, as the
//    installing dialog) and its versions read again and checked against the package.
// 5. One progress line per mainframe; a summary; the JSON report (batch_report.h) with --json.
//
// Exit codes: kBatchExitOk when every chosen mainframe reports the package's versions after
// its reboot (or already had them; with --no-reboot: every upload finished); kBatchExitFailed
// when one failed (upload, reboot, versions after it, or a named one not found);
// kBatchExitRefused when none failed but one was refused or skipped by a rule;
// kBatchExitNotStarted when nothing could start (package, driver, no mainframe, several
// without a choice); kBatchExitUsage for a wrong command line.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace flashwright {

enum BatchExitCode : int {
    kBatchExitOk = 0,
    kBatchExitFailed = 1,
    kBatchExitRefused = 4,
    kBatchExitNotStarted = 5,
    kBatchExitUsage = 6,
};

struct BatchOptions {
    std::string package;
    std::vector<std::string> mainframes;
    bool all = false;
    bool allowDowngrade = false;
    bool passwordStdin = false;
    bool noReboot = false;
    std::string json;
    // How long the mainframes may take to announce themselves (named ones), and the quiet time
    // after the last announcement that ends the search otherwise.
    unsigned discoveryMs = 30000;
    unsigned quietMs = 1000;
    int installingTicks = 121;  // seconds a rebooted mainframe may take to come back
};

// True when the arguments ask for the batch mode ("--batch" or "-batch").
bool IsBatchCommandLine(int argc, const char* const* argv);
// False with *error for a wrong command line.
bool ParseBatchArguments(int argc, const char* const* argv, BatchOptions* options, std::string* error);

struct BatchIo {
    std::FILE* out = stdout;     // progress, notes, summary
    std::FILE* err = stderr;     // why the batch could not start
    std::istream* in = nullptr;  // the password with --password-stdin
    bool terminal = false;       // out is a terminal: live progress lines
};

// Runs the batch; the caller has joined the multithreaded apartment. Returns the exit code.
int RunBatch(const BatchOptions& options, const BatchIo& io);

// The help text of the program (exports, batch mode, exit codes).
extern const char* const kProgramHelp;

}  // namespace flashwright
