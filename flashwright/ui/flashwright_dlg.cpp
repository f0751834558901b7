// CFlashwrightDlg: layout, start-up, handlers and the IUpgradeUi calls.
#include "flashwright_dlg.h"

#include "about_dlg.h"
#include "bin_files.h"
#include "dialog_settings.h"
#include "down_grade_warning.h"
#include "flashwright_app.h"
#include "package_choice.h"
#include "password_dlg.h"
#include "program_icon.h"
#include "reboot_dlg.h"
#include "upgrade_not_possible_dlg.h"
#include "warning_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFrame>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>

namespace flashwright::ui {
namespace {

// Engine texts are UTF-8 with Windows line ends.
QString FromEngine(std::string_view text) {
    // A string_view need not end in a null character, so the length is passed along.
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

}  // namespace

CFlashwrightDlg::CFlashwrightDlg(CFlashwrightApp& app) : CFlashwrightDlg(&app, nullptr) {}

CFlashwrightDlg::CFlashwrightDlg(const std::vector<std::string>& arguments) : CFlashwrightDlg(nullptr, &arguments) {}

CFlashwrightDlg::CFlashwrightDlg(CFlashwrightApp* app, const std::vector<std::string>* arguments)
    : CTemplateDialog(nullptr, QStringLiteral("Flashwright"), {495, 250}),
      app_(app),
      activation_(std::make_shared<ActivationTarget>()) {
    activation_->dialog = this;
    if (app_) {
        app_->ParseCommandLine(&commandLine_);
    } else {
        std::vector<const char*> argv;
        for (const auto& a : *arguments) argv.push_back(a.c_str());
        commandLine_.Parse(static_cast<int>(argv.size()), argv.data());
    }
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(ProgramIcon());
    CreateControls();
    UpgradeOptions options = UpgradeOptions::FromCommandLine(commandLine_);
    options.requireSignature = RequireSignature();
    engine_ = std::make_unique<CUpgradeEngine>(*this, options);
}

CFlashwrightDlg::~CFlashwrightDlg() {
    {
        // The published callback takes the same mutex, so it either finishes posting to a dialog
        // that still exists or finds null here.
        std::lock_guard lock(activation_->mutex);
        activation_->dialog = nullptr;
    }
    // The timers' handlers call engine_, so they stop before it goes.
    for (auto& [id, timer] : timers_) timer->stop();
    engine_.reset();  // stops the workers and lets the driver's event sink go
    // Override cursors are stacked in the application, not in this window; any left over would
    // outlive the dialog.
    for (; waitCursors_ > 0; --waitCursors_) QApplication::restoreOverrideCursor();
}

// The order of the calls that add controls is the keyboard's tab order, so moving one changes how
// the user steps through the window.
void CFlashwrightDlg::CreateControls() {
    Static(-1, QStringLiteral("Firmware file:"), 7, 14, 42, 8);
    packagePathLabel_ = Static(1028, QString(), 53, 15, 262, 8);
    packagePathLabel_->setProperty("elided", true);
    packageButton_ = Button(1029, QStringLiteral("Select ESW file..."), 324, 13, 94, 14);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    Add(line, -1, 0, 29, 495, 1);
    QLabel* mainframeLabel = Static(-1, QStringLiteral("&Mainframe:"), 7, 35, 67, 12);
    mainframeLabel->setTextFormat(Qt::AutoText);
    mainframeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);  // beside the box's text
    mainframeBox_ = Add(new QComboBox, 1001, 77, 35, 133, 112);
    mainframeBox_->setEditable(true);
    // Typed text is not added to the list; entries come in through AddMainframe() alone.
    mainframeBox_->setInsertPolicy(QComboBox::NoInsert);
    mainframeBox_->installEventFilter(this);
    // An entry is often wider than the box: the box shows its beginning and the whole of it as
    // a tool tip, and the list opens as wide as its longest entry.
    connect(mainframeBox_, &QComboBox::currentIndexChanged, this, [this] {
        mainframeBox_->lineEdit()->setCursorPosition(0);
        mainframeBox_->setToolTip(mainframeBox_->currentText());
    });
    // Lets Alt+M, the label's mnemonic, move the focus into the box.
    mainframeLabel->setBuddy(mainframeBox_);
    scanButton_ = Button(1006, QStringLiteral("Scan for mainframes"), 216, 34, 97, 14);
    const struct {
        int id;
        const char* text;
        int x, cx, cy;
    } headers[] = {
        {1015, "Slot", 7, 17, 9},          {1016, "Module Type", 28, 59, 8},
        {1017, "Image Name", 92, 54, 8},   {1018, "Current Version", 173, 68, 8},
        {1019, "New Version", 265, 48, 8}, {1020, "Program", 341, 64, 8},
        {1021, "Status", 419, 64, 8},
    };
    // Kept because PlaceTabStops() takes the table's columns from where these labels end up.
    for (const auto& h : headers) headers_.push_back(Static(h.id, QString::fromLatin1(h.text), h.x, 55, h.cx, h.cy));
    table_ = Add(new CMyListBox, 1000, 7, 65, 481, 140);
    statusField_ = Static(1004, QString(), 7, 208, 344, 16);
    statusField_->setWordWrap(true);
    statusField_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    statusField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The status changes while the window is open, so the layout keeps two lines free instead of
    // measuring the empty text.
    statusField_->setProperty("reserveLines", 2);
    progress_ = Add(new QProgressBar, 1005, 7, 234, 346, 9);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    upgradeButton_ = Button(1, QStringLiteral("&Upgrade Now"), 365, 229, 56, 14, true);
    finishButton_ = Button(1023, QStringLiteral("Finish"), 432, 229, 56, 14);
    Relayout();
    // Needs the final pixel positions, so it must follow Relayout().
    PlaceTabStops();

