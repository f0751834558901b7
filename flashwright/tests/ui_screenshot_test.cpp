// Screenshots of every dialog on a real X server (Xvfb), at the desktop's font and at a larger
// one: each PNG goes to the build's test output folder and must show more than a blank window.
// The main dialog is shown as it upgrades a simulated Korax3300 through the driver.
#include "about_dlg.h"
#include "dialog_fixture.h"
#include "down_grade_warning.h"
#include "flashwright_dlg.h"
#include "logon_settings.h"
#include "password_dlg.h"
#include "reboot_dlg.h"
#include "screenshot.h"
#include "simulated_mainframe.h"
#include "ui_checks.h"
#include "upgrade_not_possible_dlg.h"
#include "warning_dlg.h"

#include <QApplication>
#include <QtTest>

#include <functional>
#include <memory>

using namespace flashwright;
using namespace flashwright::ui;
using namespace flashwright::ui::test;

class UiScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "runs on an X server");
        QString error;
        QVERIFY2(fixture_.SetUp({VSSSTORE_LIBRARY, SORVANE_LIBRARY, KORAX3300_DRIVER_LIBRARY}, &error),
                 qPrintable(error));
        QCOMPARE(comrt::registry::SetValue("Software\\Tarkon\\Korax3300Driver", "LogFolder",
                                           (fixture_.Root() / "logs").string()),
                 S_OK);
        // The program's upgrader password is the driver's: the log-on needs no password dialog.
        QCOMPARE(comrt::registry::SetValue(kProgramSettingsKey, "UpgraderPassword", "quilt7182"), S_OK);
        package_ = fixture_.Root() / "KORAX3300 2.20.0.sesw";
        QVERIFY(fixture_.Pack(
            package_,
            {{"images.ini", KoraxIni("2.20")}, {"final.hex", HexImage(1500)}, {"fallback.hex", HexImage(900)}}));
        std::string simError;
        QVERIFY2(sim_.Start(fixture_.Root() / "simbus", &simError), simError.c_str());
    }
    void cleanupTestCase() { sim_.Stop(); }
    void cleanup() { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }

    // The main dialog during an upload: a slow reply holds the first block, so the picture shows
    // the table, the status line and the bar as they are while the mainframe is flashed.
    void mainDialog_data() {
        QTest::addColumn<int>("points");
        QTest::newRow("main-dialog-9pt") << 9;
        QTest::newRow("main-dialog-14pt") << 14;
    }
    void mainDialog() {
        QFETCH(int, points);
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points));
        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.version = {2, 10, 100}; }), std::string());
        CModalScript script;
        CFlashwrightDlg dialog(std::vector<std::string>{"flashwright", package_.string()});
        QVERIFY(dialog.Start());
        QVERIFY(PickFirstMainframe(dialog, 2));
        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.replyDelayMs = 4000; }), std::string());
        dialog.findChild<QPushButton*>(QStringLiteral("1"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.Table().item(0)->text().contains(QStringLiteral("\tUploading image\t")) &&
                                     dialog.findChild<QProgressBar*>(QStringLiteral("1005"))->value() > 0,
                                 kWaitMs);
        dialog.Table().setCurrentRow(1);
        test::CheckNoClippedTexts(&dialog);
        test::SaveScreenshot(&dialog, QString::fromLatin1(QTest::currentDataTag()));
        QCOMPARE(sim_->Update(0, [](korax3300sim::MainframeConfig& c) { c.replyDelayMs = 0; }), std::string());
        auto* finish = dialog.findChild<QPushButton*>(QStringLiteral("1023"));
        QTRY_VERIFY_WITH_TIMEOUT(finish->isEnabled(), kWaitMs);
        finish->click();  // reboots the mainframe without waiting (KORAX3300)
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join(" | ")));
        // Back before the next picture.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                korax3300sim::MainframeStatus status;
                return sim_->Status(0, &status).empty() && status.attached && !status.rebooting;
            }(),
            kWaitMs);
    }

    void eachDialog_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("points");
        for (const char* name : {"password", "warning", "downgrade", "installing", "not-possible", "about"})
            for (int points : {9, 14})
                QTest::newRow(qPrintable(QStringLiteral("%1-%2pt").arg(name).arg(points))) << name << points;
    }
    void eachDialog() {
        QFETCH(QString, name);
        QFETCH(int, points);
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points));
        const std::map<QString, std::function<std::unique_ptr<QDialog>()>> make = {
            {"password", [] { return std::make_unique<CPasswordDlg>(); }},
            {"warning", [] { return std::make_unique<CWarningDlg>("2.10.0100", "3.00.5319"); }},
            {"downgrade", [] { return std::make_unique<DownGradeWarning>("KORAX3300", "1.02.0345", "3.10.0000"); }},
            {"installing", [this] { return std::make_unique<CRebootDlg>(wait_, "KORAX3300 ( IES1234567 )"); }},
            {"not-possible", [] { return std::make_unique<UpgradeNotPossibleDlg>("https://docs.example/tech-notes"); }},
            {"about", [] { return std::make_unique<CAboutDlg>(); }},
        };
        auto dialog = make.at(name)();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        test::CheckNoClippedTexts(dialog.get());
        test::SaveScreenshot(dialog.get(), QStringLiteral("%1-%2pt").arg(name).arg(points));
    }

private:
    CDialogFixture fixture_;
    CSimulatedMainframe sim_;
    fs::path package_;

    // The mainframe never comes back while the picture is taken.
    class NeverReturns final : public flashwright::IRebootWait {
    public:
        HRESULT Start() override { return S_OK; }
        bool HasReturned() override { return false; }
        bool WaitForReturn(uint32_t) override { return false; }
    } wait_;
};

QTEST_MAIN(UiScreenshotTest)
#include "ui_screenshot_test.moc"
