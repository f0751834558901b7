// CFlashwrightDlg (dialog 102, "Flashwright"): the upgrade program's main window, the Qt face of
// the upgrade engine (CUpgradeEngine, upgrade_engine.h), which it drives from its handlers and
// for which it implements IUpgradeUi.
//
// Start-up (Run): the window is published for the single-instance activation, so a second start
// brings it to the front; the options come from the dialog's own command line; the package is
// the one named on the command line, else the best one found under the current folder, else the
// one picked in the file dialog (package_choice.h); without one the dialog ends at once with the
// cancel result. Loading it runs the engine's checks and warnings, then the scan.
//
// Handlers and what they call:
//   | "Select ESW file..." (1029)       | file dialog, then CUpgradeEngine::LoadPackage       |
//   | "Scan for mainframes" (1006)      | Scan                                                |
//   | mainframe picked in the box       | MainframeSelected; on failure the box is emptied    |
//   | the box left with another text    | MainframeBoxLeft; on failure the box is emptied     |
//   | "&Upgrade Now" (1, default)       | StartUpgrade                                        |
//   | double click in the table         | ToggleRow (Engineering only)                        |
//   | "Finish" (1023), Escape, close    | .bin files (BinFiles), then Finish                  |
//   | window menu "&About flashwright..."| the about box                                      |
// Escape and closing the window are refused while an upgrade runs, as the finish button is
// disabled then: the mainframe is never left half flashed.
//
// Linux has no application part in the window manager's window menu, so "&About
// flashwright..." is in the dialog's own context menu (right click, the menu key or Shift+F10)
// and on F1.
//
// Threads: slot workers and driver threads only post (PostSlotStatus, MainframeAnnounced): the
// calls are queued to the dialog's thread and return at once; nothing waits for the event loop.
#pragma once

#include "command_line.h"
#include "my_list_box.h"
#include "template_dialog.h"
#include "upgrade_engine.h"
#include "upgrade_ui.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace flashwright {
class CFlashwrightApp;
}

namespace flashwright::ui {

class CFlashwrightDlg final : public CTemplateDialog, public IUpgradeUi {
    Q_OBJECT
public:
    // The program's dialog: its command line is the process's, split again; the window is
    // published through app.
    explicit CFlashwrightDlg(CFlashwrightApp& app);
    // A dialog with the given arguments (entry 0 is the program), published nowhere.
    explicit CFlashwrightDlg(const std::vector<std::string>& arguments);
    ~CFlashwrightDlg() override;

    // Initialises (package choice and loading) and runs the dialog modally; returns its result.
    int Run();
    // Initialises and shows the dialog without waiting for it; false when it ended already
    // (no package, or one that cannot be used), with result() telling why.
    bool Start();

    CUpgradeEngine& Engine() { return *engine_; }
    CMyListBox& Table() { return *table_; }

    // IUpgradeUi
    void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override;
    std::optional<std::string> AskPassword() override;
    bool ConfirmUpgradeWarning(std::string_view packageVersion, std::string_view minimumSoftwareVersion) override;
    bool ConfirmDowngrade(std::string_view mainframeType, std::string_view packageVersion,
                          std::string_view sorvaneVersion) override;
    void ShowUpgradeNotPossible() override;
    bool RunInstallingDialog(IRebootWait& wait) override;
    void SetPackagePath(std::string_view path) override;
    void EnableControl(DialogControl control, bool enabled) override;
    void SetUpgradeButtonText(std::string_view text) override;
    void ClearMainframes() override;
    void MainframeAnnounced(std::string entryText) override;
    std::string MainframeText() override;
    void SetTableItems(std::vector<TableItem> items) override;
    void ClearTable() override;
    void UpdateTableItem(int listIndex, const TableItem& item) override;
    void FocusTable() override;
    void SetStatusText(std::string_view text) override;
    void SetProgress(int percent) override;
    void SetWaitCursor(bool wait) override;
    void PostSlotStatus(int row, SlotStatus status) override;
    void StartTimer(int timerId, int intervalMs) override;
    void StopTimer(int timerId) override;
    void EndDialog(int result) override;

public slots:
    void reject() override;  // Escape and the window's close button: finish

signals:
    // The single-instance activation brought the window to the front.
    void BroughtToFront();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CFlashwrightDlg(CFlashwrightApp* app, const std::vector<std::string>* arguments);
    void CreateControls();
    void PlaceTabStops();
    void Initialise();
    void BringToFront();
    // After each engine entry point: ends the dialog when the engine asked for it.
    void EndIfAsked();

    void OnSelectPackage();
    void OnScan();
    void OnMainframeActivated(int index);
    void OnMainframeBoxLeft();
    void OnUpgrade();
    void OnTableDoubleClicked();
    void OnFinish();
    void OnAbout();
    void LoadPackage(const std::string& path);
    void ClearMainframeBox();
    void AddMainframe(const QString& entry);

    CFlashwrightApp* app_;
    CCommandLine commandLine_;
    std::unique_ptr<CUpgradeEngine> engine_;
    std::string packagePath_;  // the last package loaded

    QLabel* packagePathLabel_ = nullptr;
    QPushButton* packageButton_ = nullptr;
    QComboBox* mainframeBox_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    std::vector<QLabel*> headers_;
    CMyListBox* table_ = nullptr;
    QLabel* statusField_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* upgradeButton_ = nullptr;
    QPushButton* finishButton_ = nullptr;

    std::map<int, QTimer*> timers_;
    std::optional<int> endResult_;
    bool inHandler_ = false;  // an engine entry point runs (its modal dialogs move the focus)
    int waitCursors_ = 0;

    // The activation listener's thread reaches the window only through this, which the
    // destructor clears first.
    struct ActivationTarget {
        std::mutex mutex;
        CFlashwrightDlg* dialog = nullptr;
    };
    std::shared_ptr<ActivationTarget> activation_;
};

}  // namespace flashwright::ui
