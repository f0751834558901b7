// flashwright: the firmware upgrade program's entry.
//
// Start-up itself is CFlashwrightApp (core/); this file joins it to the window system. With a
// display, messages are Qt message boxes from libflashwright_qt.so, loaded only then; without
// one (no DISPLAY or WAYLAND_DISPLAY, or a Qt platform that shows nothing to a person, such as
// offscreen) they go to standard error and the exit code tells the outcome, so the export
// commands work from scripts and over ssh and start without loading Qt.
#include "core/flashwright_app.h"

#include <korax/version.h>
#include <os/module.h>

#include <dlfcn.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

using flashwright::CCommandLine;
using flashwright::CFlashwrightApp;
using flashwright::IStartupUi;

bool HasDisplay() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM")) {
        if (std::strncmp(platform, "offscreen", 9) == 0 || std::strncmp(platform, "minimal", 7) == 0) return false;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

class ConsoleUi final : public IStartupUi {
public:
    void ShowInformation(const std::string& text, const std::string& detail) override {
        std::fprintf(stderr, "flashwright: %s\n", text.c_str());
        // One line each, so that every line of a list of reasons says where it comes from.
        for (size_t at = 0; at < detail.size();) {
            const size_t end = std::min(detail.find('\n', at), detail.size());
            std::fprintf(stderr, "flashwright: %.*s\n", static_cast<int>(end - at), detail.c_str() + at);
            at = end + 1;
        }
    }
    void ShowWarning(const std::string& text) override { std::fprintf(stderr, "flashwright: %s\n", text.c_str()); }
    int RunMainDialog(CFlashwrightApp&, const CCommandLine&) override {
        std::fprintf(stderr, "flashwright: %s\n", flashwright::kNoDialogText);
        return flashwright::kExitNoDialog;
    }
};

using CreateUi = IStartupUi* (*)(int, char**);
using DestroyUi = void (*)(IStartupUi*);

// The Qt interface from libflashwright_qt.so, one of the program's own modules (beside it, in the
// suite's library folder of an installed program, or in ../lib of a build tree); null, with the
// reason on standard error, when it cannot be loaded.
IStartupUi* LoadQtUi(int argc, char** argv, DestroyUi* destroy) {
    std::string error;
    if (void* module = os::LoadProgramModule("libflashwright_qt.so", &error)) {
        auto create = reinterpret_cast<CreateUi>(dlsym(module, "FlashwrightCreateQtUi"));
        *destroy = reinterpret_cast<DestroyUi>(dlsym(module, "FlashwrightDestroyQtUi"));
        if (create && *destroy)
            if (IStartupUi* ui = create(argc, argv)) return ui;
        error = "it has no usable entry points";
    }
    std::fprintf(stderr, "flashwright: the Qt interface libflashwright_qt.so cannot be loaded (%s); messages go here\n",
                 error.c_str());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("flashwright");
    try {
        ConsoleUi console;
        DestroyUi destroy = nullptr;
        IStartupUi* qt = HasDisplay() ? LoadQtUi(argc, argv, &destroy) : nullptr;
        IStartupUi& ui = qt ? *qt : console;
        int rc;
        {
            CFlashwrightApp app;
            rc = app.InitInstance(argc, argv, ui);
            app.ExitInstance();
        }
        if (qt) destroy(qt);
        return rc;
    } catch (const std::exception& e) {  // only running out of memory throws here
        std::fprintf(stderr, "flashwright: %s\n", e.what());
        return flashwright::kExitFailed;
    }
}
