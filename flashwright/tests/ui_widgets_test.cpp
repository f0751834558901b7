// The dialogs' building blocks offscreen: dialog units, the table's colours, the secondary
// dialogs' texts, keys and results, the installing dialog's wait and the documentation link,
// and that no dialog cuts a text off at two font sizes.
#include "about_dlg.h"
#include "dialog_template.h"
#include "down_grade_warning.h"
#include "my_list_box.h"
#include "password_dlg.h"
#include "reboot_dlg.h"
#include "ui_checks.h"
#include "upgrade_not_possible_dlg.h"
#include "warning_dlg.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

using namespace flashwright::ui;

namespace {

// A reboot wait whose mainframe comes back when the test says so.
class FakeRebootWait final : public flashwright::IRebootWait {
public:
    HRESULT Start() override {
        ++starts;
        return S_OK;
    }
    bool HasReturned() override { return returned; }
    bool WaitForReturn(uint32_t) override { return returned; }
    int starts = 0;
    bool returned = false;
};

FakeRebootWait& IdleWait() {
    static FakeRebootWait wait;
    return wait;
}

// Every secondary dialog, by name, as the program makes it.
const std::map<QString, std::function<std::unique_ptr<CTemplateDialog>()>>& SecondaryDialogs() {
    static const std::map<QString, std::function<std::unique_ptr<CTemplateDialog>()>> dialogs = {
        {"password", [] { return std::make_unique<CPasswordDlg>(); }},
        {"warning", [] { return std::make_unique<CWarningDlg>("2.10.0100", "3.00.5319"); }},
        {"downgrade", [] { return std::make_unique<DownGradeWarning>("KORAX3300", "1.02.0345", ""); }},
        {"installing", [] { return std::make_unique<CRebootDlg>(IdleWait(), "sim ( IES1 )"); }},
        {"not possible", [] { return std::make_unique<UpgradeNotPossibleDlg>("https://docs.example/tech-notes"); }},
        {"about", [] { return std::make_unique<CAboutDlg>(); }},
    };
    return dialogs;
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

}  // namespace

class UiWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }

    void mapsDialogUnitsAsThePlatform_data() {
        QTest::addColumn<QRect>("units");
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::addColumn<QRect>("pixels");
        // MS Sans Serif 8 pt at 96 dpi has base units 6 × 13.
        QTest::newRow("main dialog") << QRect(0, 0, 495, 250) << 6 << 13 << QRect(0, 0, 743, 406);
        QTest::newRow("halves round up") << QRect(7, 14, 42, 8) << 6 << 13 << QRect(11, 23, 63, 13);
        QTest::newRow("larger font") << QRect(324, 13, 94, 14) << 9 << 19 << QRect(729, 31, 212, 33);
    }
    void mapsDialogUnitsAsThePlatform() {
        QFETCH(QRect, units);
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        QFETCH(QRect, pixels);
        QCOMPARE(MapDialogRect(units, {baseX, baseY}), pixels);
    }

    void itemColoursFollowTheRowState_data() {
        QTest::addColumn<bool>("hasRow");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        const QColor black(0, 0, 0), pink(255, 170, 170);
        QTest::newRow("row, even") << true << 0 << false << QColor(215, 255, 235) << black;
        QTest::newRow("row, odd") << true << 1 << false << QColor(255, 255, 255) << black;
        QTest::newRow("row, even, selected") << true << 2 << true << QColor(141, 167, 154) << black;
        QTest::newRow("row, odd, selected") << true << 3 << true << QColor(167, 167, 167) << black;
        QTest::newRow("no row, even") << false << 0 << false << QColor(255, 255, 0) << pink;
        QTest::newRow("no row, odd") << false << 1 << false << QColor(255, 255, 0) << pink;
        QTest::newRow("no row, selected") << false << 1 << true << QColor(255, 226, 59) << pink;
    }
    void itemColoursFollowTheRowState() {
        QFETCH(bool, hasRow);
        QFETCH(int, position);
        QFETCH(bool, selected);
        QFETCH(QColor, background);
        QFETCH(QColor, text);
        const ItemColours colours = ItemColoursFor(hasRow, position, selected);
        QCOMPARE(colours.background, background);
        QCOMPARE(colours.text, text);

        // Drawn: the list's item at that position, among items that all have (or lack) a row.
        CMyListBox list;
        list.resize(400, 200);
        list.SetTabStops({0, 60, 120});
        for (int i = 0; i <= position; ++i) list.AddItem(QStringLiteral("S%1\tType\tImage\tnot drawn").arg(i), hasRow ? i : -1);
        if (selected) list.setCurrentRow(position);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.doItemsLayout();
        const QImage image = list.viewport()->grab().toImage();
        const QRect item = list.visualItemRect(list.item(position));
        QCOMPARE(QColor(image.pixel(item.right() - 2, item.center().y())), background);
        QVERIFY2(test::ContainsColour(image, item, text), "no pixel has the text colour");
        QVERIFY2(!test::ContainsColour(image, item.adjusted(180, 3, -3, -3), text),
                 "the field after the last tab was drawn");
    }

    void noTextIsCutOff_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("points");
        for (const auto& [name, make] : SecondaryDialogs())
            for (int points : {9, 16}) QTest::newRow(qPrintable(name + QStringLiteral(" %1 pt").arg(points))) << name << points;
    }
    void noTextIsCutOff() {
        QFETCH(QString, dialog);
        QFETCH(int, points);
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points));
        auto d = SecondaryDialogs().at(dialog)();
        test::CheckNoClippedTexts(d.get());
        test::CheckNoOverlaps(d.get());

        // The desktop's font changing while the dialog is open lays it out again.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points + 4));
        test::CheckNoClippedTexts(d.get());
        test::CheckNoOverlaps(d.get());
    }

    void keysAnswerTheDialogs_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        for (const char* name : {"password", "warning", "downgrade"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 Enter").arg(name))) << name << int(Qt::Key_Return) << int(QDialog::Accepted);
            QTest::newRow(qPrintable(QStringLiteral("%1 Escape").arg(name))) << name << int(Qt::Key_Escape) << int(QDialog::Rejected);
        }
        QTest::newRow("about Enter") << "about" << int(Qt::Key_Return) << int(QDialog::Accepted);
        QTest::newRow("not possible Enter closes") << "not possible" << int(Qt::Key_Return) << int(QDialog::Rejected);
        QTest::newRow("installing Escape") << "installing" << int(Qt::Key_Escape) << int(QDialog::Rejected);
    }
    void keysAnswerTheDialogs() {
        QFETCH(QString, dialog);
        QFETCH(int, key);
        QFETCH(int, result);
        auto d = SecondaryDialogs().at(dialog)();
        QPointer<QDialog> open = d.get();
        QTimer::singleShot(0, d.get(), [open, key] {
            QWidget* target = open->focusWidget() ? open->focusWidget() : open.data();
            QTest::keyClick(target, Qt::Key(key));
        });
        QCOMPARE(d->exec(), result);
    }

    void passwordIsMaskedAndIsTheResult() {
        CPasswordDlg dialog;
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("1002"));
        QVERIFY(edit);
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog.Password(), QString());
        QTimer::singleShot(0, &dialog, [&] {
            QTest::keyClicks(dialog.focusWidget(), QStringLiteral("s3cret word"));
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(dialog.Password(), QStringLiteral("s3cret word"));
        QVERIFY(edit->displayText() != edit->text());
    }

    void warningTextsAreFilled_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("warning 1008") << "warning" << "1008"
                                      << "You are going to upgrade your Castrel / OBR series firmware version to 2.10.0100.";
        QTest::newRow("warning 1009") << "warning" << "1009"
                                      << "BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY UPGRADED YOUR SORVANE "
                                         "SOFTWARE.\nTHE REQUIRED VERSION IS 3.00.5319 OR HIGHER.";
        QTest::newRow("warning 1011") << "warning" << "1011"
                                      << "* If you have already updated your Sorvane software  to version 3.00.5319, "
                                         "please press UPDATE to proceed.";
        QTest::newRow("downgrade 1008") << "downgrade" << "1008"
                                        << "Do you want to downgrade the KORAX3300 firmware version to version 1.02.0345 ?";
        QTest::newRow("downgrade 1009, empty version") << "downgrade" << "1009"
                                                       << "BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY INSTALLED "
                                                          "YOUR SORVANE SOFTWARE.\nTHE REQUIRED VERSION IS  OR HIGHER.";
        QTest::newRow("about 1022") << "about" << "1022" << ProgramVersionText();
    }
    void warningTextsAreFilled() {
        QFETCH(QString, dialog);
        QFETCH(QString, id);
        QFETCH(QString, text);
        auto d = SecondaryDialogs().at(dialog)();
        auto* label = d->findChild<QLabel*>(id);
        QVERIFY(label);
        QCOMPARE(label->text(), text);
    }

    void aboutShowsMajorMinorBuild() {
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d{2}\\.\\d{4}$")).match(ProgramVersionText()).hasMatch());
    }

    void installingDialogEndsWhenTheMainframeIsBackOrAfter121Ticks_data() {
        QTest::addColumn<int>("signalAfterTicks");  // -1: never back
        QTest::addColumn<int>("result");
        QTest::newRow("back before the first tick") << 0 << int(QDialog::Accepted);
        QTest::newRow("back after three ticks") << 3 << int(QDialog::Accepted);
        QTest::newRow("never back") << -1 << int(QDialog::Rejected);
    }
    void installingDialogEndsWhenTheMainframeIsBackOrAfter121Ticks() {
        QFETCH(int, signalAfterTicks);
        QFETCH(int, result);
        FakeRebootWait wait;
        CRebootDlg dialog(wait, "sim ( IES1 )", nullptr, 1);
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, [&] {
            if (wait.starts && signalAfterTicks >= 0 && dialog.Ticks() >= signalAfterTicks) wait.returned = true;
        });
        watcher.start(0);
        QCOMPARE(dialog.exec(), result);
        QCOMPARE(wait.starts, 1);
        if (signalAfterTicks < 0)
            QCOMPARE(dialog.Ticks(), flashwright::kInstallingTicks);
        else
            QVERIFY(dialog.Ticks() >= signalAfterTicks && dialog.Ticks() < flashwright::kInstallingTicks);
    }

    void documentationLinkOpensTheSetting_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("left") << int(Qt::LeftButton);
        QTest::newRow("right") << int(Qt::RightButton);
    }
    void documentationLinkOpensTheSetting() {
        QFETCH(int, button);
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("fwtest"), &catcher, "open");
        UpgradeNotPossibleDlg dialog(QStringLiteral("fwtest://docs/Castrel_Upgrade_Recovery.PDF"));
        auto* link = dialog.findChild<CLinkLabel*>(QStringLiteral("1027"));
        QVERIFY(link);
        QTest::mouseClick(link, Qt::MouseButton(button));
        QDesktopServices::unsetUrlHandler(QStringLiteral("fwtest"));
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("fwtest://docs/Castrel_Upgrade_Recovery.PDF"))});
    }
};

QTEST_MAIN(UiWidgetsTest)
#include "ui_widgets_test.moc"
