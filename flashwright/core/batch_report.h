// What a batch run did, per mainframe and image, and its forms for people (summary lines) and
// programs (the JSON report, written with nlohmann-json).
//
// JSON report (one object; rewritten whole after every mainframe's end, so a run that is killed
// leaves the state of its last rewrite):
//   {"package": path, "systemType": text, "version": text, "dryRun": bool, "noReboot": bool,
//    "state": "running" | "done" | "interrupted" | "timed out",
//    "startedAt": UTC time, "updatedAt": UTC time,
//    "exitCode": n (null while running), "result": text,
//    "bounds": {"settleSeconds", "discoverySeconds", "identifySeconds", "logOnSeconds",
//               "uploadBaseSeconds", "uploadFactor", "rebootSeconds", "verifySeconds",
//               "teardownSeconds", "runSeconds" (their sum for this run, with each mainframe's
//               uploadBoundSeconds), "timeoutSeconds" (--timeout, or null)},
//    "manifest": {"status": "none" | "matches" | "differs" | "damaged", "elements": n (what it
//                 lists), "differences": [text, one per element that differs, is missing or was
//                 added, or Info value changed], "problem": why it cannot be read ("" else)},
//    "signature": {"status": "valid" | "unknown key" | "invalid" | "none", "keyId": 16
//                  hexadecimal digits ("" when unsigned or unreadable), "keyFile": the trusted
//                  key file that verified it ("" unless valid), "trustedComment": the signed
//                  comment ("" unless valid), "problem": why it is invalid ("" else)},
//                 both as the package's check found them (package_check.h), null before the
//                 package was opened or when it could not be; a refused package's reason is the
//                 "result",
//    "found": [{"entry", "serial"}],      the mainframes announced (serial "" when not asked)
//    "mainframes": [MainframeOutcome as upgrade_outcome.h writes it, one per chosen or named
//                   mainframe]}
// Texts that are not UTF-8 (file names) are escaped as upgrade_outcome.h says; numbers that are
// not finite would be null.
#pragma once

#include "batch_mode.h"
#include "package_check.h"
#include "upgrade_outcome.h"

#include <optional>
#include <string>
#include <vector>

namespace flashwright {

struct FoundMainframe {
    std::string entry, serial;
};

struct BatchReport {
    std::string package, systemType, version;
    bool dryRun = false;
    bool noReboot = false;
    std::string state = "running";
    std::string startedAt, updatedAt;
    int exitCode = -1;  // -1: still running
    std::string result;
    BatchBounds bounds;
    uint64_t runBoundMs = 0;
    uint32_t timeoutMs = 0;
    std::optional<PackageCheckResult> packageCheck;  // once the package was opened
    std::vector<FoundMainframe> found;
    std::vector<MainframeOutcome> mainframes;
};

std::string BatchReportJson(const BatchReport& report);
// Writes the JSON report to path, replacing a file there whole (CReplacingFile); on failure
// *error says why and nothing is left behind.
bool WriteBatchReport(const BatchReport& report, const std::string& path, std::string* error);
// One line per mainframe and one per image, for the end of the run.
std::vector<std::string> BatchSummaryLines(const BatchReport& report);

// The exit code of the mainframes' results (the order in batch_mode.h); reportWritten false
// puts kBatchExitReport in its place.
int BatchExitCodeOf(const std::vector<MainframeOutcome>& mainframes, bool reportWritten);
// What an exit code says, for the report's "result".
const char* BatchExitText(int code);

}  // namespace flashwright
