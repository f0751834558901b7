// flashwright: the firmware upgrade program's entry.
//
// Start-up itself is CFlashwrightApp (core/); this file joins it to the window system. With a
// display, messages are Qt message boxes; without one (no DISPLAY or WAYLAND_DISPLAY, or a Qt
// platform that shows nothing to a person, such as offscreen), they go to standard error and
// the exit code tells the outcome, so the export commands work from scripts and over ssh.
#include "core/flashwright_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using flashwright::CCommandLine;
using flashwright::CFlashwrightApp;

bool HasDisplay() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM")) {
        if (std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0) return false;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

constexpr char kNoDialogText[] =
    "The upgrade dialog is not part of this build. To export an image of a package:\n"
    "  flashwright PACKAGE -exportbinary=IMAGE     load data\n"
    "  flashwright PACKAGE -exportbinary_be=IMAGE  load data, bytes of each pair exchanged\n"
    "  flashwright PACKAGE -exportsegmented=IMAGE  the whole image record stream\n"
    "IMAGE is an image section of the package's images.ini; the file IMAGE.bin is written\n"
    "beside the package.";

class ConsoleUi final : public flashwright::IStartupUi {
public:
    void ShowInformation(const std::string& text, const std::string& detail) override {
        std::fprintf(stderr, "flashwright: %s\n", text.c_str());
        if (!detail.empty()) std::fprintf(stderr, "flashwright: %s\n", detail.c_str());
    }
    void ShowWarning(const std::string& text) override { std::fprintf(stderr, "flashwright: %s\n", text.c_str()); }
    int RunMainDialog(CFlashwrightApp&, const CCommandLine&) override {
        std::fprintf(stderr, "flashwright: %s\n", kNoDialogText);
        return flashwright::kExitNoDialog;
    }
};

class QtUi final : public flashwright::IStartupUi {
public:
    void ShowInformation(const std::string& text, const std::string& detail) override {
        QMessageBox box(QMessageBox::Information, CFlashwrightApp::kTitle, QString::fromStdString(text),
                        QMessageBox::Ok);
        if (!detail.empty()) box.setInformativeText(QString::fromStdString(detail));
        box.exec();
    }
    void ShowWarning(const std::string& text) override {
        QMessageBox::warning(nullptr, CFlashwrightApp::kTitle, QString::fromStdString(text));
    }
    int RunMainDialog(CFlashwrightApp&, const CCommandLine&) override {
        QMessageBox::information(nullptr, CFlashwrightApp::kTitle, kNoDialogText);
        return flashwright::kExitNoDialog;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own options out of the argument list it is given; ours reads the original.
    std::vector<char*> qtArgv(argv, argv + argc);
    qtArgv.push_back(nullptr);
    int qtArgc = argc;
    std::unique_ptr<QApplication> qt;
    std::unique_ptr<flashwright::IStartupUi> ui;
    if (HasDisplay()) {
        qt = std::make_unique<QApplication>(qtArgc, qtArgv.data());
        ui = std::make_unique<QtUi>();
    } else {
        ui = std::make_unique<ConsoleUi>();
    }
    CFlashwrightApp app;
    const int rc = app.InitInstance(argc, argv, *ui);
    app.ExitInstance();
    return rc;
}
