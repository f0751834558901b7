// libkorax3300ctl_plot.so: the entry point korax3300ctl loads to draw a sweep (see plot.h). Qt
// needs an application object for fonts; the module makes one on Qt's offscreen platform, so no
// display is needed, and writes the PNG whole or not at all.
#include "plot.h"
#include "plot_data.h"
#include "plot_image.h"

#include <os/output_file.h>

#include <QBuffer>
#include <QGuiApplication>

#include <cstring>
#include <memory>

namespace {

// Qt's own remarks (a missing XDG_RUNTIME_DIR, font lookups) mean nothing to the program's user.
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void Say(const std::string& text, char* error, size_t size) {
    if (!error || size == 0) return;
    std::strncpy(error, text.c_str(), size - 1);
    error[size - 1] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Korax3300ctlPlot(const Korax3300ctlPlotRequest* r, char* error,
                                                                       size_t errorSize) {
    if (!r || !r->data || !r->png || r->width < 64 || r->height < 64) {
        Say("a picture needs a data file, a PNG file and a size of at least 64 x 64", error, errorSize);
        return 1;
    }
    const QtMessageHandler before = qInstallMessageHandler(Quiet);
    struct Restore {
        QtMessageHandler handler;
        ~Restore() { qInstallMessageHandler(handler); }
    } restore{before};
    // The arguments outlive the application object, which Qt asks of them.
    int argc = 3;
    char name[] = "korax3300ctl", option[] = "-platform", platform[] = "offscreen";
    char* argv[] = {name, option, platform, nullptr};
    std::unique_ptr<QGuiApplication> app;
    if (!QGuiApplication::instance()) app = std::make_unique<QGuiApplication>(argc, argv);

    const QSize size(r->width, r->height);
    plot::PlotData data;
    std::string why;
    if (!plot::ReadPlotData(r->data, size_t(plot::PlotArea(size).width()),
                            std::span<const uint32_t>(r->colors, r->colors ? r->colorCount : 0), &data, &why)) {
        Say(why, error, errorSize);
        return 1;
    }
    plot::PlotGeometry geometry;
    QImage image = plot::DrawPlot(data, size, &geometry);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        Say("Qt could not make a PNG of the picture", error, errorSize);
        return 1;
    }
    os::COutputFile out;
    if (FAILED(out.Open(r->png, &why)) ||
        FAILED(out.Write(std::span<const char>(png.constData(), size_t(png.size())), &why)) ||
        FAILED(out.Commit(&why))) {
        Say(why, error, errorSize);
        return 1;
    }
    return 0;
}
