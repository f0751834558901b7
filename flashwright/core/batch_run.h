// CBatchRun: what the sessions of a batch run share, and the supervisor that keeps every wait
// of the run bounded and takes its signals.
//
// Phases. Each session goes through its phases (BatchPhase) and announces each with Enter; the
// main thread announces its own (discovery, identification) with EnterMain. A phase has a
// bound (BatchBounds) or none: a session waiting for the driver's connection is in the phase it
// waits to do (log-on, verification) without a bound, as that wait is bounded by the phases of
// the sessions that hold the connection, so the run as a whole is bounded by the sum of the
// bounds (RunBoundMs), printed in the report.
//
// The supervisor, a thread of its own started once the package and the driver are loaded (the
// stop signals are blocked from the run's start, so one that comes before waits for it), looks
// at the phases every tick:
//  1. A session past its phase's bound is given up: its result is set by the phase ("timed
//     out" in a log-on or verification, "upload failed" in an upload, ...), the report is
//     rewritten, and the session's thread, still inside the driver, is left alone: whatever it
//     does after no longer counts.
//  2. A stop (the first SIGINT, SIGTERM or SIGHUP, or the run's --timeout) gives up every
//     session that is not uploading at once ("interrupted" / "timed out", with what was done),
//     and no new upload starts. An upload in flight is let end (within its bound): a cut
//     upload leaves the mainframe's flash without a whole image, which on a KORAX3300 needs the
//     Minimum Mode recovery, while an upload that ends leaves a whole image that the next
//     reboot takes or the old firmware that keeps running. After it, its session ends
//     "interrupted: loaded, reboot pending, not verified".
//  3. A second signal ends the run at once: every session still going is marked, uploads as
//     cut short, the report written, the process ended.
//  4. The main thread past the bound of its phase, or stopped inside a driver call, ends the
//     run as in 3.
// Given-up sessions whose threads have not come back by the end make the program end its
// process once the report is written (BatchIo::program); in-process runs wait for them.
//
// Connection gate: a session takes the connection before it connects (TakeConnection) and lets
// it go after it disconnected (Released). Until the driver refuses a connect because it holds
// another connection of this process (kDriverConnectionBusy, DriverBusy), any number of sessions
// may hold it at once; from then on the driver is known to allow one, and the sessions take
// turns in the order they asked, so none of them makes the driver refuse a connect again (nor
// makes it build and drop anything for it). The refused session waits for the next release
// first: the connection may be held by a session that was given up and has not come back.
#pragma once

#include "batch_board.h"
#include "batch_mode.h"
#include "batch_report.h"
#include "package_check.h"
#include "upgrade_history.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace flashwright {

enum class BatchPhase { Waiting, LogOn, Upload, Loaded, Reboot, Verification, Teardown };
// The phase's name in the report and in messages ("log-on", "upload", ...).
const char* BatchPhaseName(BatchPhase phase);

class CBatchRun {
public:
    enum class Stop { None, Interrupted, TimedOut };

    CBatchRun(const BatchOptions& options, const BatchIo& io, CBatchBoard& board);
    ~CBatchRun();  // stops the supervisor
    CBatchRun(const CBatchRun&) = delete;
    CBatchRun& operator=(const CBatchRun&) = delete;

    const BatchOptions& Options() const { return options_; }
    CBatchBoard& Board() { return board_; }
    const std::optional<std::string>& Password() const { return password_; }
    void SetPassword(std::string password) { password_ = std::move(password); }
    // The discovery's check of the package, which the sessions take over while the package's
    // files are unchanged (null: each session checks it again). Set before the sessions start.
    void SetPackageCheck(std::shared_ptr<const SharedPackageCheck> check) { packageCheck_ = std::move(check); }
    const std::shared_ptr<const SharedPackageCheck>& PackageCheck() const { return packageCheck_; }

    // ---- The report ----
    // Changes the run's part of the report (package, found, ...) under the lock.
    void EditReport(const std::function<void(BatchReport&)>& edit);
    // Writes the report now (a no-op without --json, and for --json - until the end). False,
    // with the reason printed, when it could not be written.
    bool WriteReport();
    bool LastReportWritten();

