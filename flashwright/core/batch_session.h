// CBatchSession: one chosen mainframe's upgrade in the batch mode, on a thread of its own, with
// an engine of its own (so the "once" rule messages are its own too).
//
// Its phases (batch_run.h), each announced to the run before it starts:
//  1. log-on: the package, the dialog's log-on attempts (the password dialog's step takes the
//     --password-stdin password), the system type check, the plan with its questions answered
//     by the flags, the version rules, and every image the plan marked decoded. The results
//     here: "refused" (the rule's text, or the image and the decoder's reason), "password
//     missing" / "password refused", "unreachable" / "timed out" (the driver's reason), "up to
//     date", and with --dry-run "would upgrade".
//  2. upload: one slot worker per module, as the dialog's; its bound comes from the images'
//     sizes and durations. A failed load on a KORAX3300 is not rebooted (the report carries the
//     dialog's Minimum Mode advice); --no-reboot ends "loaded, reboot pending".
//  3. reboot: the reboot is sent and the mainframe waited for as the installing dialog does.
//  4. verification: log-on again and each loaded image's version compared with the package's.
// The session takes the driver's connection from the run before each connect (the log-on and
// the verification) and gives it back after disconnecting; a driver that allows one connection
// makes the sessions take turns (batch_run.h). Its engine keeps one mainframe object from the
// log-on to its end. The session's result goes to the run (Finish) before it lets its
// connection go.
#pragma once

#include "batch_run.h"

#include <functional>
#include <string>

namespace flashwright {

class CUpgradeEngine;
class CBatchUi;

class CBatchSession {
public:
    CBatchSession(CBatchRun& run, size_t index, std::string entry) : run_(run), index_(index), entry_(std::move(entry)) {}
    // The thread's body.
    void Run();

private:
    void Upgrade(CUpgradeEngine& engine, CBatchUi& ui);
    void Disconnect(CUpgradeEngine& engine);
    // Enters `phase` holding the driver's connection and runs `connect`, again after each time
    // it says the driver holds another connection (returns false). False when the session must
    // not go on.
    bool WithConnection(BatchPhase phase, uint64_t boundMs, const char* what, const std::function<bool()>& connect);
    void Finish(const std::string& result, const std::string& reason) { run_.Finish(index_, result, reason); }
    // The images' expected load time, as the upload's bound takes it.
    uint64_t UploadBoundMs(const CUpgradeEngine& engine) const;

    CBatchRun& run_;
    size_t index_;
    std::string entry_;
};

}  // namespace flashwright