    connect(packageButton_, &QPushButton::clicked, this, &CFlashwrightDlg::OnSelectPackage);
    connect(scanButton_, &QPushButton::clicked, this, &CFlashwrightDlg::OnScan);
    // activated is sent for a choice by the user only, so changing the index from code, as
    // AddMainframe() does, starts no log-on.
    connect(mainframeBox_, &QComboBox::activated, this, &CFlashwrightDlg::OnMainframeActivated);
    connect(upgradeButton_, &QPushButton::clicked, this, &CFlashwrightDlg::OnUpgrade);
    connect(finishButton_, &QPushButton::clicked, this, &CFlashwrightDlg::OnFinish);
    connect(table_, &QListWidget::itemDoubleClicked, this, &CFlashwrightDlg::OnTableDoubleClicked);
    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &CFlashwrightDlg::OnAbout);
}

void CFlashwrightDlg::PlaceTabStops() {
    // The fields stand under their headers: the distance from the list's drawing area to each.
    const int left = table_->geometry().left() + table_->viewport()->geometry().left();
    // With the table at 14, its drawing area 1 further in and a header at 56, the stop is 56 - 15
    // = 41.
    std::vector<int> stops;
    for (QLabel* header : headers_) stops.push_back(header->geometry().left() - left);
    table_->SetTabStops(std::move(stops));
}

void CFlashwrightDlg::changeEvent(QEvent* event) {
    CTemplateDialog::changeEvent(event);
    // A font change can arrive before CreateControls() has made the table.
    if (event->type() == QEvent::FontChange && table_) {
        PlaceTabStops();
        // The label's text may already be shortened, so the full path is taken from its tool tip
        // and shortened again for the new font.
        SetPackagePath(packagePathLabel_->toolTip().toStdString());
    }
}

// Modal start. Initialise() may already have ended the dialog, for instance when no package was
// chosen; then the window never opens and the recorded result is returned.
int CFlashwrightDlg::Run() {
    Initialise();
    if (endResult_) return *endResult_;
    return exec();
}

// Start without a nested event loop. False means that the dialog ended during initialisation, with
// its result set and no window shown.
bool CFlashwrightDlg::Start() {
    Initialise();
    if (endResult_) {
        setResult(*endResult_);
        return false;
    }
    show();
    return true;
}

void CFlashwrightDlg::Initialise() {
    if (app_) {
        // The callback holds the shared target and not the dialog, so it may be called from
        // another thread and even after the dialog is gone. The lock is held while posting, so the
        // dialog can't be destroyed between the check and the call; BringToFront() itself runs
        // later in the dialog's own thread.
        app_->PublishMainWindow([target = activation_] {
            std::lock_guard lock(target->mutex);
            if (CFlashwrightDlg* dialog = target->dialog)
                QMetaObject::invokeMethod(
                    dialog, [dialog] { dialog->BringToFront(); }, Qt::QueuedConnection);
        });
    }
    EnableControl(DialogControl::UpgradeButton, false);
    std::string path = ChoosePackageFirstTime(commandLine_);
    // With no package found at start the user is asked for one. Cancelling leaves packagePath_
    // empty, which ends the program's dialog before it is shown.
    if (path.empty()) {
        OnSelectPackage();
        if (packagePath_.empty()) EndDialog(kDialogCancel);
        return;
    }
    LoadPackage(path);
}

