// CBatchRun: phases, the supervisor, signals, the gate and the report (see batch_run.h).
#include "batch_run.h"

#include <os/clock.h>
#include <os/thread.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace flashwright {
namespace {

// A wait for a signal is not cut short by changed_, so a passed bound, a timeout or quit_ is
// noticed up to about this much late.
constexpr uint32_t kTickMs = 100;
// How long given-up sessions may take to come back after the last one ended.
constexpr uint32_t kGraceMs = 2000;

// BlockSignals and Supervise must use the same set: a signal blocked but not waited for would stay
// pending, and one waited for but not blocked could take its default action instead.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// Rounds to the nearest tenth and drops a zero one: 1250 ms gives 13 tenths, "1.3 s"; 2040 ms
// gives 20 tenths, "2 s".
std::string SecondsText(uint64_t ms) {
    const uint64_t tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// What was done to a mainframe whose session stopped in `phase`.
const char* WhatWasDone(BatchPhase phase) {
    switch (phase) {
        case BatchPhase::Waiting:
        case BatchPhase::LogOn:
            return "nothing was loaded";
        case BatchPhase::Upload:
            return "its upload was cut short: the mainframe may need its recovery (a KORAX3300 in Minimum Mode)";
        case BatchPhase::Loaded:
            return "loaded, reboot pending, not verified";
        case BatchPhase::Reboot:
            return "loaded; it was stopped while rebooting: its return and its versions were not checked";
        case BatchPhase::Verification:
            return "loaded and rebooted; its versions were not checked";
        case BatchPhase::Teardown:
            return "";
    }
    return "";
}

}  // namespace

const char* BatchPhaseName(BatchPhase phase) {
    switch (phase) {
        case BatchPhase::Waiting:
            return "waiting";
        case BatchPhase::LogOn:
            return "log-on";
        case BatchPhase::Upload:
            return "upload";
        case BatchPhase::Loaded:
            return "loaded";
        case BatchPhase::Reboot:
            return "reboot";
        case BatchPhase::Verification:
            return "verification";
        case BatchPhase::Teardown:
            return "teardown";
    }
    return "";
}

// options and board are kept by reference and must outlive this object, supervisor thread
// included.
CBatchRun::CBatchRun(const BatchOptions& options, const BatchIo& io, CBatchBoard& board)
    : options_(options), io_(io), board_(board) {
    report_.package = options.package;
    report_.dryRun = options.dryRun;
    report_.noReboot = options.noReboot;
    report_.bounds = options.bounds;
    report_.timeoutMs = options.timeoutMs;
    report_.startedAt = report_.updatedAt = UtcTimeText();
    startMs_ = os::GetTickCount64();
}

CBatchRun::~CBatchRun() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // The lock is released before the join because the supervisor takes mutex_ to read quit_.
    // Without the join, destroying a joinable std::thread would terminate the program.
    changed_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
}

// ---- The report ----

void CBatchRun::EditReport(const std::function<void(BatchReport&)>& edit) {
    // edit runs with mutex_ held, and the mutex is not recursive: an edit that calls a locking
    // method of this class would deadlock. The same goes for Update.
    std::lock_guard lock(mutex_);
    edit(report_);
}

bool CBatchRun::WriteReport() {
    std::lock_guard lock(mutex_);
    return WriteReportLocked(false);
}

bool CBatchRun::LastReportWritten() {
    std::lock_guard lock(mutex_);
    return reportWritten_;
}

