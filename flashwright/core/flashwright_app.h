// CFlashwrightApp: what happens from process start until the main dialog runs or the process
// ends.
//
// Start-up, in this order:
//  1. Single instance: the per-user memory "Flashwright" (os::SingleInstanceMemory). When
//     another instance of this user has it, the one it names is brought to the front
//     (instance_activation.h) and this start ends; when it belongs to another user context,
//     a warning says so and the start ends; any other failure goes on unprotected.
//  2. The component runtime joins the multithreaded apartment.
//  3. The command line is split (CCommandLine).
//  0. --help prints the program's help and --history the history of upgrades
//     (upgrade_history.h), both before anything else; --batch runs the batch mode
//     (batch_mode.h) after the single-instance check and the apartment, instead of the
//     exports and the dialog.
//  4. Each export option with a package path (positional argument 1), tried in the order
//     exportbinary, exportbinary_be, exportsegmented, runs that export; without one the main
//     dialog runs. An export option without a package path falls through to the dialog.
// Shut-down (ExitInstance) leaves the apartment and gives the memory up.
//
// The window system is reached through IStartupUi, so that start-up runs the same with Qt
// message boxes and without a display (messages on standard error).
#pragma once

#include "command_line.h"
#include "instance_activation.h"

#include <os/single_instance.h>

#include <functional>
#include <string>

namespace flashwright {

class CFlashwrightApp;

// Process exit codes.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,          // the export did not write its file; the dialog ended on a failure
    kExitNoDialog = 2,        // no export asked for, and no display for the dialog
    kExitAlreadyRunning = 3,  // another instance runs; it was asked to come to the front
};

// What starting without an export says when there is no display for the main dialog.
inline constexpr const char* kNoDialogText =
    "The upgrade dialog needs a display (DISPLAY or WAYLAND_DISPLAY), and there is none here.\n"
    "Start flashwright in a desktop session, or from another machine with ssh -X. To export an\n"
    "image of a package without one:\n"
    "  flashwright PACKAGE -exportbinary=IMAGE     load data\n"
    "  flashwright PACKAGE -exportbinary_be=IMAGE  load data, bytes of each pair exchanged\n"
    "  flashwright PACKAGE -exportsegmented=IMAGE  the whole image record stream\n"
    "IMAGE is an image section of the package's images.ini; the file IMAGE.bin is written\n"
    "beside the package.";

class IStartupUi {
public:
    virtual ~IStartupUi() = default;
    // An information box with an OK button and the application's title; detail, when not
    // empty, says more for people (a second line, or the box's informative text).
    virtual void ShowInformation(const std::string& text, const std::string& detail) = 0;
    virtual void ShowWarning(const std::string& text) = 0;
    // Runs the main dialog modally and returns the exit code.
    virtual int RunMainDialog(CFlashwrightApp& app, const CCommandLine& commandLine) = 0;
};

class CFlashwrightApp {
public:
    static constexpr const char* kTitle = "Flashwright";
    static constexpr const char* kInstanceName = "Flashwright";
    static constexpr const char* kOtherUserText = "The Flashwright is already running in another user context.";

    // instanceName: the single-instance memory's name; the environment variable
    // FLASHWRIGHT_INSTANCE names another (for tests that run the program side by side).
    CFlashwrightApp();
    explicit CFlashwrightApp(std::string instanceName);
    ~CFlashwrightApp();  // ExitInstance()

    // Start-up; returns the process exit code.
    int InitInstance(int argc, const char* const* argv, IStartupUi& ui);
    void ExitInstance();

    // The main dialog announces itself: its token goes into the single-instance memory
    // (nothing while no memory is mapped) and a second start then calls `activate`, on a
    // thread of its own.
    HRESULT PublishMainWindow(std::function<void()> activate);

    const std::string& InstanceName() const { return instanceName_; }
    // Splits the process's arguments (as InitInstance was given them) into a command line of
    // the caller's own, as the main dialog keeps one.
    void ParseCommandLine(CCommandLine* commandLine) const { commandLine->Parse(argc_, argv_); }

private:
    int RunExport(const CCommandLine& commandLine, IStartupUi& ui, bool* ran);

    std::string instanceName_;
    os::SingleInstanceMemory memory_;
    CActivationServer activation_;
    bool comInitialized_ = false;
    int argc_ = 0;
    const char* const* argv_ = nullptr;  // main's arguments, alive for the whole process
};

}  // namespace flashwright
