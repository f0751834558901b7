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
#include "slot_row.h"
#include "upgrade_ui.h"

#include <memory>
#include <string>
#include <vector>

namespace flashwright {

struct UpgradeOptions {
    bool engineering = false;          // rows without image listed; double click toggles rows
    bool hideNonExist = false;         // rows without image not listed
    bool binFiles = false;             // .bin files at finish; no scan after loading
    bool noDowngradeWarnings = false;  // no pre-upgrade warning; downgrades accepted unasked
    bool noWaitReboot = false;         // reboot without the installing dialog

    // The options "Engineering", "HideNonExist", "BinFiles", "NoDowngradeWarnings" and
    // "NoWaitReboot" of the command line. BinFiles turns Engineering on; without Engineering,
    // HideNonExist is on.
    static UpgradeOptions FromCommandLine(const CCommandLine& commandLine);
};

class CUpgradeEngine {
public:
    CUpgradeEngine(IUpgradeUi& ui, UpgradeOptions options);
    // Stops the workers (waiting as a stop does), disconnects without rebooting and lets the
    // driver's event sink go.
    ~CUpgradeEngine();
    CUpgradeEngine(const CUpgradeEngine&) = delete;
    CUpgradeEngine& operator=(const CUpgradeEngine&) = delete;

    // Loads the package at path: opens it, creates the driver objects, warns, scans. False when
    // the package or the driver cannot be used; the engine has then asked for EndDialog.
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
    bool LogOn(const std::string& entryText);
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
    // The package's SystemType is exactly "Korax3300".
    bool KoraxFlag() const { return korax_; }
    // The minimum Sorvane software version: SorvaneVersion, or "3.00.5319" when that is empty.
    const std::string& MinimumSoftwareVersion() const { return minimumSoftwareVersion_; }
    const std::vector<CSlotRow>& Rows() const { return rows_; }
    // True from StartUpgrade until the tick that sees every worker done.
    bool UpgradeRunning() const;

private:
    IUpgradeUi& ui_;
    UpgradeOptions options_;
    CFirmwarePackage package_;
    bool korax_ = false;
    std::string minimumSoftwareVersion_;
    std::vector<CSlotRow> rows_;
};

}  // namespace flashwright
