// Taking a window's picture from the X server and checking that it shows something.
#pragma once

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QWidget>
#include <QtTest>

#include <cmath>

namespace flashwright::ui::test {

// The folder the build keeps test output in (FLASHWRIGHT_TEST_OUTPUT), made when missing.
inline QString TestOutputFolder() {
    const QString folder = qEnvironmentVariable("FLASHWRIGHT_TEST_OUTPUT", QDir::tempPath());
    QDir().mkpath(folder);
    return folder;
}

// Grabs the window as the X server shows it, saves <name>.png and checks that it is not blank:
// a drawn dialog has many colours (text edges, frames, icons), a blank or black one a few.
// The server draws asynchronously, so the check is repeated until it holds or a generous bound.
inline void SaveScreenshot(QWidget* window, const QString& name) {
    QImage image;
    int colours = 0;
    QDeadlineTimer deadline(30000);
    do {
        QCoreApplication::processEvents();
        image = window->screen()->grabWindow(window->winId()).toImage();
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
        colours = int(seen.size());
        if (colours >= 16) break;
        QTest::qWait(50);
    } while (!deadline.hasExpired());
    const QString path = TestOutputFolder() + QLatin1Char('/') + name + QStringLiteral(".png");
    QVERIFY2(image.save(path), qPrintable(path));
    // The whole window (a fractional scaling factor rounds its size either way).
    QVERIFY2(std::abs(image.width() - window->width() * window->devicePixelRatio()) <= 1.0, qPrintable(name));
    QVERIFY2(colours >= 16, qPrintable(QStringLiteral("%1 looks blank: %2 colours").arg(path).arg(colours)));
}

}  // namespace flashwright::ui::test