void CFlashwrightDlg::BringToFront() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    emit BroughtToFront();
}

void CFlashwrightDlg::EndIfAsked() {
    // EndDialog() only records a result; the window closes here, once the engine call that asked
    // for it has returned. Before the window is visible, Run() and Start() look at the result
    // themselves.
    if (endResult_ && isVisible()) done(*endResult_);
}

// ---- Handlers ----

void CFlashwrightDlg::OnSelectPackage() {
    QFileDialog dialog(this, QStringLiteral("Open"));
    dialog.setNameFilter(QStringLiteral("Embedded Software Image (*.sEsw)"));
    dialog.setDefaultSuffix(QStringLiteral("vssfile"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDirectory(QDir::currentPath());
    // Qt's own dialog, whose filter matches without regard to case as the platform's did.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Cancelling keeps the package that was loaded before.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    LoadPackage(dialog.selectedFiles().constFirst().toStdString());
}

void CFlashwrightDlg::LoadPackage(const std::string& path) {
    // Kept apart from the engine, since OnFinish() opens the file again from this path.
    packagePath_ = path;
    // Engine calls can open message boxes, whose event loops deliver further events to this
    // window. While the flag is set, choosing or leaving the mainframe box and Finish do nothing,
    // so the engine is not entered again from there.
    inHandler_ = true;
    engine_->LoadPackage(path);
    inHandler_ = false;
    EndIfAsked();
}

void CFlashwrightDlg::OnScan() {
    inHandler_ = true;
    engine_->Scan();
    inHandler_ = false;
    EndIfAsked();
}

void CFlashwrightDlg::OnMainframeActivated(int index) {
    if (index < 0 || inHandler_) return;
    const QString text = mainframeBox_->itemText(index);
    SetProgress(0);
    inHandler_ = true;
    const bool loggedOn = engine_->MainframeSelected(text.toStdString());
    inHandler_ = false;
    // After a failed log-on the box is emptied, so it doesn't go on naming a mainframe that isn't
    // in use.
    if (!loggedOn) ClearMainframeBox();
    EndIfAsked();
}

void CFlashwrightDlg::OnMainframeBoxLeft() {
    // This call was queued, so the state is tested again: a handler may have started or the window
    // closed since the focus moved.
    if (inHandler_ || !isVisible()) return;
    inHandler_ = true;
    const bool loggedOn = engine_->MainframeBoxLeft(mainframeBox_->currentText().toStdString());
    inHandler_ = false;
    if (!loggedOn) ClearMainframeBox();
    EndIfAsked();
}

bool CFlashwrightDlg::eventFilter(QObject* watched, QEvent* event) {
    // The box loses the focus to another control or window (not to its own drop-down list):
    // handled once the focus has moved, so the log-on's dialogs open on a settled window.
    if (watched == mainframeBox_ && event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason && !inHandler_)
        QMetaObject::invokeMethod(
            this, [this] { OnMainframeBoxLeft(); }, Qt::QueuedConnection);
    // The event is passed on in any case; the filter only watches and never swallows it.
    return CTemplateDialog::eventFilter(watched, event);
}

void CFlashwrightDlg::OnUpgrade() {
    inHandler_ = true;
    engine_->StartUpgrade();
    inHandler_ = false;
    EndIfAsked();
}

void CFlashwrightDlg::OnTableDoubleClicked() {
    // Rows can be switched by hand in engineering mode only, and currentRow() is -1 when no row is
    // selected.
    if (!engine_->Options().engineering || table_->currentRow() < 0) return;
    engine_->ToggleRow(table_->currentRow());
    EndIfAsked();
}

void CFlashwrightDlg::OnFinish() {
    if (inHandler_ || engine_->UpgradeRunning()) return;
    inHandler_ = true;
    table_->clear();
    if (engine_->Options().binFiles && !packagePath_.empty()) {
        CFirmwarePackage package;
        if (FAILED(package.Open(packagePath_))) {
            ShowMessage("Error opening file", CFlashwrightApp::kTitle, MessageIcon::Error);
        } else if (const PackageCheckResult check =
                       CheckPackage(package.Root(), {engine_->Options().requireSignature, std::nullopt});
                   check.refused) {
            // Opened again, so checked again: the files are exports of every image.
            ShowMessage(check.RefusalText(), CFlashwrightApp::kTitle, MessageIcon::Error);
        } else {
            WriteBinFiles(package, BinFilesFolder(), [this](const std::string& text) {
                ShowMessage(text, CFlashwrightApp::kTitle, MessageIcon::Error);
            });
        }
    }
    engine_->Finish();
    inHandler_ = false;
    EndIfAsked();
}

// The base class's reject() is not called, so Escape can't close the window past the checks in
// OnFinish(); it closes once the engine has asked for it.
void CFlashwrightDlg::reject() {
    OnFinish();
}

void CFlashwrightDlg::closeEvent(QCloseEvent* event) {
    if (engine_ && engine_->UpgradeRunning()) {
        event->ignore();
        return;
    }
    // QDialog's close handling calls reject(), which leads to OnFinish().
    CTemplateDialog::closeEvent(event);
}

void CFlashwrightDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QStringLiteral("&About flashwright..."), this, &CFlashwrightDlg::OnAbout);
    menu.exec(event->globalPos());
}