bool CBatchRun::WriteReportLocked(bool final) {
    // Set before the early returns, so report_ carries the current sum even when nothing is
    // written. The caller holds mutex_.
    report_.runBoundMs = RunBoundLocked();
    if (options_.json.empty()) return true;
    report_.updatedAt = UtcTimeText();
    if (options_.json == "-") {
        if (!final) return true;  // standard output takes the report once
        const std::string text = BatchReportJson(report_);
        // The flush is part of the test because fwrite may only fill the buffer, and a full disk
        // or closed pipe shows up when it is emptied.
        reportWritten_ = std::fwrite(text.data(), 1, text.size(), io_.json) == text.size() && std::fflush(io_.json) == 0;
        if (!reportWritten_) std::fprintf(io_.err, "flashwright: the report cannot be written to standard output\n");
        return reportWritten_;
    }
    std::string error;
    reportWritten_ = WriteBatchReport(report_, options_.json, &error);
    if (!reportWritten_) {
        std::fprintf(io_.err, "flashwright: the report cannot be written: %s\n", error.c_str());
        std::fflush(io_.err);
    }
    return reportWritten_;
}

// ---- Sessions ----

size_t CBatchRun::AddMainframe(MainframeOutcome outcome) {
    std::lock_guard lock(mutex_);
    // An outcome that comes with a result needs no thread: its session starts as finished and
    // ended, so nothing waits for it and it adds nothing to the run's bound. Both vectors grow
    // under one lock, which keeps index i the same in sessions_ and report_.mainframes.
    const bool done = outcome.result != outcome::kPending;
    report_.mainframes.push_back(std::move(outcome));
    Session s;
    s.finished = s.ended = done;
    s.runs = !done;
    s.phaseStartMs = os::GetTickCount64();
    sessions_.push_back(s);
    return sessions_.size() - 1;
}

std::string CBatchRun::ResultFor(BatchPhase phase, bool bound) {
    // bound is true when the phase overran its own limit, and only then does the phase choose the
    // result. When the whole run stops, the kind of stop alone decides.
    if (!bound) return stop_ == Stop::TimedOut ? outcome::kTimedOut : outcome::kInterrupted;
    switch (phase) {
        case BatchPhase::Upload:
            return outcome::kUploadFailed;
        case BatchPhase::Reboot:
        case BatchPhase::Verification:
            return outcome::kVerificationFailed;
        default:
            return outcome::kTimedOut;
    }
}

std::string CBatchRun::StopReason(BatchPhase phase) {
    const std::string what = stop_ == Stop::TimedOut ? "the run's --timeout of " + SecondsText(options_.timeoutMs) +
                                                           " ran out"
                                                     : std::string("the run was interrupted by ") + signalName_;
    // Joined with a semicolon, as in "the run was interrupted by SIGINT; loaded, reboot pending,
    // not verified". Teardown has no text of its own, so there the cause stands alone.
    const std::string done = WhatWasDone(phase);
    return done.empty() ? what : what + "; " + done;
}

bool CBatchRun::Enter(size_t i, BatchPhase phase, uint64_t boundMs) {
    std::lock_guard lock(mutex_);
    Session& s = sessions_[i];
    if (s.givenUp) return false;
    // Finished sessions and Teardown pass even during a stop, so a session that has its result can
    // still let its connection go.
    if (stop_ != Stop::None && phase != BatchPhase::Teardown && !s.finished) {
        // What is done so far, as the phase about to start takes it over.
        const BatchPhase done = phase == BatchPhase::Upload ? BatchPhase::LogOn
                                : phase == BatchPhase::Reboot ? BatchPhase::Loaded
                                                              : phase;
        // GiveUp still finds the previous phase in s.phase. A session that leaves Upload during a
        // stop must have stored its images' results by now, or those still open are marked as cut
        // short.
        GiveUp(i, ResultFor(done, false), StopReason(done));
        return false;
    }
    s.phase = phase;
    s.phaseStartMs = os::GetTickCount64();
    s.boundMs = boundMs;
    // Teardown is left out so that the report keeps the last phase that worked on the mainframe.
    if (phase != BatchPhase::Teardown) report_.mainframes[i].phase = BatchPhaseName(phase);
    if (phase == BatchPhase::Upload) {
        // Rounded up, 1500 ms giving 2 s, because RunBoundLocked computes with these seconds and
        // its sum must not fall below the real bound.
        report_.mainframes[i].uploadBoundSeconds = (boundMs + 999) / 1000;
        History(i, kHistoryStarted);
    }
    return true;
}

