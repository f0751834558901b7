// The batch report: JSON, its file, the summary lines and the exit code (see batch_report.h).
#include "batch_report.h"

#include "image_export.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace flashwright {
namespace {

using json = nlohmann::ordered_json;

// Converts before dividing, so fractions are kept: 2500 ms becomes 2.5.
double Seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// The exit code a mainframe's result asks for, and its rank (lower wins).
struct Severity {
    // One of the outcome texts, compared with MainframeOutcome::result.
    const char* result;
    int code;
};
// The order of the rows has no effect, since kOrder decides which code wins. A result without a
// row leaves the exit code alone, so a new kind of failure needs a row here or the run would end
// as if it had succeeded.
constexpr Severity kSeverities[] = {
    {outcome::kUploadFailed, kBatchExitFailed},
    {outcome::kVerificationFailed, kBatchExitFailed},
    {outcome::kInterrupted, kBatchExitInterrupted},
    {outcome::kUnreachable, kBatchExitUnreachable},
    {outcome::kTimedOut, kBatchExitUnreachable},
    {outcome::kPasswordMissing, kBatchExitPassword},
    {outcome::kPasswordRefused, kBatchExitPassword},
    {outcome::kRefused, kBatchExitRefused},
    {outcome::kPackageRefused, kBatchExitPackageRefused},
    {outcome::kRebootPending, kBatchExitRebootPending},
};
// kBatchExitReport ranks after kBatchExitFailed: a mainframe that may need its recovery is
// told first; the summary on standard output still lists every result.
constexpr int kOrder[] = {kBatchExitFailed,      kBatchExitReport,      kBatchExitPackageRefused,
                          kBatchExitInterrupted, kBatchExitUnreachable, kBatchExitPassword,
                          kBatchExitRefused,     kBatchExitRebootPending, kBatchExitOk};

// The rank is the position in kOrder: kBatchExitFailed has 0 and kBatchExitOk 8. A code that is
// not listed, such as kBatchExitUsage, gets 9 and so loses to the listed ones.
int Rank(int code) {
    const auto* it = std::find(std::begin(kOrder), std::end(kOrder), code);
    return static_cast<int>(it - std::begin(kOrder));
}

// Null means that no check was made, for example because the package did not open. An empty
// "differences" list means that a check was made and recorded none.
json ManifestJson(const std::optional<PackageCheckResult>& check) {
    if (!check) return nullptr;
    json differences = json::array();
    for (const ManifestDifference& d : check->differences) differences.push_back(JsonText(d.Text()));
    return {{"status", check->ManifestName()},
            {"elements", check->sealedElements},
            {"differences", std::move(differences)},
            {"problem", JsonText(check->manifestProblem)}};
}

// Follows ManifestJson: null without a check, so a reader can tell that from a check that found no
// signature.
json SignatureJson(const std::optional<PackageCheckResult>& check) {
    if (!check) return nullptr;
    return {{"status", check->SignatureName()},
            {"keyId", check->keyId},
            {"keyFile", JsonText(check->keyFile)},
            {"trustedComment", JsonText(check->trustedComment)},
            {"problem", JsonText(check->signatureProblem)}};
}

}  // namespace