void CFlashwrightDlg::OnAbout() {
    CAboutDlg(this).exec();
}

void CFlashwrightDlg::ClearMainframeBox() {
    mainframeBox_->setCurrentIndex(-1);
    // Typed text can stand in the box while the index is already -1; setting the index then
    // changes nothing, so the text is cleared separately.
    mainframeBox_->clearEditText();
}

void CFlashwrightDlg::AddMainframe(const QString& entry) {
    // The box is sorted without regard to case and holds each entry once (an exact match
    // without regard to case). Adding never changes what the box shows.
    if (mainframeBox_->findText(entry, Qt::MatchFixedString) >= 0) return;
    int at = 0;
    // Stops at the first entry that sorts after the new one: "Beta" goes between "Alpha" and
    // "castrel", at index 1.
    while (at < mainframeBox_->count() &&
           QString::compare(mainframeBox_->itemText(at), entry, Qt::CaseInsensitive) <= 0)
        ++at;
    const int current = mainframeBox_->currentIndex();
    const QString text = mainframeBox_->currentText();
    mainframeBox_->insertItem(at, entry);
    const int margin = 4 * mainframeBox_->fontMetrics().averageCharWidth();
    mainframeBox_->view()->setMinimumWidth(std::max(mainframeBox_->view()->minimumWidth(),
                                                    mainframeBox_->fontMetrics().horizontalAdvance(entry) + margin));
    // Qt selects the first item put into an empty box. With nothing selected before, the selection
    // is taken back and the text the user may have been typing is restored.
    if (current < 0) {
        mainframeBox_->setCurrentIndex(-1);
        mainframeBox_->setEditText(text);
    }
}

// ---- IUpgradeUi: questions and messages ----

void CFlashwrightDlg::ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) {
    // Indexed by the value of MessageIcon, so the order here has to follow that enumeration.
    const QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning, QMessageBox::Critical};
    QMessageBox box(icons[static_cast<int>(icon)], FromEngine(caption), FromEngine(text), QMessageBox::Ok, this);
    box.exec();
}

std::optional<std::string> CFlashwrightDlg::AskPassword() {
    CPasswordDlg dialog(this);
    // An empty optional means cancelled, which the caller can tell apart from an empty password
    // that was confirmed.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Password().toStdString();
}

bool CFlashwrightDlg::ConfirmUpgradeWarning(std::string_view packageVersion, std::string_view minimumSoftwareVersion) {
    return CWarningDlg(FromEngine(packageVersion), FromEngine(minimumSoftwareVersion), this).exec() ==
           QDialog::Accepted;
}

bool CFlashwrightDlg::ConfirmDowngrade(std::string_view mainframeType, std::string_view packageVersion,
                                       std::string_view sorvaneVersion) {
    return DownGradeWarning(FromEngine(mainframeType), FromEngine(packageVersion), FromEngine(sorvaneVersion), this)
               .exec() == QDialog::Accepted;
}

void CFlashwrightDlg::ShowUpgradeNotPossible() {
    UpgradeNotPossibleDlg(QString::fromStdString(DocumentationLink()), this).exec();
}

bool CFlashwrightDlg::RunInstallingDialog(IRebootWait& wait) {
    // The dialog uses wait by reference until exec() returns, so the caller must keep it alive for
    // that long.
    return CRebootDlg(wait, mainframeBox_->currentText(), this).exec() == QDialog::Accepted;
}

