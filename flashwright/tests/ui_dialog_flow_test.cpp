// The main dialog offscreen, driven as a person drives it (keys and clicks, the modal windows
// answered by a script): its layout at two font sizes and its keyboard order; package choice,
// the warnings, the mainframe pick, the log-on with the password dialog, the table, the upgrade,
// finish and the reboot wait against the network driver double; the single-instance
// activation.
#include "dialog_fixture.h"
#include "flashwright_app.h"
#include "flashwright_dlg.h"
#include "image_file.h"
#include "logon_settings.h"
#include "net_driver_double.h"
#include "ui_checks.h"

#include <QMenu>
#include <QSignalSpy>

#include <thread>

using namespace flashwright;
using namespace flashwright::ui;
using namespace flashwright::ui::test;

namespace {

// Drives the main dialog against a driver double that stands for the network. initTestCase loads
// the double and fetches its control object; init then empties it and makes a folder for the test
// row the current one. A typical test adds a mainframe to the double, packs a small package,
// queues the modal windows it expects in a CModalScript before the step that opens them, and then
// sends keys and clicks. Results are polled with a timeout, because the driver reports from other
// threads and the dialog needs its event loop to show them.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

// Both sections share one hex file and have version 2.0. Against CastrelMainframe, with Main at
// 1.0 and Boot at 2.0, Main is therefore due for an upgrade and Boot is not.
std::string CastrelIni() {
    return "[Info]\nSystemType=Castrel\nVersion=2.1\nSorvaneVersion=4.0.1\n"
           "[CPU.Main]\nVersion=2.0\nFile=fw.hex\n[CPU.Boot]\nVersion=2.0\nFile=fw.hex\n";
}

netdouble::Mainframe CastrelMainframe() {
    netdouble::Mainframe m;
    m.address = "10.0.0.5";
    m.name = "CAS-0815";
    m.modules = {{{"Slot 1", "CPU", "Main", 1, 0, 0}, {"Slot 1", "CPU", "Boot", 2, 0, 0}}};
    m.password = "s3cret";  // neither the program's upgrader password nor the derived one
    m.loadMs = 50;
    return m;
}

// The object names are the control ids as decimal text. The result is null when no child of type W
// has that id, and callers here use it without a check, so a wrong id or type crashes the test.
template <class W>
W* Control(QWidget* dialog, const char* id) {
    return dialog->findChild<W*>(QString::fromLatin1(id));
}

}  // namespace

class UiDialogFlowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(fixture_.SetUp({VSSSTORE_LIBRARY, NET_DRIVER_DOUBLE_LIBRARY}, &error), qPrintable(error));
        auto control = reinterpret_cast<NetDriverDoubleControlFn>(
            dlsym(fixture_.Library(NET_DRIVER_DOUBLE_LIBRARY), "NetDriverDoubleControl"));
        QVERIFY(control);
        net_ = control();
        // Has to be stored before a test logs on: escapeAndCloseWaitWhileAnUpgradeRuns gives its
        // mainframe this password so that no password dialog comes.
        QCOMPARE(comrt::registry::SetValue(kProgramSettingsKey, "UpgraderPassword", "upgrader"), S_OK);
        home_ = fs::current_path();
    }
    void init() {
        net_->Clear();
        // The layout test changes the font of the whole application; without this reset its 16 pt
        // would carry over to the tests after it.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
        // currentDataTag is null in a test without rows, and a path cannot be built from null. A
        // row's tag becomes a folder name, so it has to be valid as one.
        work_ =
            fixture_.Root() / QTest::currentTestFunction() / (QTest::currentDataTag() ? QTest::currentDataTag() : "");
        fs::create_directories(work_);
        // The package search starts in the current folder, so a folder per row keeps the packages
        // of other tests out of it.
        fs::current_path(work_);
    }
    void cleanup() { fs::current_path(home_); }

    void layoutFitsEveryTextAndKeepsTheKeyboardOrder_data() {
        QTest::addColumn<int>("points");
        QTest::newRow("9 pt") << 9;
        QTest::newRow("16 pt") << 16;
    }
    void layoutFitsEveryTextAndKeepsTheKeyboardOrder() {
        QFETCH(int, points);
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points));
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright"});
        dialog.SetStatusText(
            "DO NOT POWER DOWN OR REBOOT WHILE UPDATING THE FIRMWARE\r\n3 minutes remaining before finished");
        dialog.SetTableItems({{"Slot 1\tCPU\tMain\t1.00\t2.00\tYES\tUploading image\t", 0}});
        // A failed check returns from the helper alone, so the overlap check still runs and
        // reports too.
        test::CheckNoClippedTexts(&dialog);
        test::CheckNoOverlaps(&dialog);

        // Each field of the table starts under its column header.
        CMyListBox& table = dialog.Table();
        // Tab stops count from the left edge of the table's viewport, the headers from that of the
        // dialog; this sum converts one into the other.
        const int left = table.geometry().left() + table.viewport()->geometry().left();
        const char* headers[] = {"1015", "1016", "1017", "1018", "1019", "1020", "1021"};
        QCOMPARE(table.TabStops().size(), std::size(headers));
        for (size_t i = 0; i < std::size(headers); ++i)
            QCOMPARE(left + table.TabStops()[i], Control<QLabel>(&dialog, headers[i])->geometry().left());

        // Tab goes through the controls in the order of the dialog, the upgrade button is the
        // default, and the mainframe label's mnemonic reaches the box.
        QStringList order;
        QWidget* w = Control<QWidget>(&dialog, "1029");
        // The focus chain is a ring that also holds the dialog and the inner parts of controls.
        // The inner loop skips what is not a direct child of the dialog or does not take Tab.
        for (int i = 0; i < 6; ++i, w = w->nextInFocusChain()) {
            while (w->parentWidget() != &dialog || !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
            order << w->objectName();
        }
        QCOMPARE(order, (QStringList{"1029", "1001", "1006", "1000", "1", "1023"}));
        QVERIFY(Control<QPushButton>(&dialog, "1")->isDefault());
        for (QLabel* label : dialog.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("&Mainframe:"))
                QCOMPARE(label->buddy(), Control<QWidget>(&dialog, "1001"));
    }

    // Announcements come from driver threads; each entry is listed once (without regard to
    // case), sorted, and what the box shows does not change.
    void mainframeBoxListsEachEntryOnceSorted() {
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright"});
        auto* box = Control<QComboBox>(&dialog, "1001");
        box->setEditText(QStringLiteral("typed"));
        std::thread driver([&] {
            for (const char* entry : {"b ( X )", "A ( Y )", "B ( x )", "c ( Z )", "a ( y )"})
                dialog.MainframeAnnounced(entry);
        });
        // The join blocks the dialog's thread, so MainframeAnnounced must not wait for that
        // thread. The entries reach the box when the poll below runs the event loop.
        driver.join();
        // Five calls leave three entries: "B ( x )" repeats "b ( X )" and "a ( y )" repeats "A ( Y
        // )", and the spelling that came first stays.
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 3, kWaitMs);
        QCOMPARE(box->itemText(0), QStringLiteral("A ( Y )"));
        QCOMPARE(box->itemText(1), QStringLiteral("b ( X )"));
        QCOMPARE(box->itemText(2), QStringLiteral("c ( Z )"));
        QCOMPARE(box->currentText(), QStringLiteral("typed"));
    }

    void upgradeWithTheNetworkDriver_data() {
        QTest::addColumn<bool>("inFolder");  // the package is found by the folder search
        QTest::newRow("package found under the current folder") << true;
        QTest::newRow("package picked in the file dialog") << false;
    }
    void upgradeWithTheNetworkDriver() {
        QFETCH(bool, inFolder);
        net_->AddMainframe(CastrelMainframe());
        // The second path lies one level above the current folder, where the search does not find
        // it, so the Open window comes.
        const fs::path package =
            inFolder ? work_ / "sub" / "CASTREL 2.1.0.sesw" : work_.parent_path() / "elsewhere.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));
        if (inFolder)
            QVERIFY(fixture_.Pack(work_ / "CASTREL 1.9.0.sesw", {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));

        CModalScript script;
        if (!inFolder) script.Expect("Open", CModalScript::PickFile(QString::fromStdString(package.string())));
        script.Expect("Firmware Upgrade Warning", CModalScript::Click("&Upgrade"));
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright"});
        QVERIFY(dialog.Start());
        // With inFolder, the 1.9.0 package lies directly in the current folder, yet the one in
        // "sub" is expected. Both hold the same files, so the contents cannot decide.
        QCOMPARE(Control<QLabel>(&dialog, "1028")->toolTip().toStdString(), package.string());

        // The scan after loading announces the mainframe; picking it with the keyboard logs on,
        // and as neither built-in password works, the password dialog asks for one.
        auto* box = Control<QComboBox>(&dialog, "1001");
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, kWaitMs);
        QCOMPARE(box->itemText(0), QStringLiteral("10.0.0.5 ( CAS-0815 )"));
        QCOMPARE(box->currentText(), QString());
        script.Expect("Enter Mainframe Password", CModalScript::Type("s3cret"));
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.Table().count(), 2, kWaitMs);
        QCOMPARE(box->currentText(), QStringLiteral("10.0.0.5 ( CAS-0815 )"));
        QCOMPARE(dialog.Table().item(0)->text(), QStringLiteral("Slot 1\tCPU\tMain\t1.00\t2.00\tYES\tWaiting\t"));
        QCOMPARE(dialog.Table().item(1)->text(), QStringLiteral("Slot 1\tCPU\tBoot\t2.00\t2.00\tNO\t***\t"));
        auto* upgrade = Control<QPushButton>(&dialog, "1");
        QVERIFY(upgrade->isEnabled());

        // Enter in the table presses the default button; the rows move on to Finished while the
        // dialog keeps answering.
        QTest::keyClick(&dialog.Table(), Qt::Key_Return);
        // Checked before events are processed again: the button has to be off as soon as the key
        // press returns, so that a second press cannot start another upgrade.
        QVERIFY(!upgrade->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.Table().item(0)->text().endsWith(QStringLiteral("\tFinished\t")), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(Control<QLabel>(&dialog, "1004")->text(),
                                  QStringLiteral("READY - click Finish to close this program and reboot the Castrel"),
                                  kWaitMs);
        // The tick that sees every worker done fills the bar and gives the finish button back.
        auto* finish = Control<QPushButton>(&dialog, "1023");
        QTRY_VERIFY_WITH_TIMEOUT(finish->isEnabled(), kWaitMs);
        QCOMPARE(Control<QProgressBar>(&dialog, "1005")->value(), 100);
        const auto loads = net_->Loads();
        // The Boot row, marked NO, is not sent: the double sees a single load, for module 0.
        QCOMPARE(loads.size(), size_t(1));
        QCOMPARE(loads[0].module, 0);
        QCOMPARE(loads[0].major, 2);

        // Finish reboots the mainframe and waits in the installing dialog until it is back.
        script.Expect("Installing Firmware...", [](QWidget*) {});
        // The script's action for the installing window is empty. Nothing clicks it away, so the
        // program itself has to close it before the dialog can hide.
        finish->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
        // Finish ends the dialog with the cancel code even after a successful upgrade, so this
        // result does not tell the two apart.
        QCOMPARE(dialog.result(), kDialogCancel);
        QCOMPARE(net_->Reboots(), std::vector<std::string>{"10.0.0.5"});
        QVERIFY2(script.Done(), qPrintable(script.Seen().join(" | ")));
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
    }

    // Two rows in the table mean that the log-on worked, and the box then keeps its text as typed,
    // blanks included. A failed log-on leaves the table empty and clears the box.
    void leavingTheBoxLogsOnWithWhatWasTyped_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("password");  // typed into the password dialog; empty: cancel
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("boxAfter");
        QTest::newRow("an address with blanks around it") << "  10.0.0.5  "
                                                          << "s3cret" << 2 << "  10.0.0.5  ";
        QTest::newRow("the password dialog cancelled") << "10.0.0.5"
                                                       << "" << 0 << "";
        QTest::newRow("a wrong password") << "10.0.0.5"
                                          << "guess" << 0 << "";
        // Even an address that no mainframe has leads to the password dialog: the test waits for
        // that window in each row, and here it is cancelled.
        QTest::newRow("no such mainframe") << "10.9.9.9"
                                           << "" << 0 << "";
    }
    void leavingTheBoxLogsOnWithWhatWasTyped() {
        QFETCH(QString, typed);
        QFETCH(QString, password);
        QFETCH(int, rows);
        QFETCH(QString, boxAfter);
        net_->AddMainframe(CastrelMainframe());
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));
        CModalScript script;
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package.string(), "-NoDowngradeWarnings"});
        QVERIFY(dialog.Start());
        // The box gets its focus events while the window is active, and it is leaving the box that
        // starts the log-on.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* box = Control<QComboBox>(&dialog, "1001");
        box->setFocus();
        QTest::keyClicks(box, typed);
        script.Expect("Enter Mainframe Password",
                      password.isEmpty() ? CModalScript::Click("Cancel") : CModalScript::Type(password));
        QTest::keyClick(box, Qt::Key_Tab);  // leaves the box for the scan button
        // For the failing rows the table is empty from the start, so its count proves nothing yet.
        // The answered password window and then the cleared box show that the log-on has ended,
        // and the connection count is read after both.
        QTRY_VERIFY_WITH_TIMEOUT(script.Done(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.Table().count(), rows, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(box->currentText(), boxAfter, kWaitMs);
        QCOMPARE(net_->ConnectedNow(), rows ? 1 : 0);
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
    }

    // The setting RequireSignature: an unsigned package is refused with a message box saying
    // so, and the dialog ends before any driver is asked.
    void aRequiredSignatureRefusesAnUnsignedPackage() {
        net_->AddMainframe(CastrelMainframe());
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));
        QCOMPARE(comrt::registry::SetValue(kProgramSettingsKey, "RequireSignature", "1"), S_OK);
        CModalScript script;
        script.Expect("Flashwright", CModalScript::Click("OK"));
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package.string()});
        const bool started = dialog.Start();
        QCOMPARE(comrt::registry::SetValue(kProgramSettingsKey, "RequireSignature", "0"), S_OK);
        QVERIFY(!started);
        QCOMPARE(dialog.result(), kDialogCancel);
        QVERIFY2(script.Done(), qPrintable(script.Seen().join(" | ")));
        QVERIFY2(script.Seen().join(" | ").contains(QStringLiteral("The package is not signed")),
                 qPrintable(script.Seen().join(" | ")));
        QVERIFY(net_->Attempts().empty());
    }

    void aboutFromTheWindowMenuAndF1_data() {
        QTest::addColumn<bool>("menu");
        QTest::newRow("context menu") << true;
        QTest::newRow("F1") << false;
    }
    void aboutFromTheWindowMenuAndF1() {
        QFETCH(bool, menu);
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright"});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        CModalScript script;
        script.Expect("About flashwright", CModalScript::Click("OK"));
        if (menu) {
            // Queued before the event is sent: a menu with its own event loop holds sendEvent
            // until it closes, and the timer then fires in that loop.
            QTimer::singleShot(0, &dialog, [] {
                auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                QVERIFY(popup);
                QCOMPARE(popup->actions().size(), 1);
                QCOMPARE(popup->actions()[0]->text(), QStringLiteral("&About flashwright..."));
                popup->actions()[0]->trigger();
                // Triggering an action from code does not close its menu.
                popup->close();
            });
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(10, 10), dialog.mapToGlobal(QPoint(10, 10)));
            QApplication::sendEvent(&dialog, &event);
        } else {
            QTest::keyClick(&dialog, Qt::Key_F1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(script.Done(), kWaitMs);
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
        dialog.hide();
    }

    void engineeringDoubleClickFlipsARow() {
        net_->AddMainframe(CastrelMainframe());
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));
        CModalScript script;
        script.Expect("Enter Mainframe Password", CModalScript::Type("s3cret"));
        CFlashwrightDlg dialog(
            std::vector<std::string>{"flashwright", package.string(), "-NoDowngradeWarnings", "-Engineering"});
        QVERIFY(dialog.Start());
        QVERIFY(PickFirstMainframe(dialog, 2));
        auto* upgrade = Control<QPushButton>(&dialog, "1");
        // The steps build on each other. The table starts with row 0 at YES and row 1 at NO. The
        // first step leaves no row at YES, so the button goes off; the second marks row 1 although
        // both its versions are 2.00, and the button comes back; the third undoes that, with row 0
        // still at NO.
        const struct {
            int item;
            const char* line;
            bool upgradeEnabled;
        } steps[] = {
            {0, "Slot 1\tCPU\tMain\t1.00\t2.00\tNO\t***\t", false},
            {1, "Slot 1\tCPU\tBoot\t2.00\t2.00\tYES\tWaiting\t", true},
            {1, "Slot 1\tCPU\tBoot\t2.00\t2.00\tNO\t***\t", false},
        };
        for (const auto& step : steps) {
            QListWidgetItem* item = dialog.Table().item(step.item);
            const QPoint at = dialog.Table().visualItemRect(item).center();
            QTest::mouseClick(dialog.Table().viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(dialog.Table().viewport(), Qt::LeftButton, {}, at);
            // The item was fetched before the click, so a flip has to change the row in place and
            // not rebuild the table.
            QCOMPARE(item->text(), QString::fromLatin1(step.line));
            QCOMPARE(upgrade->isEnabled(), step.upgradeEnabled);
        }
    }

    void escapeAndCloseWaitWhileAnUpgradeRuns() {
        netdouble::Mainframe m = CastrelMainframe();
        m.password = "upgrader";  // the first attempt logs on
        // Long enough for Escape and close to arrive during the load; with the usual 50 ms it
        // could be over first.
        m.loadMs = 3000;
        net_->AddMainframe(m);
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));
        CModalScript script;
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package.string(), "-NoDowngradeWarnings"});
        QVERIFY(dialog.Start());
        auto* box = Control<QComboBox>(&dialog, "1001");
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, kWaitMs);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.Table().count(), 2, kWaitMs);
        Control<QPushButton>(&dialog, "1")->click();
        // Either status will do, since a poll may come after the first has passed.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.Table().item(0)->text().contains(QStringLiteral("\tUploading image\t")) ||
                                     dialog.Table().item(0)->text().contains(QStringLiteral("\tWriting flash\t")),
                                 kWaitMs);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        dialog.close();
        QVERIFY(dialog.isVisible());  // still flashing: neither ends the dialog
        QTRY_VERIFY_WITH_TIMEOUT(dialog.Table().item(0)->text().endsWith(QStringLiteral("\tFinished\t")), kWaitMs);
        // A finished row is not enough: Escape ends the dialog only once the finish button is
        // back, which takes a later tick.
        QTRY_VERIFY_WITH_TIMEOUT(Control<QPushButton>(&dialog, "1023")->isEnabled(), kWaitMs);
        script.Expect("Installing Firmware...", [](QWidget*) {});
        QTest::keyClick(&dialog, Qt::Key_Escape);  // now Escape finishes
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
    }

    void aSecondStartBringsTheWindowToTheFront() {
        net_->AddMainframe(CastrelMainframe());
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(package, {{"images.ini", CastrelIni()}, {"fw.hex", kHex}}));

        // InitInstance hands back the value of RunMainDialog, so the outcome travels as a number:
        // 0 for success, 1 for a failed condition, -1 for a failed Start. QVERIFY cannot be used
        // there, as it returns without a value.
        class Ui final : public IStartupUi {
        public:
            void ShowInformation(const std::string&, const std::string&) override {}
            void ShowWarning(const std::string&) override {}
            int RunMainDialog(CFlashwrightApp& app, const CCommandLine&) override {
                CFlashwrightDlg dialog(app);
                if (!dialog.Start()) return -1;
                dialog.showMinimized();
                QSignalSpy brought(&dialog, &CFlashwrightDlg::BroughtToFront);
                bool answered = false;
                // Plays the second start. It needs a thread of its own, because this one has to
                // run the event loop in which the dialog comes to the front.
                std::thread second(
                    [&] { answered = ActivateInstance(app.InstanceName(), CActivationServer::Token()); });
                const bool front = QTest::qWaitFor([&] { return brought.count() == 1; }, kWaitMs);
                // The thread writes a plain bool, so it is read only after the join.
                second.join();
                return front && answered && !dialog.isMinimized() && dialog.isVisible() ? 0 : 1;
            }
        } ui;
        CModalScript script;
        script.Expect("Firmware Upgrade Warning", CModalScript::Click("&Upgrade"));
        CFlashwrightApp app;
        const std::string path = package.string();
        const char* argv[] = {"flashwright", path.c_str()};
        QCOMPARE(app.InitInstance(2, argv, ui), 0);
        app.ExitInstance();
    }

private:
    CDialogFixture fixture_;
    netdouble::Control* net_ = nullptr;
    fs::path home_, work_;
};

// Q_OBJECT is used in a source file here, not in a header, so the generated moc code has to be
// included below the class.
QTEST_MAIN(UiDialogFlowTest)
#include "ui_dialog_flow_test.moc"