void CBatchRun::Update(size_t i, const std::function<void(MainframeOutcome&)>& edit) {
    std::lock_guard lock(mutex_);
    if (sessions_[i].givenUp || sessions_[i].finished) return;
    edit(report_.mainframes[i]);
}

void CBatchRun::Finish(size_t i, std::string result, std::string reason) {
    std::lock_guard lock(mutex_);
    Session& s = sessions_[i];
    // The first result stands: a thread that comes back after GiveUp cannot replace what was
    // reported for it.
    if (s.givenUp || s.finished) return;
    s.finished = true;
    MainframeOutcome& m = report_.mainframes[i];
    m.result = std::move(result);
    m.reason = std::move(reason);
    History(i, kHistoryEnded);
    // Written with mutex_ held, so the file shows one consistent state; other sessions and the
    // supervisor wait meanwhile.
    WriteReportLocked(false);
    board_.SetPhase(i, m.result + (m.reason.empty() ? "" : ": " + m.reason));
    changed_.notify_all();
}

void CBatchRun::Ended(size_t i) {
    {
        std::lock_guard lock(mutex_);
        // ended says that the thread is back, finished that the result is set. A session in
        // teardown is finished but not ended, and its bound is still watched.
        sessions_[i].ended = true;
    }
    changed_.notify_all();
}

bool CBatchRun::GivenUp(size_t i) {
    std::lock_guard lock(mutex_);
    return sessions_[i].givenUp;
}

CBatchRun::Stop CBatchRun::Stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

void CBatchRun::GiveUp(size_t i, const std::string& result, const std::string& reason) {
    Session& s = sessions_[i];
    s.givenUp = true;
    // A session given up after it finished, in its teardown, keeps its result; only its right to
    // go on is taken away.
    if (!s.finished) {
        s.finished = true;
        MainframeOutcome& m = report_.mainframes[i];
        m.result = result;
        m.reason = reason;
        // Only images still open are changed. During an upload they count as interrupted, as flash
        // may be partly written; in any other phase they were simply not loaded.
        for (ImageOutcome& image : m.images)
            if (image.result == outcome::kToLoad || image.result == outcome::kUploading) {
                image.result = s.phase == BatchPhase::Upload ? outcome::kInterrupted : outcome::kNotLoaded;
                image.reason = s.phase == BatchPhase::Upload ? "cut short" : "the mainframe's session was stopped";
            }
        History(i, kHistoryEnded);
        WriteReportLocked(false);
        board_.SetPhase(i, result + ": " + reason);
    }
    changed_.notify_all();
}

void CBatchRun::History(size_t i, const char* event) {
    if (options_.dryRun) return;
    Session& s = sessions_[i];
    // Made at the first event and then kept, so the started and ended lines of one session share
    // an id. A session that never reaches Upload gets only the ended line.
    if (s.attempt.empty()) s.attempt = NewHistoryAttempt();
    const PackageCheckResult check = report_.packageCheck.value_or(PackageCheckResult{});
    HistoryEntry e{event, "batch", s.attempt, report_.package, report_.version, report_.systemType,
                   report_.mainframes[i], {}, check.SignatureName(), check.keyId};
    e.mainframe.notes.clear();
    std::string error;
    // A failed history write is only printed; the session's result and the exit code do not depend
    // on it.
    if (FAILED(AppendHistory(std::move(e), &error)))
        std::fprintf(io_.err, "flashwright: the history cannot be written: %s\n", error.c_str());
}

// ---- The main thread ----

void CBatchRun::EnterMain(const char* phase, uint64_t boundMs) {
    std::lock_guard lock(mutex_);
    // Only the pointer is kept, so the text must live as long as the phase, as a literal does.
    // Tick compares it with "discovery", so that spelling matters.
    mainPhase_ = phase;
    mainPhaseStartMs_ = os::GetTickCount64();
    mainBoundMs_ = boundMs;
}