// ---- IUpgradeUi: fields and controls ----

void CFlashwrightDlg::SetPackagePath(std::string_view path) {
    const QString full = FromEngine(path);
    packagePathLabel_->setToolTip(full);
    // Shortening in the middle keeps the start of the path and the file name readable.
    packagePathLabel_->setText(
        packagePathLabel_->fontMetrics().elidedText(full, Qt::ElideMiddle, packagePathLabel_->contentsRect().width()));
}

void CFlashwrightDlg::EnableControl(DialogControl control, bool enabled) {
    QWidget* widget = nullptr;
    switch (control) {
        case DialogControl::MainframeBox:
            widget = mainframeBox_;
            break;
        case DialogControl::ScanButton:
            widget = scanButton_;
            break;
        case DialogControl::UpgradeButton:
            widget = upgradeButton_;
            break;
        case DialogControl::FinishButton:
            widget = finishButton_;
            break;
        case DialogControl::PackageButton:
            widget = packageButton_;
            break;
    }
    if (widget) widget->setEnabled(enabled);
}

void CFlashwrightDlg::SetUpgradeButtonText(std::string_view text) {
    upgradeButton_->setText(FromEngine(text));
}

void CFlashwrightDlg::ClearMainframes() {
    mainframeBox_->clear();
    mainframeBox_->clearEditText();
}

void CFlashwrightDlg::MainframeAnnounced(std::string entryText) {
    // Queued, so an announcement from another thread changes the box in the window's thread only.
    // The text is copied into the call, and Qt drops the call if the dialog is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, entry = QString::fromStdString(entryText)] { AddMainframe(entry); }, Qt::QueuedConnection);
}

std::string CFlashwrightDlg::MainframeText() {
    return mainframeBox_->currentText().toStdString();
}

void CFlashwrightDlg::SetTableItems(std::vector<TableItem> items) {
    // Held back so that the list isn't painted empty or half filled between clear() and the last
    // row.
    table_->setUpdatesEnabled(false);
    table_->clear();
    for (const TableItem& item : items) table_->AddItem(FromEngine(item.text), item.row);
    table_->setUpdatesEnabled(true);
}

void CFlashwrightDlg::ClearTable() {
    table_->clear();
}

void CFlashwrightDlg::UpdateTableItem(int listIndex, const TableItem& item) {
    table_->SetItemLine(listIndex, FromEngine(item.text));
}

void CFlashwrightDlg::FocusTable() {
    table_->setFocus();
}

void CFlashwrightDlg::SetStatusText(std::string_view text) {
    statusField_->setText(FromEngine(text));
    statusField_->show();
    statusField_->update();
}

void CFlashwrightDlg::SetProgress(int percent) {
    progress_->setValue(std::clamp(percent, 0, 100));
}

// Requests nest: two calls with true need two with false. A false without a matching true is
// ignored, so cursors set elsewhere are left alone.
void CFlashwrightDlg::SetWaitCursor(bool wait) {
    if (wait) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++waitCursors_;
    } else if (waitCursors_ > 0) {
        QApplication::restoreOverrideCursor();
        --waitCursors_;
    }
}

// ---- IUpgradeUi: messages and timers ----

void CFlashwrightDlg::PostSlotStatus(int row, SlotStatus status) {
    // The status reaches the engine from the window's event loop, not inside the caller's stack,
    // so a worker thread can report without touching the engine's state or the controls.
    QMetaObject::invokeMethod(
        this,
        [this, row, status] {
            engine_->OnSlotStatus(row, status);
            EndIfAsked();
        },
        Qt::QueuedConnection);
}

void CFlashwrightDlg::StartTimer(int timerId, int intervalMs) {
    // A reference into the map: a new id gets a null entry, which is filled below. Each id keeps
    // one timer and one connection, however often it is started.
    QTimer*& timer = timers_[timerId];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, timerId] {
            engine_->OnTimer(timerId);
            EndIfAsked();
        });
    }
    // Starting a timer that is running begins its interval anew with the given length.
    timer->start(intervalMs);
}

void CFlashwrightDlg::StopTimer(int timerId) {
    // An id that was never started is ignored; a stopped timer stays in the map for its next
    // start.
    if (auto it = timers_.find(timerId); it != timers_.end()) it->second->stop();
}

void CFlashwrightDlg::EndDialog(int result) {
    // Closing the window at once would pull it from under the engine call still running, so the
    // result waits for EndIfAsked().
    endResult_ = result;
}

}  // namespace flashwright::ui
