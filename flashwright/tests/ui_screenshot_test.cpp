// Screenshots of every dialog on a real X server (Xvfb), at the desktop's font and at a larger
// one: each PNG goes to the build's test output folder and must show more than a blank window.
#include "about_dlg.h"
#include "down_grade_warning.h"
#include "password_dlg.h"
#include "reboot_dlg.h"
#include "screenshot.h"
#include "ui_checks.h"
#include "upgrade_not_possible_dlg.h"
#include "warning_dlg.h"

#include <QApplication>
#include <QtTest>

#include <functional>
#include <memory>

using namespace flashwright::ui;

class UiScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QGuiApplication::platformName() == "xcb", "runs on an X server"); }

    void eachDialog_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("points");
        for (const char* name : {"password", "warning", "downgrade", "installing", "not-possible", "about"})
            for (int points : {9, 14}) QTest::newRow(qPrintable(QStringLiteral("%1-%2pt").arg(name).arg(points))) << name << points;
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
