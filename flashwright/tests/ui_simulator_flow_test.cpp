// The main dialog offscreen against the Korax3300 driver and a simulated mainframe on a private
// bus: the mainframe announced by the driver, picked, logged on with the password dialog (the
// driver's upgrader password differs from the program's), the table, the upgrade with the
// dialog answering while a block is under way, the reboot wait in the installing dialog when a
// package is loaded after it, the mainframe back with the new version, another upgrade, finish
// with its reboot; and the failure box of an upload cut short by a pulled cable.
#include "dialog_fixture.h"
#include "flashwright_dlg.h"
#include "logon_settings.h"
#include "upgrade_progress.h"

#include "simulated_mainframe.h"

#include <cstdio>

using namespace flashwright;
using namespace flashwright::ui;
using namespace flashwright::ui::test;

namespace {

template <class W>
W* Control(QWidget* dialog, const char* id) {
    return dialog->findChild<W*>(QString::fromLatin1(id));
}

QString Row(CFlashwrightDlg& dialog, int i) {
    QListWidgetItem* item = dialog.Table().item(i);
    return item ? item->text() : QString();
}

}  // namespace

class UiSimulatorFlowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(fixture_.SetUp({VSSSTORE_LIBRARY, SORVANE_LIBRARY, KORAX3300_DRIVER_LIBRARY}, &error),
                 qPrintable(error));
        // The driver's log stays in the test's folder.
        QCOMPARE(comrt::registry::SetValue("Software\\Tarkon\\Korax3300Driver", "LogFolder",
                                           (fixture_.Root() / "logs").string()),
                 S_OK);
    }
    void init() {
        work_ = fixture_.Root() / QTest::currentTestFunction();
        fs::create_directories(work_);
        std::string error;
        QVERIFY2(sim_.Start(fixture_.Root() / "simbus", &error), error.c_str());
    }
    void cleanup() {
        sim_.Stop();
        if (QTest::currentTestFailed()) qInfo().noquote() << "the simulator's log:\n" + sim_.Log();
    }

    void upgradeRebootWaitAndFinish() {
        const fs::path package = work_ / "KORAX3300 2.20.0.sesw";
        const std::string final = HexImage(1500), fallback = HexImage(900);
        QVERIFY(fixture_.Pack(package,
                              {{"images.ini", KoraxIni("2.20")}, {"final.hex", final}, {"fallback.hex", fallback}}));

        // A KORAX3300 package opens without the pre-upgrade warning; the scan finds the mainframe.
        CModalScript script;
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package.string()});
        QVERIFY(dialog.Start());
        auto* box = Control<QComboBox>(&dialog, "1001");
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, kWaitMs);
        const QString entry = box->itemText(0);
        QVERIFY2(entry.contains(QStringLiteral("IES1234567")), qPrintable(entry));

        // Neither the program's upgrader password nor the derived one is the driver's: the
        // password dialog asks, and the driver's own is typed.
        script.Expect("Enter Mainframe Password", CModalScript::Type("quilt7182"));
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.Table().count(), 2, kWaitMs);
        QCOMPARE(Row(dialog, 0), QStringLiteral("USB\tKORAX3300\tFinal\t2.10.0100\t2.20\tYES\tWaiting\t"));
        QCOMPARE(Row(dialog, 1), QStringLiteral("USB\tKORAX3300\tFallback\t2.10.0100\t2.20\tYES\tWaiting\t"));

        // The first block's reply is held back (below the driver's 25 s reply time): while the
        // worker waits for it, the progress timer keeps ticking and the bar moves, so the
        // dialog's thread never waits for the driver.
        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.replyDelayMs = 20000; }), std::string());
        Control<QPushButton>(&dialog, "1")->click();
        QTRY_VERIFY_WITH_TIMEOUT(Row(dialog, 0).contains(QStringLiteral("\tUploading image\t")), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(Control<QProgressBar>(&dialog, "1005")->value() > 0, kWaitMs);
        korax3300sim::MainframeStatus held;
        QCOMPARE(sim_->Status(0, &held), std::string());
        QCOMPARE(held.firmwareBlocks, size_t(1));  // the first block's reply is still outstanding
        QVERIFY(Control<QLabel>(&dialog, "1004")
                    ->text()
                    .startsWith(QStringLiteral("DO NOT POWER DOWN OR REBOOT WHILE UPDATING THE FIRMWARE\n")));
        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.replyDelayMs = 0; }), std::string());

        QTRY_VERIFY_WITH_TIMEOUT(Control<QPushButton>(&dialog, "1023")->isEnabled(), kWaitMs);
        QCOMPARE(Row(dialog, 0), QStringLiteral("USB\tKORAX3300\tFinal\t2.10.0100\t2.20\tYES\tFinished\t"));
        QCOMPARE(Row(dialog, 1), QStringLiteral("USB\tKORAX3300\tFallback\t2.10.0100\t2.20\tYES\tFinished\t"));
        QCOMPARE(Control<QLabel>(&dialog, "1004")->text(),
                 QStringLiteral("READY - click Finish to close this program and reboot the Korax3300"));
        QCOMPARE(Control<QProgressBar>(&dialog, "1005")->value(), 100);

        // Loading a package after the upgrade reboots the mainframe and waits in the installing
        // dialog until the driver announces it again.
        const fs::path next = work_ / "KORAX3300 2.30.0.sesw";
        QVERIFY(
            fixture_.Pack(next, {{"images.ini", KoraxIni("2.30")}, {"final.hex", final}, {"fallback.hex", fallback}}));
        script.Expect("Open", CModalScript::PickFile(QString::fromStdString(next.string())));
        script.Expect("Installing Firmware...", [](QWidget*) {});
        Control<QPushButton>(&dialog, "1029")->click();
        QTRY_VERIFY_WITH_TIMEOUT(script.Done(), kWaitMs);
        korax3300sim::MainframeStatus status;
        QCOMPARE(sim_->Status(0, &status), std::string());
        QCOMPARE(status.reboots, size_t(1));
        QCOMPARE(status.config.version.Text(), std::string("2.20.00000"));

        // Picked again, the mainframe shows the version it was given; the new package's is
        // upgraded to, and finishing reboots the mainframe into it (without a wait: KORAX3300).
        script.Expect("Enter Mainframe Password", CModalScript::Type("quilt7182"));
        QVERIFY(PickFirstMainframe(dialog, 2));
        QCOMPARE(Row(dialog, 0), QStringLiteral("USB\tKORAX3300\tFinal\t2.20\t2.30\tYES\tWaiting\t"));
        Control<QPushButton>(&dialog, "1")->click();
        QTRY_VERIFY_WITH_TIMEOUT(Control<QPushButton>(&dialog, "1023")->isEnabled(), kWaitMs);
        QCOMPARE(Row(dialog, 1), QStringLiteral("USB\tKORAX3300\tFallback\t2.20\t2.30\tYES\tFinished\t"));
        Control<QPushButton>(&dialog, "1023")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
        QCOMPARE(dialog.result(), kDialogCancel);
        QTRY_VERIFY_WITH_TIMEOUT(sim_->Status(0, &status).empty() && status.reboots == 2 && status.attached, kWaitMs);
        QCOMPARE(status.config.version.Text(), std::string("2.30.00000"));
        QVERIFY2(script.Done(), qPrintable(script.Seen().join(" | ")));
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
    }

    void aCutUploadShowsTheFailureBoxAndEndsTheDialog() {
        const fs::path package = work_ / "fw.sesw";
        QVERIFY(fixture_.Pack(
            package,
            {{"images.ini", KoraxIni("2.20")}, {"final.hex", HexImage(3000)}, {"fallback.hex", HexImage(100)}}));
        // The program's upgrader password is the driver's: the first attempt logs on.
        QCOMPARE(comrt::registry::SetValue(kProgramSettingsKey, "UpgraderPassword", "quilt7182"), S_OK);
        CModalScript script;
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package.string()});
        QVERIFY(dialog.Start());
        QVERIFY(PickFirstMainframe(dialog, 2));

        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.disconnectAfterBlocks = 2; }), std::string());
        script.Expect("Firmware Upgrade Failure", CModalScript::Click("OK"));
        Control<QPushButton>(&dialog, "1")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
        QCOMPARE(dialog.result(), kDialogFailure);
        // The box's text, then what the driver said about the cut upload.
        QCOMPARE(script.Seen().size(), 1);
        const QString seen = script.Seen().front();
        QVERIFY2(seen.startsWith(QStringLiteral("Firmware Upgrade Failure: ") +
                                 QString::fromUtf8(kFailureBoxText).replace("\r\n", "\n") +
                                 QStringLiteral("\n\nThe driver reports: ")),
                 qPrintable(seen));
        QVERIFY2(seen.contains(QStringLiteral("mainframe")), qPrintable(seen));
        QVERIFY(Row(dialog, 0).endsWith(QStringLiteral("\tFailed\t")));
        QCOMPARE(comrt::registry::Edit().DeleteValue(kProgramSettingsKey, "UpgraderPassword").Commit(), S_OK);
    }

private:
    CDialogFixture fixture_;
    CSimulatedMainframe sim_;
    fs::path work_;
};

QTEST_MAIN(UiSimulatorFlowTest)
#include "ui_simulator_flow_test.moc"
