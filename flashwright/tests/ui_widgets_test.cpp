// The dialogs' building blocks offscreen: dialog units, the table's colours, the secondary
// dialogs' texts, keys and results, the installing dialog's wait and the documentation link,
// and that no dialog cuts a text off at two font sizes.
#include "about_dlg.h"
#include "dialog_template.h"
#include "down_grade_warning.h"
#include "my_list_box.h"
#include "password_dlg.h"
#include "reboot_dlg.h"
#include "slot_row.h"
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

// How far an antialiased text pixel may be from the pen's colour and still count as ink.
constexpr int kInk = 48;

// A reboot wait whose mainframe comes back when the test says so.
class FakeRebootWait final : public flashwright::IRebootWait {
public:
    // Counts its calls, so that a test can check that the dialog starts the wait exactly once.
    HRESULT Start() override {
        ++starts;
        return S_OK;
    }
    bool HasReturned() override { return returned; }
    // Ignores the time limit and answers at once with the current flag, so the test's thread is
    // never blocked here.
    bool WaitForReturn(uint32_t) override { return returned; }
    int starts = 0;
    bool returned = false;
};

// One wait shared by the installing dialogs of the table below. Being a function static, it
// outlives each dialog that was handed a reference to it. No test sets its flag, so such a dialog
// never sees the mainframe return.
FakeRebootWait& IdleWait() {
    static FakeRebootWait wait;
    return wait;
}

// Every secondary dialog, by name, as the program makes it.
const std::map<QString, std::function<std::unique_ptr<CTemplateDialog>()>>& SecondaryDialogs() {
    // The map holds factories, not dialogs: each call builds a fresh one under the font set at
    // that moment. Tests look names up with at(), which throws on an unknown key, so the names in
    // their data rows must match these exactly, as in "not possible" with a space. The downgrade
    // entry passes an empty version on purpose; a row of warningTextsAreFilled checks the text
    // this gives.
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

// Stands in for the desktop's browser: it records the URLs that QDesktopServices hands over
// instead of opening them.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Qt finds this slot at run time by the string "open" given to setUrlHandler, so renaming it
    // breaks the link test without a compile error.
    void open(const QUrl& url) { opened.append(url); }
};

}  // namespace

