// CUpgradeEngine: the main dialog's logic without its widgets. It loads a package, chooses the
// driver classes by the package's SystemType, finds mainframes through the driver's
// configuration monitor, logs on, builds the table of module images with their plan and
// version rules, runs one slot worker per module with the progress timer, and resets and
// reboots the mainframe. Everything it shows or asks goes through IUpgradeUi (upgrade_ui.h).
//
// The dialog calls one entry point per handler, on its main thread:
//
//   | Dialog event                                   | Entry point                      |
//   |------------------------------------------------|----------------------------------|
//   | start-up with a chosen package, button 1029    | LoadPackage(path)                |
//   | button 1006 "Scan for mainframes"              | Scan()                           |
//   | mainframe box selection changes                | MainframeSelected(item text)     |
//   | mainframe box loses the focus                  | MainframeBoxLeft(box text)       |
//   | button 1 "&Upgrade Now"                        | StartUpgrade()                   |
//   | timer kUpgradeTimerId                          | OnTimer(id)                      |
//   | "FwUpgUpdStatus" (IUpgradeUi::PostSlotStatus)  | OnSlotStatus(row, status)        |
//   | double click in the table                      | ToggleRow(item position)         |
//   | button 1023, Escape, close                     | Finish() (after writing BinFiles)|
//
// MainframeSelected and MainframeBoxLeft return false when the log-on failed: the dialog then
// clears the box's selection and text. A handler that makes the engine call
// IUpgradeUi::EndDialog ends the dialog once it has returned.
#pragma once

#include "command_line.h"
#include "firmware_package.h"
#include "package_check.h"
#include "slot_row.h"
#include "upgrade_outcome.h"
#include "upgrade_ui.h"

#include "SorvaneDriver.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace flashwright {

class CMainframeList;
class CSlotThread;

struct UpgradeOptions {
    bool engineering = false;          // rows without image listed; double click toggles rows
    bool hideNonExist = false;         // rows without image not listed
    bool binFiles = false;             // .bin files at finish; no scan after loading
    bool noDowngradeWarnings = false;  // no pre-upgrade warning; downgrades accepted unasked
    bool noWaitReboot = false;         // reboot without the installing dialog
    // Batch mode: no scan after loading (the batch has found its mainframes); a log-on that
    // the driver refuses because it holds another connection in this process ends at once with
    // LogOnResult::DriverBusy instead of going on to the password dialog; one that finds the
    // mainframe unreachable (ConnectFailure::Unreachable) ends at once with
    // LogOnResult::Unreachable, as the attempts after it would only wait for it again; the
    // "once" rule messages are kept per engine (one engine per mainframe) instead of per process.
    // The engine also keeps its mainframe object across resets (the dialog makes a new one at
    // each), so one object serves the log-on, the reboot and the versions read after it; and it
    // asks the monitor for the mainframe's information only when the upgrader account's connect
    // fails (the derived password is needed then; that connect's object answers the question),
    // else it reads the connected object's information.
    bool batch = false;
    // Refuse packages that are not signed by a trusted key (package_check.h); the dialog takes
    // it from the setting RequireSignature.
    bool requireSignature = false;
    // Batch mode: the run's check of the package, which LoadPackage takes over instead of
    // hashing the package again while its files are unchanged (CheckPackageAt).
    std::shared_ptr<const SharedPackageCheck> earlierCheck = nullptr;
    // Each upgrade started and ended appends a line to the history (upgrade_history.h): the
    // dialog's attempts. The batch mode writes its own lines, with the results after the reboot.
    bool history = false;

    // The options "Engineering", "HideNonExist", "BinFiles", "NoDowngradeWarnings" and
    // "NoWaitReboot" of the command line. BinFiles turns Engineering on; without Engineering,
    // HideNonExist is on. The dialog's upgrades are recorded in the history.
    static UpgradeOptions FromCommandLine(const CCommandLine& commandLine);
};

// The driver's answer to a connect while it holds another connection in this process (the
// Korax3300 driver allows one at a time).
inline constexpr HRESULT kDriverConnectionBusy = static_cast<HRESULT>(0x81063601);

// How a failed connect (or information request) is read.
//  - Password: the driver or the mainframe refused the account: E_ACCESSDENIED, E_INVALIDARG (a
//    password the driver cannot send), 0x81063602 (this user may not log on), 0x81037007 (not
//    on this firmware), 0x81004003 (the mainframe's own refusal of user or password).
//  - Unreachable: RPC_E_TIMEOUT (no answer within the driver's time-out) or 0x81037004 (the
//    mainframe is not attached, or its connection was lost).
//  - Busy: kDriverConnectionBusy.
//  - Other: anything else; the log-on goes on with its next attempt, as the dialog's does.
enum class ConnectFailure { Password, Unreachable, Busy, Other };
ConnectFailure ClassifyConnectFailure(HRESULT hr);