// Builds the small parts first and moves them into the report object at the end. The ordered_json
// type keeps the keys in the order written here, which makes that order part of the output. The
// function changes nothing in r, so it can be called again after each step of the run.
std::string BatchReportJson(const BatchReport& r) {
    // Made an array explicitly: a default json value is null, and an empty list would then be
    // written as null instead of [].
    json found = json::array();
    for (const FoundMainframe& f : r.found) found.push_back({{"entry", JsonText(f.entry)}, {"serial", JsonText(f.serial)}});
    json mainframes = json::array();
    for (const MainframeOutcome& m : r.mainframes) mainframes.push_back(ToJson(m));
    const BatchBounds& b = r.bounds;
    // Written in seconds, although BatchBounds holds milliseconds; uploadFactor is a plain factor
    // and stays as it is. With the defaults, rebootSeconds is 30000 + 121 x 1000 = 151000 ms, so
    // 151.0. A timeout of 0 means none and becomes null; both branches are wrapped in json because
    // the conditional needs one type.
    json bounds = {{"settleSeconds", Seconds(b.settleMs)},
                   {"discoverySeconds", Seconds(b.discoveryMs)},
                   {"identifySeconds", Seconds(b.identifyMs)},
                   {"logOnSeconds", Seconds(b.logOnMs)},
                   {"uploadBaseSeconds", Seconds(b.uploadBaseMs)},
                   {"uploadFactor", b.uploadFactor},
                   {"rebootSeconds", Seconds(b.RebootMs())},
                   {"verifySeconds", Seconds(b.verifyMs)},
                   {"teardownSeconds", Seconds(b.teardownMs)},
                   {"runSeconds", Seconds(r.runBoundMs)},
                   {"timeoutSeconds", r.timeoutMs ? json(Seconds(r.timeoutMs)) : json(nullptr)}};
    // A negative exitCode stands for a run that has not ended and becomes null, so a reader does
    // not take it for a result. The moved parts are empty after this statement and must not be
    // used below it.
    const json report = {{"package", JsonText(r.package)},
                         {"systemType", JsonText(r.systemType)},
                         {"version", JsonText(r.version)},
                         {"dryRun", r.dryRun},
                         {"noReboot", r.noReboot},
                         {"state", r.state},
                         {"startedAt", r.startedAt},
                         {"updatedAt", r.updatedAt},
                         {"exitCode", r.exitCode < 0 ? json(nullptr) : json(r.exitCode)},
                         {"result", JsonText(r.result)},
                         {"bounds", std::move(bounds)},
                         {"manifest", ManifestJson(r.packageCheck)},
                         {"signature", SignatureJson(r.packageCheck)},
                         {"found", std::move(found)},
                         {"mainframes", std::move(mainframes)}};
    // Every text went through JsonText; replacing is only the last guard.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Create, Write and Commit run in this order, each one only after the step before it succeeded, so
// a report that was not fully written is not committed. *error is set on a failure and left alone
// on success.
bool WriteBatchReport(const BatchReport& report, const std::string& path, std::string* error) {
    // The whole text is made before the file is created, so a failure while building it does not
    // reach the file.
    const std::string text = BatchReportJson(report);
    CReplacingFile file;
    HRESULT hr = file.Create(path);
    // Passes the bytes without the string's closing zero, which does not belong in a text file.
    if (SUCCEEDED(hr)) hr = file.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (SUCCEEDED(hr)) hr = file.Commit();
    if (SUCCEEDED(hr)) return true;
    *error = file.Message() + (file.Reason().empty() ? "" : ": " + file.Reason());
    return false;
}

// Gives one line per mainframe, followed by one indented line per image, in the report's order.
// Parts without a value are left out together with their punctuation, so no empty brackets or
// loose arrows appear.
std::vector<std::string> BatchSummaryLines(const BatchReport& report) {
    std::vector<std::string> lines;
    for (const MainframeOutcome& m : report.mainframes) {
        lines.push_back(m.entry + ": " + m.result + (m.reason.empty() ? "" : " (" + m.reason + ")"));
        for (const ImageOutcome& i : m.images) {
            // With slot 2, type X, image Y and versions 1.0 and 1.1 this grows to "    2 X.Y: 1.0
            // -> 1.1, " and the result; versionAfter adds what the mainframe itself reported,
            // which may differ from the version loaded.
            std::string line = "    " + i.slot + " " + i.moduleType + "." + i.image + ": " + i.oldVersion;
            if (!i.newVersion.empty()) line += " -> " + i.newVersion;
            line += ", " + i.result;
            if (!i.versionAfter.empty()) line += ", reports " + i.versionAfter + " after the reboot";
            if (!i.reason.empty()) line += " (" + i.reason + ")";
            lines.push_back(line);
        }
    }
    return lines;
}

// Starts from the code that holds without a failure and replaces it when a result ranks lower in
// kOrder; the size of the code does not count. With a written report, a missing password and a
// pending reboot, 0 (rank 8) gives way to 7 (rank 5), and 9 (rank 7) does not replace it. With an
// unwritten report the start is 11, which only kBatchExitFailed can replace. No mainframes leave
// the starting code.
int BatchExitCodeOf(const std::vector<MainframeOutcome>& mainframes, bool reportWritten) {
    int code = reportWritten ? kBatchExitOk : kBatchExitReport;
    for (const MainframeOutcome& m : mainframes)
        for (const Severity& s : kSeverities)
            if (m.result == s.result && Rank(s.code) < Rank(code)) code = s.code;
    return code;
}

// Returns string literals, so the caller has nothing to free and may keep the pointer. A code
// without a case gives an empty text, not null. A new BatchExitCode needs a case here as well as a
// place in kOrder and in the help text.
const char* BatchExitText(int code) {
    switch (code) {
        case kBatchExitOk:
            return "every chosen mainframe is upgraded and verified, or has the package's versions";
        case kBatchExitFailed:
            return "an upload failed, or a mainframe failed its check after the reboot";
        case kBatchExitRefused:
            return "a mainframe was refused by a rule; nothing was loaded into it";
        case kBatchExitNotStarted:
            return "nothing could start";
        case kBatchExitUsage:
            return "a wrong command line";
        case kBatchExitPassword:
            return "a mainframe's password was missing or refused";
        case kBatchExitUnreachable:
            return "a mainframe was not found, could not be reached, or did not answer in time";
        case kBatchExitRebootPending:
            return "loaded, reboot pending, not verified (--no-reboot)";
        case kBatchExitInterrupted:
            return "interrupted by a signal";
        case kBatchExitReport:
            return "the report could not be written";
        case kBatchExitPackageRefused:
            return "the package's check refused it";
        default:
            return "";
    }
}

}  // namespace flashwright