bool CBatchRun::WaitOrStop(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // There is no condition here, so any notification or a spurious wakeup ends the wait early,
    // and a Wake sent before it starts is lost. Callers have to check their own state again in a
    // loop.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
    return stop_ != Stop::None;
}

void CBatchRun::Wake() {
    changed_.notify_all();
}

bool CBatchRun::WaitForSessions() {
    std::unique_lock lock(mutex_);
    auto settled = [&] {
        return std::all_of(sessions_.begin(), sessions_.end(), [](const Session& s) { return s.ended || s.givenUp; });
    };
    auto allBack = [&] {
        return std::all_of(sessions_.begin(), sessions_.end(), [](const Session& s) { return s.ended; });
    };
    // Passes at once when there are no sessions. A given-up session counts as settled although its
    // thread may still be inside the driver.
    changed_.wait(lock, settled);
    if (!io_.program) {
        changed_.wait(lock, allBack);  // in-process: the caller frees what holds them
        return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(kGraceMs), allBack);
}

// ---- Connection gate ----

void CBatchRun::TakeConnection(size_t i, const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    Session& s = sessions_[i];
    if (s.holdsConnection) return;
    auto turn = [&] { return !oneConnection_ || (connectionHolders_ == 0 && connectionTurns_.front() == i); };
    // Joins the queue before turn() is first asked, since turn() reads the front of the queue,
    // which must not be empty.
    connectionTurns_.push_back(i);
    if (!turn() && waiting) {
        // Called without the lock, so that waiting may use this class's locking methods.
        lock.unlock();
        waiting();
        lock.lock();
    }
    changed_.wait(lock, [&] { return turn() || stop_ != Stop::None || s.givenUp; });
    // The wait also ends on a stop or a give-up, so the turn is checked again; in those cases the
    // session leaves without the connection.
    const bool take = turn() && stop_ == Stop::None && !s.givenUp;
    // Leaves the queue whether or not it got the connection; an abandoned entry at the front would
    // block everyone behind it.
    connectionTurns_.erase(std::find(connectionTurns_.begin(), connectionTurns_.end(), i));
    if (take) {
        s.holdsConnection = true;
        ++connectionHolders_;
    }
    lock.unlock();
    changed_.notify_all();  // the next in line may be the first now
}

uint64_t CBatchRun::Generation() {
    std::lock_guard lock(mutex_);
    return releases_;
}

void CBatchRun::DriverBusy(size_t i, uint64_t generation) {
    std::unique_lock lock(mutex_);
    oneConnection_ = true;
    Session& s = sessions_[i];
    // The refused connect gives its hold back. If it stayed counted, connectionHolders_ would not
    // reach zero and no turn would come. The session has to call TakeConnection again before its
    // next connect.
    if (s.holdsConnection) {
        s.holdsConnection = false;
        --connectionHolders_;
    }
    // Compares counts instead of waiting for a notification, so a release during the failed
    // connect is not missed: read as 4 before and 5 by now, the wait ends at once.
    changed_.wait(lock, [&] { return releases_ > generation || stop_ != Stop::None || s.givenUp; });
}

void CBatchRun::Released(size_t i) {
    {
        std::lock_guard lock(mutex_);
        Session& s = sessions_[i];
        if (s.holdsConnection) {
            s.holdsConnection = false;
            --connectionHolders_;
        }
        // Counted even when the session held nothing; at worst a refused session tries again
        // early.
        ++releases_;
    }
    changed_.notify_all();
}

// ---- Supervisor ----

uint64_t CBatchRun::RunBoundMs() {
    std::lock_guard lock(mutex_);
    return RunBoundLocked();
}

void CBatchRun::CountIdentification() {
    std::lock_guard lock(mutex_);
    ++identifications_;
}