class CUpgradeEngine {
public:
    // Connected: logged on (the plan may still have marked nothing, see ImageUnreadable and
    // StoppedByRule). Failed: a rule refused the mainframe after the connect, or nothing was
    // tried. PasswordRefused: every connect failed and some failure was ConnectFailure::Password
    // (also when no password was typed). Unreachable: every connect failed, none of them for the
    // password. DriverBusy: batch only, see UpgradeOptions::batch.
    enum class LogOnResult { Connected, Failed, DriverBusy, Unreachable, PasswordRefused };

    CUpgradeEngine(IUpgradeUi& ui, UpgradeOptions options);
    // Stops the workers (waiting as a stop does), disconnects without rebooting and lets the
    // driver's event sink go.
    ~CUpgradeEngine();
    CUpgradeEngine(const CUpgradeEngine&) = delete;
    CUpgradeEngine& operator=(const CUpgradeEngine&) = delete;

    // Loads the package at path: opens it, checks it (package_check.h), creates the driver
    // objects, warns, scans. False when the package or the driver cannot be used (the engine has
    // then asked for EndDialog), or while an upgrade runs (nothing is done then).
    bool LoadPackage(const std::string& path);
    // Disconnects, empties the table and the mainframe box and asks the driver for mainframes.
    void Scan();
    // The user picked itemText in the box: reset, log on. False when the log-on failed.
    bool MainframeSelected(const std::string& itemText);
    // The box lost the focus with boxText: when it differs from the text before, reset and log
    // on with it. False when that log-on failed.
    bool MainframeBoxLeft(const std::string& boxText);
    // The log-on sequence with entryText (address, then optionally " ( name )"), then the
    // system type check, the rows, the plan and the version rules. True when it succeeded.
    bool LogOn(const std::string& entryText) { return LogOnTo(entryText) == LogOnResult::Connected; }
    LogOnResult LogOnTo(const std::string& entryText);
    // Starts one slot worker per module with rows marked for programming, and the timer.
    void StartUpgrade();
    void OnTimer(int timerId);
    void OnSlotStatus(int row, SlotStatus status);
    // Engineering only: flips the program mark of the row of the item at listIndex.
    void ToggleRow(int listIndex);
    // Empties the table, resets (with the reboot wait unless the package is for the KORAX3300)
    // and ends the dialog with kDialogCancel. .bin files are the dialog's to write before.
    void Finish();

    // ---- What the dialogs draw and ask ----
    const UpgradeOptions& Options() const { return options_; }
    const CFirmwarePackage& Package() const { return package_; }
    const std::string& PackagePath() const { return packagePath_; }
    // What the check of the last loaded package found (refused: LoadPackage returned false).
    const PackageCheckResult& PackageCheck() const { return packageCheck_; }
    // That check as later loads of the same package may take it over (UpgradeOptions::
    // earlierCheck); null when its files changed during the check or too shortly before it.
    const std::shared_ptr<const SharedPackageCheck>& SharedCheck() const { return sharedCheck_; }
    // The package's SystemType is exactly "Korax3300".
    bool KoraxFlag() const { return korax_; }
    // The minimum Sorvane software version: SorvaneVersion, or "3.00.5319" when that is empty.
    const std::string& MinimumSoftwareVersion() const { return minimumSoftwareVersion_; }
    const std::vector<CSlotRow>& Rows() const { return rows_; }
    bool MinimumMode() const { return minimumMode_; }
    // True from StartUpgrade until the tick that sees every worker done.
    bool UpgradeRunning() const { return !workers_.empty() || timerRunning_; }
    // The last upgrade ended with a failed row.
    bool UpgradeFailed() const { return upgradeFailed_; }