// Qt Test runs the private slots as tests. One with a partner ending in _data runs once per row
// that the partner adds, and each QFETCH name must match a column name and its type there.
class UiWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test and each data row. The application font is global, so without this the
    // sizes set by noTextIsCutOff would carry over into later tests.
    void cleanup() { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }

    void mapsDialogUnitsAsThePlatform_data() {
        QTest::addColumn<QRect>("units");
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::addColumn<QRect>("pixels");
        // MS Sans Serif 8 pt at 96 dpi has base units 6 × 13.
        QTest::newRow("main dialog") << QRect(0, 0, 495, 250) << 6 << 13 << QRect(0, 0, 743, 406);
        // Horizontal units are quarters of the base width and vertical ones eighths of the base
        // height: x is 7 * 6 / 4 = 10.5, rounded up to 11, and y is 14 * 13 / 8 = 22.75, giving
        // 23. The size comes out whole, 63 by 13.
        QTest::newRow("halves round up") << QRect(7, 14, 42, 8) << 6 << 13 << QRect(11, 23, 63, 13);
        // Rounding goes to the nearest pixel, not always up: the height 14 * 19 / 8 = 33.25 gives
        // 33, while the width 94 * 9 / 4 = 211.5 gives 212.
        QTest::newRow("larger font") << QRect(324, 13, 94, 14) << 9 << 19 << QRect(729, 31, 212, 33);
    }
    void mapsDialogUnitsAsThePlatform() {
        QFETCH(QRect, units);
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        QFETCH(QRect, pixels);
        QCOMPARE(MapDialogRect(units, {baseX, baseY}), pixels);
    }

    // Each row state: the line the table shows, and how it is drawn at an even and an odd
    // position, selected or not.
    void tableRowsFollowTheirState_data() {
        QTest::addColumn<bool>("hasImage");
        QTest::addColumn<bool>("program");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        const QColor black(0, 0, 0), pink(255, 170, 170);
        const QString head = QStringLiteral("Slot 2\tCPU\tMain\t1.02.0345");
        // Rows with an image alternate by position: light green at even positions, white at odd
        // ones.
        QTest::newRow("idle, even") << true << false << 0 << 0 << false << head + "\t2.00\tNO\t***\t"
                                    << QColor(215, 255, 235) << black;
        QTest::newRow("waiting, odd") << true << true << 1 << 1 << false << head + "\t2.00\tYES\tWaiting\t"
                                      << QColor(255, 255, 255) << black;
        // Selection darkens the row's own colour, so the alternation stays visible: each channel
        // is scaled by about 167/255, which turns 215, 255, 235 into 141, 167, 154.
        QTest::newRow("uploading, even, selected")
            << true << true << 2 << 2 << true << head + "\t2.00\tYES\tUploading image\t" << QColor(141, 167, 154)
            << black;
        QTest::newRow("writing flash, odd, selected")
            << true << true << 3 << 3 << true << head + "\t2.00\tYES\tWriting flash\t" << QColor(167, 167, 167)
            << black;
        QTest::newRow("finished, even") << true << true << 4 << 0 << false << head + "\t2.00\tYES\tFinished\t"
                                        << QColor(215, 255, 235) << black;
        QTest::newRow("failed, odd") << true << true << 5 << 1 << false << head + "\t2.00\tYES\tFailed\t"
                                     << QColor(255, 255, 255) << black;
        // Status 9 lies outside the states 0 to 5 used by the other rows. It must fall back to the
        // stars of status 0 and not to a wrong state name.
        QTest::newRow("unknown status shows stars")
            << true << false << 9 << 0 << false << head + "\t2.00\tNO\t***\t" << QColor(215, 255, 235) << black;
        // Without an image the background is yellow at even and odd positions alike, and stars
        // replace both the YES/NO and the status field.
        QTest::newRow("no image, even") << false << false << 0 << 0 << false << head + "\tUnsupported\t***\t***\t"
                                        << QColor(255, 255, 0) << pink;
        QTest::newRow("no image, odd") << false << false << 0 << 1 << false << head + "\tUnsupported\t***\t***\t"
                                       << QColor(255, 255, 0) << pink;
        QTest::newRow("no image, selected")
            << false << false << 0 << 1 << true << head + "\tUnsupported\t***\t***\t" << QColor(255, 226, 59) << pink;
    }
    // Checks a row in three stages: the text line built from the slot, the colours chosen for it,
    // then the pixels the list really paints. A failure thus tells whether the choice or the
    // drawing is wrong.
    void tableRowsFollowTheirState() {
        QFETCH(bool, hasImage);
        QFETCH(bool, program);
        QFETCH(int, status);
        QFETCH(int, position);
        QFETCH(bool, selected);
        QFETCH(QString, line);
        QFETCH(QColor, background);
        QFETCH(QColor, text);

        flashwright::CSlotRow row;
        row.slotName = "Slot 2";
        row.moduleType = "CPU";
        row.imageName = "Main";
        // The table pads the parts: "1.2.345" is expected as 1.02.0345, and the image's "2" below
        // as 2.00 without a build number.
        row.currentVersion = flashwright::CImageVersion::FromText("1.2.345");
        row.program = program;
        row.status = static_cast<flashwright::SlotStatus>(status);
        // With no image the pointer stays null, which is what makes the line read "Unsupported".
        // The image made here has no storage behind it, as the test only needs its version.
        if (hasImage) {
            row.image = std::make_unique<flashwright::CImageFile>(ComPtr<IVSSStorage>());
            row.image->Version = flashwright::CImageVersion::FromText("2");
        }
        QCOMPARE(QString::fromStdString(flashwright::RowLineText(row)), line);
        const ItemColours colours = ItemColoursFor(hasImage, position, selected);
        QCOMPARE(colours.background, background);
        QCOMPARE(colours.text, text);

        // Drawn: the item at that position among items like it; every field that a tab ends
        // starts at its tab stop, in the text colour, on the background.
        CMyListBox list;
        list.resize(720, 200);
        // One stop for each of the seven tabs in every line of the data. A line with more tabs
        // would make the loop below read past the end of this vector.
        const std::vector<int> stops = {0, 60, 120, 200, 300, 380, 460};
        list.SetTabStops(stops);
        // Fills the list up to the tested position, so the item under test is the last one and has
        // the right parity. The second argument is -1 for a row without an image.
        for (int i = 0; i <= position; ++i) list.AddItem(line, hasImage ? i : -1);
        if (selected) list.setCurrentRow(position);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Item views lay out lazily; forcing it here makes the item rectangles valid before they
        // are read.
        list.doItemsLayout();
        const QImage image = list.viewport()->grab().toImage();
        const QRect item = list.visualItemRect(list.item(position));
        // Samples two pixels in from the right edge, far beyond the last stop at 460, where no
        // text can cover the background.
        QCOMPARE(QColor(image.pixel(item.right() - 2, item.center().y())), background);
        const int fields = int(line.count(u'\t'));
        for (int f = 0; f < fields; ++f) {
            // A 12 pixel wide strip starting at the stop, trimmed by 3 pixels above and below to
            // keep clear of the item's edges. For field 1 it covers x 60 to 71 of the item.
            const QRect column(item.left() + stops[size_t(f)], item.top() + 3, 12, item.height() - 6);
            QVERIFY2(test::ContainsColour(image, column, text, kInk),
                     qPrintable(QStringLiteral("field %1 not drawn").arg(f)));
            // The two pixels before the stop must be free of ink, which catches a field drawn too
            // early and a previous field running into this one. Field 0 is skipped, since its gap
            // would lie outside the item.
            const QRect gap(item.left() + stops[size_t(f)] - 2, item.top() + 3, 2, item.height() - 6);
            if (f > 0)
                QVERIFY2(!test::ContainsColour(image, gap, text, kInk),
                         qPrintable(QStringLiteral("field %1 early").arg(f)));
        }
    }

    // What follows a line's last tab is not drawn.
    void textAfterTheLastTabIsNotDrawn() {
        CMyListBox list;
        list.resize(400, 100);
        list.SetTabStops({0, 60, 120});
        list.AddItem(QStringLiteral("S0\tType\tnot drawn"), 0);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.doItemsLayout();
        const QImage image = list.viewport()->grab().toImage();
        const QRect item = list.visualItemRect(list.item(0));
        // The strip from 60 to about 100 pixels holds "Type", which a tab ends, so it must show
        // ink. This also proves that the next check does not pass merely because nothing was
        // painted.
        QVERIFY(test::ContainsColour(image, item.adjusted(60, 3, -300, -3), Qt::black, kInk));
        QVERIFY(!test::ContainsColour(image, item.adjusted(120, 3, 0, -3), Qt::black, kInk));
    }

    void noTextIsCutOff_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("points");
        for (const auto& [name, make] : SecondaryDialogs())
            for (int points : {9, 16})
                QTest::newRow(qPrintable(name + QStringLiteral(" %1 pt").arg(points))) << name << points;
    }
    void noTextIsCutOff() {
        QFETCH(QString, dialog);
        QFETCH(int, points);
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), points));
        // Built after the font is set, so the first checks see a layout made for that size. The
        // later ones see the same dialog relaid at 13 or 20 points.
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
            QTest::newRow(qPrintable(QStringLiteral("%1 Enter").arg(name)))
                << name << int(Qt::Key_Return) << int(QDialog::Accepted);
            QTest::newRow(qPrintable(QStringLiteral("%1 Escape").arg(name)))
                << name << int(Qt::Key_Escape) << int(QDialog::Rejected);
        }
        QTest::newRow("about Enter") << "about" << int(Qt::Key_Return) << int(QDialog::Accepted);
        // Enter only closes this dialog, so the result is Rejected, unlike in the about dialog,
        // where it accepts.
        QTest::newRow("not possible Enter closes") << "not possible" << int(Qt::Key_Return) << int(QDialog::Rejected);
        QTest::newRow("installing Escape") << "installing" << int(Qt::Key_Escape) << int(QDialog::Rejected);
    }
    void keysAnswerTheDialogs() {
        QFETCH(QString, dialog);
        QFETCH(int, key);
        QFETCH(int, result);
        auto d = SecondaryDialogs().at(dialog)();
        QPointer<QDialog> open = d.get();
        // exec() blocks, so the key press is queued first and delivered once the dialog's own
        // event loop runs. It goes to the focused widget as a real key would, or to the dialog
        // itself if nothing has the focus.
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
        // Types into whatever has the focus, with no click first, so the test also fails if the
        // password field is not focused when the dialog opens.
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
        QTest::newRow("warning 1008")
            << "warning"
            << "1008"
            << "You are going to upgrade your Castrel / OBR series firmware version to 2.10.0100.";
        QTest::newRow("warning 1009") << "warning"
                                      << "1009"
                                      << "BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY UPGRADED YOUR SORVANE "
                                         "SOFTWARE.\nTHE REQUIRED VERSION IS 3.00.5319 OR HIGHER.";
        QTest::newRow("warning 1011") << "warning"
                                      << "1011"
                                      << "* If you have already updated your Sorvane software  to version 3.00.5319, "
                                         "please press UPDATE to proceed.";
        QTest::newRow("downgrade 1008")
            << "downgrade"
            << "1008"
            << "Do you want to downgrade the KORAX3300 firmware version to version 1.02.0345 ?";
        // The empty version leaves two spaces between IS and OR: the sentence is filled in as it
        // stands, not reworded.
        QTest::newRow("downgrade 1009, empty version")
            << "downgrade"
            << "1009"
            << "BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY INSTALLED "
               "YOUR SORVANE SOFTWARE.\nTHE REQUIRED VERSION IS  OR HIGHER.";
        QTest::newRow("about 1022") << "about"
                                    << "1022" << ProgramVersionText();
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
        // The label test compares the about dialog with this same function, so the format itself
        // is pinned here: 2.10.0100 would match, 2.1.100 would not.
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
        // A wait of its own for each row, not the shared one, because the start count and the flag
        // must begin fresh.
        FakeRebootWait wait;
        CRebootDlg dialog(wait, "sim ( IES1 )", nullptr, 1);
        QTimer watcher;
        // Fires on each pass of the event loop, but signals the return only after the dialog has
        // started the wait and counted enough ticks.
        connect(&watcher, &QTimer::timeout, [&] {
            if (wait.starts && signalAfterTicks >= 0 && dialog.Ticks() >= signalAfterTicks) wait.returned = true;
        });
        watcher.start(0);
        QCOMPARE(dialog.exec(), result);
        QCOMPARE(wait.starts, 1);
        // Without a return the dialog must use up exactly all its ticks. With one, the count is
        // only bounded, as more ticks may pass between the signal and the dialog noticing it: a
        // signal at 3 may end at 4.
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
        // Sends URLs of this made-up scheme to the catcher, so no outside program is started.
        QDesktopServices::setUrlHandler(QStringLiteral("fwtest"), &catcher, "open");
        UpgradeNotPossibleDlg dialog(QStringLiteral("fwtest://docs/Castrel_Upgrade_Recovery.PDF"));
        auto* link = dialog.findChild<CLinkLabel*>(QStringLiteral("1027"));
        QVERIFY(link);
        QTest::mouseClick(link, Qt::MouseButton(button));
        // The handler refers to a local object, so it is removed before the comparison, which
        // leaves the function at once when it fails.
        QDesktopServices::unsetUrlHandler(QStringLiteral("fwtest"));
        // Comparing the whole list checks the address and also that one click opens it only once,
        // with either button.
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("fwtest://docs/Castrel_Upgrade_Recovery.PDF"))});
    }
};

// Supplies main() with the application object the widgets need. The moc include after it is
// required because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(UiWidgetsTest)
#include "ui_widgets_test.moc"