uint64_t CBatchRun::RunBoundLocked() const {
    const BatchBounds& b = options_.bounds;
    // Adds up as if everything ran one after another, which covers sessions taking turns. With
    // settle 5 s, discovery 10 s, two identifications of 20 s and one session of 40 s log-on and
    // teardown, 600 s upload and 300 s reboot and verification, it gives 995 s.
    uint64_t ms = uint64_t(b.settleMs) + b.discoveryMs + uint64_t(b.identifyMs) * identifications_;
    for (size_t i = 0; i < sessions_.size(); ++i) {
        if (!sessions_[i].runs) continue;
        ms += uint64_t(b.logOnMs) + b.teardownMs;
        if (options_.dryRun) continue;
        ms += report_.mainframes[i].uploadBoundSeconds * 1000;
        if (!options_.noReboot) ms += uint64_t(b.RebootMs()) + b.verifyMs;
    }
    return ms;
}

void CBatchRun::BlockSignals() {
    if (!io_.program) return;
    // Taken by the supervisor alone: every thread made after this one inherits the mask, and a
    // signal that comes before the supervisor runs waits for it.
    const sigset_t set = StopSignals();
    // If blocking fails, the supervisor does not wait for signals and just ticks on changed_.
    signals_blocked_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void CBatchRun::StartSupervisor() {
    supervisor_ = os::StartThread("FwBatchWatch", [this] { Supervise(); });
}

void CBatchRun::Supervise() {
    const sigset_t set = StopSignals();
    for (;;) {
        int signal = 0;
        if (signals_blocked_) {
            const timespec tick{0, static_cast<long>(kTickMs) * 1000000L};
            // Gives the signal's number, or -1 when the tick runs out, hence the test for a
            // positive value below.
            signal = sigtimedwait(&set, nullptr, &tick);
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(kTickMs));
        }
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
        }
        if (signal > 0) {
            bool second;
            {
                std::lock_guard lock(mutex_);
                // Counts the three signals together, so SIGTERM after SIGINT is the second. A
                // first signal after the timeout leaves the timeout as the cause, but still
                // counts.
                second = ++signals_ > 1;
                if (!second && stop_ == Stop::None) {
                    stop_ = Stop::Interrupted;
                    signalName_ = SignalName(signal);
                }
            }
            board_.Print(std::string("flashwright: ") + SignalName(signal) +
                         (second ? ": ending now"
                                 : ": no new upload starts, an upload in flight ends; a second signal ends at once"));
            if (second) EndNow(nullptr, false);
        }
        Tick();
    }
}

void CBatchRun::Tick() {
    const char* endNow = nullptr;
    bool pastBound = false;
    {
        std::lock_guard lock(mutex_);
        if (concluded_) return;
        const uint64_t now = os::GetTickCount64();
        if (options_.timeoutMs && stop_ == Stop::None && now - startMs_ >= options_.timeoutMs) stop_ = Stop::TimedOut;
        for (size_t i = 0; i < sessions_.size(); ++i) {
            Session& s = sessions_[i];
            // Finished sessions are not skipped, so a teardown that hangs is given up at its bound
            // too.
            if (s.givenUp || s.ended) continue;
            // An upload is exempt from the stop but falls through to the bound check, so it cannot
            // run on without limit. For the other phases the stop comes first, and its result wins
            // over a bound passed in the same tick.
            if (stop_ != Stop::None && !s.finished && s.phase != BatchPhase::Upload) {
                GiveUp(i, ResultFor(s.phase, false), StopReason(s.phase));
            } else if (s.boundMs && now - s.phaseStartMs > s.boundMs) {
                GiveUp(i, ResultFor(s.phase, true),
                       std::string("its ") + BatchPhaseName(s.phase) + " did not end within its bound of " +
                           SecondsText(s.boundMs) + (s.phase == BatchPhase::Upload ? "; " + std::string(WhatWasDone(s.phase)) : ""));
            }
        }
        if (mainPhase_) {
            // A bound of 0 means none, as for the sessions.
            pastBound = mainBoundMs_ && now - mainPhaseStartMs_ > mainBoundMs_;
            // Discovery waits in a loop of its own and sees the stop; a driver call does not.
            const bool stuck = stop_ != Stop::None && std::strcmp(mainPhase_, "discovery") != 0;
            if (pastBound || stuck) endNow = mainPhase_;
        }
        // The sum of the bounds holds by itself; this is the last guard of that promise.
        if (!endNow && !sessions_.empty() && now - startMs_ > RunBoundLocked()) {
            endNow = "run";
            pastBound = true;
        }
    }
    // Passes on a stop set above or by a signal, since Supervise sets stop_ without notifying.
    changed_.notify_all();
    // Outside the lock, because EndNow takes mutex_ itself.
    if (endNow) EndNow(endNow, pastBound);
}