    // ---- Sessions ----
    // A mainframe of the run, before the sessions start; its index.
    size_t AddMainframe(MainframeOutcome outcome);
    // Starts a phase of session i. False when the session must not go on: it was given up, or
    // the run is stopping and the phase is not the end of an upload in flight (Loaded and the
    // phases after an upload then end it as the stop says, Teardown always goes on).
    bool Enter(size_t i, BatchPhase phase, uint64_t boundMs = 0);
    // Changes session i's outcome; nothing once it was given up or ended.
    void Update(size_t i, const std::function<void(MainframeOutcome&)>& edit);
    // Session i has its result (the report is rewritten, the history gets its line); its thread
    // only lets its connection go after this (phase Teardown).
    void Finish(size_t i, std::string result, std::string reason);
    // The session's thread has come back for good.
    void Ended(size_t i);
    bool GivenUp(size_t i);
    // Why the run is stopping, and the reason text for a session stopped in `phase`.
    Stop Stopping();
    std::string StopReason(BatchPhase phase);

    // ---- The main thread ----
    // Starts a bounded phase of the main thread ("discovery", "identification"), or none.
    void EnterMain(const char* phase, uint64_t boundMs);
    void LeaveMain() { EnterMain(nullptr, 0); }
    // Waits up to timeoutMs for a stop or `Wake`; true when the run is stopping.
    bool WaitOrStop(uint32_t timeoutMs);
    void Wake();
    // Waits until every session has ended or was given up (and a grace for given-up ones to
    // come back); true when every thread came back.
    bool WaitForSessions();

    // ---- Connection gate ----
    // Session i is about to connect: returns once it holds the connection (at once while sessions
    // may connect side by side), or when the run stops or the session was given up (its next
    // Enter says so). `waiting` is called first when it has to wait for its turn.
    void TakeConnection(size_t i, const std::function<void()>& waiting);
    uint64_t Generation();
    // The driver refused session i's connect for another connection: sessions take turns from
    // now on. Waits until a release after `generation` (read before the connect), a stop, or
    // session i given up.
    void DriverBusy(size_t i, uint64_t generation);
    // Session i has let its connection go (or holds none).
    void Released(size_t i);

    // ---- Supervisor ----
    // The program's stop signals blocked in this thread and every one it makes from now on
    // (first thing of the run). The run's --timeout counts from the run's construction.
    void BlockSignals();
    // Starts the supervisor (signals only for the program).
    void StartSupervisor();
    // The sum of the bounds for what was chosen (upload bounds as the sessions planned them).
    uint64_t RunBoundMs();
    // The main thread asked a mainframe for its serial number (each asking adds its bound).
    void CountIdentification();

    // The end: the report's state, exit code and result (`code`, or the mainframes' results
    // when fromResults), written; the summary printed. Returns the exit code.
    int Conclude(int code, const std::string& result, bool fromResults);
    // Ends the process now (the run's last word, after Conclude) when a thread is still inside
    // the driver; returns when there is none or the run is in-process.
    void EndProcessIfStuck(int code);

private:
    struct Session {
        BatchPhase phase = BatchPhase::Waiting;
        uint64_t phaseStartMs = 0;
        uint64_t boundMs = 0;
        bool finished = false;
        bool givenUp = false;
        bool ended = false;
        bool runs = false;  // a session of a chosen mainframe (not a named one not found)
        bool holdsConnection = false;
        std::string attempt;  // history attempt id
    };
    void Supervise();
    void Tick();
    void GiveUp(size_t i, const std::string& result, const std::string& reason);  // under mutex_
    void History(size_t i, const char* event);                                    // under mutex_
    // The second signal (no phase), the main thread stuck in `phase` (past its bound, or stopped
    // inside a driver call), or the run past its bound.
    void EndNow(const char* phase, bool pastBound);
    std::string ResultFor(BatchPhase phase, bool bound);
    bool WriteReportLocked(bool final);
    uint64_t RunBoundLocked() const;

    const BatchOptions& options_;
    BatchIo io_;
    CBatchBoard& board_;
    std::optional<std::string> password_;
    std::shared_ptr<const SharedPackageCheck> packageCheck_;

    std::mutex mutex_;
    std::condition_variable changed_;
    BatchReport report_;
    std::vector<Session> sessions_;
    Stop stop_ = Stop::None;
    int signals_ = 0;
    const char* signalName_ = "a signal";  // the first one
    uint64_t releases_ = 0;
    bool oneConnection_ = false;  // the driver refused a connect for another one
    size_t connectionHolders_ = 0;
    std::deque<size_t> connectionTurns_;  // sessions waiting to take the connection, in order
    const char* mainPhase_ = nullptr;
    uint64_t mainPhaseStartMs_ = 0;
    uint64_t mainBoundMs_ = 0;
    uint64_t startMs_ = 0;
    size_t identifications_ = 0;
    bool reportWritten_ = true;
    bool concluded_ = false;

    bool supervising_ = false;
    bool signals_blocked_ = false;
    std::thread supervisor_;
    bool quit_ = false;
};

}  // namespace flashwright
