// What a batch upgrade did, per mainframe and image, and its forms for people (summary lines)
// and programs (the JSON report).
//
// JSON report (one object):
//   {"package": path, "systemType": text, "version": text, "exitCode": n, "result": text,
//    "mainframes": [{"entry": "address ( name )", "address": text, "result": text,
//                    "reason": text, "rebooted": bool, "notes": [text, ...],
//                    "images": [{"slot", "moduleType", "image", "oldVersion", "newVersion",
//                                "versionAfter", "result", "reason"}, ...]}, ...]}
// Mainframe results: "upgraded", "up to date", "failed", "refused", "skipped", "not found".
// Image results: "upgraded", "up to date", "not loaded", "failed", "mismatch" (loaded, but the
// mainframe reports another version after its reboot), "loaded" (not rebooted, not checked).
// newVersion is the package's version, empty for an image the package has none for;
// versionAfter is what the mainframe reports after its reboot, empty when not read.
#pragma once

#include <string>
#include <vector>

namespace flashwright {

struct BatchImageResult {
    std::string slot, moduleType, image;
    std::string oldVersion, newVersion, versionAfter;
    std::string result;
    std::string reason;
};

struct BatchMainframeResult {
    std::string entry, address;
    std::string result = "failed";
    std::string reason;
    bool rebooted = false;
    std::vector<std::string> notes;  // the messages the dialog would have shown
    std::vector<BatchImageResult> images;
};

struct BatchReport {
    std::string package, systemType, version;
    int exitCode = 0;
    std::string result;
    std::vector<BatchMainframeResult> mainframes;
};

std::string BatchReportJson(const BatchReport& report);
// Writes the JSON report to path, replacing a file there whole (CReplacingFile); on failure
// *error says why and nothing is left behind.
bool WriteBatchReport(const BatchReport& report, const std::string& path, std::string* error);
// One line per mainframe and one per image, for the end of the run.
std::vector<std::string> BatchSummaryLines(const BatchReport& report);

}  // namespace flashwright