void CBatchRun::EndNow(const char* phase, bool pastBound) {
    int code;
    std::string result;
    bool fromResults;
    {
        std::lock_guard lock(mutex_);
        if (concluded_) return;
        // Gives the stop a cause, so that Conclude does not write the state as "done".
        if (stop_ == Stop::None) stop_ = pastBound ? Stop::TimedOut : Stop::Interrupted;
        for (size_t i = 0; i < sessions_.size(); ++i)
            if (!sessions_[i].givenUp && !sessions_[i].ended)
                GiveUp(i, ResultFor(sessions_[i].phase, false), StopReason(sessions_[i].phase));
        fromResults = !sessions_.empty();
        code = stop_ == Stop::TimedOut ? kBatchExitUnreachable : kBatchExitInterrupted;
        if (phase && pastBound)
            result = std::string("the ") + phase + " did not end within its bound";
        else if (phase)
            result = StopReason(BatchPhase::Waiting) + " during the " + phase;
    }
    // If the main thread concluded in the meantime, this returns its exit code, and the process
    // ends with that one.
    code = Conclude(code, result, fromResults);
    if (io_.program) {
        // _Exit runs no destructors or exit handlers, which could get in the way of threads still
        // in the driver, and it need not flush the streams, so that is done first.
        std::fflush(nullptr);
        std::_Exit(code);
    }
}

int CBatchRun::Conclude(int code, const std::string& result, bool fromResults) {
    std::lock_guard lock(mutex_);
    // The main thread and the supervisor can both get here; the first one writes the report and
    // the summary, the other gets its code.
    if (concluded_) return report_.exitCode;
    concluded_ = true;
    board_.Stop();
    if (fromResults) code = BatchExitCodeOf(report_.mainframes, true);
    report_.state = stop_ == Stop::TimedOut ? "timed out" : stop_ == Stop::Interrupted ? "interrupted" : "done";
    report_.exitCode = code;
    // A given text wins; without one, a result already in the report stays, and the exit code's
    // text fills in when both are empty.
    if (report_.result.empty() || !result.empty()) report_.result = result.empty() ? BatchExitText(code) : result;
    // The code is first worked out as if the write succeeds, because it has to be in the report;
    // only a failure works it out again.
    if (!WriteReportLocked(true) && fromResults) {
        code = BatchExitCodeOf(report_.mainframes, false);
        report_.exitCode = code;
    }
    const std::vector<std::string> summary = BatchSummaryLines(report_);
    if (!summary.empty()) std::fputs("\nsummary:\n", io_.out);
    for (const std::string& line : summary) std::fprintf(io_.out, "%s\n", line.c_str());
    // Why nothing could start was said on standard error already.
    if (fromResults || (code != kBatchExitNotStarted && code != kBatchExitUsage && code != kBatchExitPackageRefused))
        std::fprintf(io_.out, "flashwright: %s (exit code %d)\n", report_.result.c_str(), code);
    std::fflush(io_.out);
    quit_ = true;
    return code;
}

void CBatchRun::EndProcessIfStuck(int code) {
    if (!io_.program) return;
    bool stuck;
    {
        std::lock_guard lock(mutex_);
        // Given-up sessions count as stuck until their threads call Ended.
        stuck = std::any_of(sessions_.begin(), sessions_.end(), [](const Session& s) { return !s.ended; });
    }
    if (!stuck) return;
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace flashwright
