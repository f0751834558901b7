// What an upgrade did to one mainframe and to each of its images: the record the batch report
// (batch_report.h) and the history (upgrade_history.h) are made of, and its JSON form.
//
// Mainframe results (MainframeOutcome::result), each with a reason that says what happened:
//   "upgraded"               loaded, rebooted, and every loaded image reports the package's version
//   "up to date"             nothing to load: the mainframe has the package's versions
//   "would upgrade"          --dry-run: the plan would load images (nothing was loaded)
//   "refused"                a rule of the package or of the dialog refused it: system type, IM1
//                            conflict, DoNotUpgradeFrom, Quit, a downgrade, no image family, an
//                            image that does not decode; nothing was loaded
//   "package refused"        the package passed the run's check, but changed on disk after it, and
//                            the check when this mainframe's session opened it refused it;
//                            nothing was loaded
//   "password missing"       the mainframe refused the upgrader account and no password was given
//   "password refused"       it refused the password given too
//   "unreachable"            not found, or its connection failed or went away
//   "timed out"              it did not answer in time (the driver's time-out, a phase's bound, or
//                            the run's --timeout)
//   "upload failed"          an image's load failed, or its upload did not end within its bound
//   "verification failed"    rebooted, but not back in time, or reporting other versions after it
//   "loaded, reboot pending" --no-reboot: loaded, not rebooted, not verified
//   "interrupted"            a signal ended the run before this mainframe was done (the reason
//                            says how far it came)
//   "pending", "uploading"   only while the run goes on (the report is rewritten after every
//                            mainframe; a history line at the start of an upload)
// Image results (ImageOutcome::result):
//   "upgraded", "up to date", "would upgrade", "not loaded" (with the reason), "failed" (its load
//   failed), "mismatch" (loaded, the mainframe reports another version after its reboot),
//   "loaded" (loaded, not checked after a reboot), "uploading", "to load" (marked, not yet
//   started), "interrupted".
// newVersion is the package's version of the image, empty when the package has none for it;
// versionAfter what the mainframe reports after its reboot, empty when not read.
#pragma once

#include "firmware_package.h"
#include "slot_row.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

namespace outcome {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kUpgraded = "upgraded";
inline constexpr const char* kUpToDate = "up to date";
inline constexpr const char* kWouldUpgrade = "would upgrade";
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kPackageRefused = "package refused";
inline constexpr const char* kPasswordMissing = "password missing";
inline constexpr const char* kPasswordRefused = "password refused";
inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kTimedOut = "timed out";
inline constexpr const char* kUploadFailed = "upload failed";
inline constexpr const char* kVerificationFailed = "verification failed";
inline constexpr const char* kRebootPending = "loaded, reboot pending";
inline constexpr const char* kInterrupted = "interrupted";
inline constexpr const char* kUploading = "uploading";
// Image results beyond those of a mainframe.
inline constexpr const char* kNotLoaded = "not loaded";
inline constexpr const char* kImageFailed = "failed";
inline constexpr const char* kMismatch = "mismatch";
inline constexpr const char* kLoaded = "loaded";
inline constexpr const char* kToLoad = "to load";
}  // namespace outcome

struct ImageOutcome {
    std::string slot, moduleType, image;
    std::string file;  // the package's File of the image, empty without one
    std::string oldVersion, newVersion, versionAfter;
    std::string result;
    std::string reason;
};

struct MainframeOutcome {
    std::string entry, address, serial;
    std::string result = outcome::kPending;
    std::string reason;
    std::string phase;  // the last phase it entered ("log-on", "upload", "reboot", ...)
    bool rebooted = false;
    uint64_t uploadBoundSeconds = 0;  // 0 until an upload is planned
    std::vector<std::string> notes;   // the messages the dialog would have shown
    std::vector<ImageOutcome> images;
};

// The rows as a plan left them: per row its versions and, by the marks, "to load" (or "would
// upgrade" for a dry run), "up to date", or "not loaded" with the reason: the package has no
// image for it (looked up in the package, also for rows a refused plan never reached), or the
// plan did not mark it.
std::vector<ImageOutcome> DescribeRows(const std::vector<CSlotRow>& rows, CFirmwarePackage& package,
                                       bool dryRun = false);

// A text as JSON can carry it: UTF-8 as it is; every byte that is not part of a valid UTF-8
// sequence (a file name in another encoding) becomes the four characters \xNN.
std::string JsonText(std::string_view text);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcTimeText();

nlohmann::ordered_json ToJson(const ImageOutcome& image);
nlohmann::ordered_json ToJson(const MainframeOutcome& mainframe);
// The text of a field of a JSON object; empty when it is missing or no text.
std::string TextField(const nlohmann::ordered_json& object, const char* key);
// The reverse, for reading the history back; fields that are missing stay empty.
MainframeOutcome MainframeFromJson(const nlohmann::ordered_json& json);

}  // namespace flashwright