    // ---- For the batch mode ----
    // Why the last log-on or plan refused the mainframe or some of its rows (the message the
    // dialog showed, or which rule); empty when nothing was refused.
    const std::string& Refusal() const { return refusal_; }
    // The plan left rows unmarked because a downgrade was refused.
    bool DowngradeRefused() const { return downgradeRefused_; }
    // A version rule's Quit action stopped the upgrade before anything was loaded.
    bool StoppedByRule() const { return stoppedByRule_; }
    // An image the plan marked cannot be decoded: nothing is loaded (the user was told which and
    // why; Refusal says it too). StartUpgrade then does nothing.
    bool ImageUnreadable() const { return imageUnreadable_; }
    // What the driver said about the connect failure that decided the last log-on's result
    // (its error description, else the system's text for the code, and the code); empty after
    // a log-on that connected.
    const std::string& ConnectError() const { return connectError_; }
    // The code of that failure (S_OK after a log-on that connected).
    HRESULT ConnectResult() const { return connectResult_; }
    // The mainframe's serial number from its information (SerialNumber), as the last log-on
    // read it; empty when the mainframe did not say.
    const std::string& SerialNumber() const { return serialNumber_; }
    // The entry of the last log-on.
    const std::string& LoggedOnText() const { return loggedOnText_; }
    // The rows as the last plan left them, for the report and the history (upgrade_outcome.h).
    std::vector<ImageOutcome> DescribePlan(bool dryRun = false) { return DescribeRows(rows_, package_, dryRun); }
    // The monitor's information text of a mainframe (RequestMainFrameInfo, nesting depth 1).
    HRESULT MainframeInfo(const std::string& address, std::string* xml);
    // The next reset reboots the mainframe (set when an upgrade ends).
    bool RebootNeeded() const { return rebootNeeded_; }
    void CancelReboot() { rebootNeeded_ = false; }
    // Disconnects, reboots when due (waiting for the mainframe when rebootWait), and makes a new
    // mainframe object: the dialog's reset.
    void ResetConnection(bool rebootWait) { Reset(rebootWait); }
    // Connects again to the mainframe of the last log-on, with the password and connection
    // type that worked, and reads its rows (without images) into *rows; then disconnects.
    // kDriverConnectionBusy when the driver holds another connection.
    HRESULT ReadBackVersions(std::vector<CSlotRow>* rows);

private:
    class RebootWait;

    void Reset(bool rebootWait);
    // The timer's step; at the end of the upgrade also reached from the last status.
    void Tick();
    void Reboot(bool rebootWait);
    HRESULT CreateMainframeObject();
    HRESULT Connect(int type, const std::string& password);
    bool SystemTypeCheck();
    bool BuildRows();
    bool MakePlan();
    void RunVersionChecks();
    void ShowRuleMessage(int n);
    void ShowRows();
    void UpdateRowItem(int row);
    void RefreshStatusLine();
    void StopWorkers();
    void SetUpgradeButtonEnabledByMarks();
    void CheckImagesToLoad();
    void UnmarkAll();
    void RecordHistory(const char* event);
    void Refuse(std::string why);

    IUpgradeUi& ui_;
    UpgradeOptions options_;
    struct LogOnAccount {
        std::string userName, workstationName, upgraderPassword;
    } account_;

    CFirmwarePackage package_;
    std::string packagePath_;
    PackageCheckResult packageCheck_;
    std::shared_ptr<const SharedPackageCheck> sharedCheck_;
    bool korax_ = false;
    std::string minimumSoftwareVersion_;
    bool classesChosen_ = false;
    CLSID monitorClass_{};
    CLSID mainframeClass_{};
    int connectionType_ = 0;

    std::unique_ptr<CMainframeList> list_;
    ComPtr<IDrvCtrlMainFrame> mainframe_;
    ComPtr<IImageLoader> loader_;

    // The mainframe of the last log-on.
    std::string lastBoxText_;   // the box's text before (its lost focus compares with it)
    std::string loggedOnText_;  // the entry of the last connection, which a reboot addresses
    std::string address_;
    std::string password_;  // the log-on password that worked, kept for the reboot
    int connectedType_ = 0;
    bool minimumMode_ = false;
    int moduleCount_ = 0;
    std::string reportedType_;
    std::string refusal_;
    bool downgradeRefused_ = false;
    bool stoppedByRule_ = false;
    bool imageUnreadable_ = false;
    std::string connectError_;
    HRESULT connectResult_ = S_OK;
    std::string serialNumber_;
    std::set<int> shownOnce_;  // batch: the "once" rule messages this engine has shown
    std::string historyAttempt_;  // the dialog's upgrade in the history

    std::vector<CSlotRow> rows_;
    std::vector<std::unique_ptr<CSlotThread>> workers_;
    bool timerRunning_ = false;
    int statusTotal_ = 0;
    int statusElapsed_ = 0;
    bool rebootNeeded_ = false;
    bool upgradeFailed_ = false;
};

}  // namespace flashwright
