// IUpgradeUi: everything the upgrade engine (CUpgradeEngine, upgrade_engine.h) asks of the user
// interface, and every answer it needs. The Qt dialogs implement it; the batch mode and the
// tests implement it without windows (headless_ui.h).
//
// Rules of the conversation:
//  1. The engine lives on one thread, the interface's main thread. Every engine entry point is
//     called there, and every call below is made there, except the two marked "any thread".
//  2. "Any thread" calls come from slot workers and from driver threads. The interface queues
//     them and delivers them on the main thread: PostSlotStatus by calling
//     CUpgradeEngine::OnSlotStatus (this is the "FwUpgUpdStatus" message), MainframeAnnounced
//     by updating the mainframe box. Both return at once; they never wait for the main thread.
//  3. After StartTimer(id, ms) the interface calls CUpgradeEngine::OnTimer(id) every ms
//     milliseconds on the main thread until StopTimer(id).
//  4. Modal calls (message boxes, dialogs) return the user's answer. Posted messages and timer
//     ticks that arrive meanwhile may be delivered during the call or after it.
//  5. EndDialog only records that the main dialog is to end with that result: the engine goes
//     on with the step it is in (several messages may follow), and the dialog ends when the
//     entry point that asked for it has returned.
// Texts are UTF-8 and are shown as given (spelling included). No text handed over here holds a
// password, except the answer of AskPassword.
#pragma once

#include "slot_row.h"

#include <comrt/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

enum class MessageIcon { Information, Warning, Error };

// The controls of the main dialog that the engine enables and disables.
enum class DialogControl {
    MainframeBox,   // 1001, the drop-down combo box
    ScanButton,     // 1006, "Scan for mainframes"
    UpgradeButton,  // 1, "&Upgrade Now" (its text changes, SetUpgradeButtonText)
    FinishButton,   // 1023, "Finish"
    PackageButton,  // 1029, "Select ESW file..." (disabled while an upgrade runs)
};

// Results with which the main dialog ends.
inline constexpr int kDialogCancel = 2;      // finish, or a package that cannot be used
inline constexpr int kDialogFailure = 1023;  // driver missing or busy, or a failed KORAX3300 upgrade

// The one timer of the main dialog: the upgrade's progress tick.
inline constexpr int kUpgradeTimerId = 1;
inline constexpr int kUpgradeTimerMs = 500;

// The name of the registered window message by which workers report row status.
inline constexpr const char* kStatusMessageName = "FwUpgUpdStatus";

// The installing dialog's clock: a tick a second, giving up after the 121st.
inline constexpr int kInstallingTickMs = 1000;
inline constexpr int kInstallingTicks = 121;

// The wait for a rebooted mainframe, made by the engine and run by the installing dialog.
class IRebootWait {
public:
    // Arms the wait (an event of its own and the mainframe text) and sends the reboot with the
    // log-on password. A failure means the reboot could not be sent; the wait then never ends.
    virtual HRESULT Start() = 0;
    // True once the awaited mainframe has announced itself again since Start; never blocks.
    virtual bool HasReturned() = 0;
    // Blocks up to timeoutMs for that announcement (for interfaces without a clock of their own).
    virtual bool WaitForReturn(uint32_t timeoutMs) = 0;

protected:
    ~IRebootWait() = default;
};

class IUpgradeUi {
public:
    virtual ~IUpgradeUi() = default;

    // ---- Questions and messages (modal) ----

    // A message box with an OK button, the caption and the icon given.
    virtual void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) = 0;
    // The password dialog "Enter Mainframe Password" (129), starting empty: the typed text, or
    // nothing when it was cancelled.
    virtual std::optional<std::string> AskPassword() = 0;
    // The pre-upgrade warning "Firmware Upgrade Warning" (130) with the package Version and the
    // minimum Sorvane software version: true for "&Upgrade", false for anything else.
    virtual bool ConfirmUpgradeWarning(std::string_view packageVersion, std::string_view minimumSoftwareVersion) = 0;
    // "Confirm Downgrade" (131) with the mainframe type, the package Version and SorvaneVersion
    // (may be empty): true for "&Downgrade anyway", false for anything else.
    virtual bool ConfirmDowngrade(std::string_view mainframeType, std::string_view packageVersion,
                                  std::string_view sorvaneVersion) = 0;
    // The cannot-be-upgraded dialog "Firmware Upgrade" (133), until it is closed.
    virtual void ShowUpgradeNotPossible() = 0;
    // The installing dialog "Installing Firmware..." (132): wait.Start() on opening, then a
    // tick every kInstallingTickMs; ends with true as soon as wait.HasReturned(), with false
    // after the kInstallingTicks-th tick.
    virtual bool RunInstallingDialog(IRebootWait& wait) = 0;

    // ---- The main dialog's fields and controls ----

    // Field 1028: the chosen package's path.
    virtual void SetPackagePath(std::string_view path) = 0;
    virtual void EnableControl(DialogControl control, bool enabled) = 0;
    // "&Upgrade Now" at the start; the engine sets "Upgrade" or "Downgrade".
    virtual void SetUpgradeButtonText(std::string_view text) = 0;
    // Empties the mainframe box: its items and its text.
    virtual void ClearMainframes() = 0;
    // Any thread. A mainframe was announced with this entry text ("address ( name )"): add it
    // to the box unless an item equal to it, without regard to case, is there already.
    virtual void MainframeAnnounced(std::string entryText) = 0;
    // The box's current text. A reboot is addressed to the mainframe of the last log-on; this
    // text only when there was none.
    virtual std::string MainframeText() = 0;

    // Replaces the table's items (the engine has set each shown row's listIndex to its item's
    // position), or empties it.
    virtual void SetTableItems(std::vector<TableItem> items) = 0;
    virtual void ClearTable() = 0;
    // Item `listIndex` changed: its new text (redraw its rectangle).
    virtual void UpdateTableItem(int listIndex, const TableItem& item) = 0;
    virtual void FocusTable() = 0;

    // Message field 1004 (the status line): the text, made visible and redrawn.
    virtual void SetStatusText(std::string_view text) = 0;
    // Progress bar 1005, range 0 ... 100.
    virtual void SetProgress(int percent) = 0;
    virtual void SetWaitCursor(bool wait) = 0;

    // ---- Messages and timers ----

    // Any thread. Queue (row, status) for CUpgradeEngine::OnSlotStatus on the main thread.
    virtual void PostSlotStatus(int row, SlotStatus status) = 0;
    virtual void StartTimer(int timerId, int intervalMs) = 0;
    virtual void StopTimer(int timerId) = 0;
    // The main dialog is to end with this result (kDialogCancel, kDialogFailure); see rule 5.
    virtual void EndDialog(int result) = 0;
};

}  // namespace flashwright
