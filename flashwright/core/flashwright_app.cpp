// CFlashwrightApp: start-up, export dispatch and shut-down.
#include "flashwright_app.h"

#include "batch_mode.h"
#include "image_export.h"
#include "upgrade_history.h"

#include <comrt/activation.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace flashwright {
namespace {

// Matches whole arguments at any position after the program name, so a help request wins even when
// the rest of the command line would be refused.
bool WantsHelp(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-help") || !std::strcmp(argv[i], "-h"))
            return true;
    return false;
}

// `--history [--json]`: true when asked for, with *json; *error for other arguments.
bool WantsHistory(int argc, const char* const* argv, bool* json, std::string* error) {
    bool history = false;
    *json = false;
    // Stray arguments are noted even when no history is asked for, so *error means something only
    // when the result is true: "PACKAGE -exportbinary=A" fills it and still returns false. With
    // several strays the last one is reported.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--history" || a == "-history") history = true;
        else if (a == "--json" || a == "-json") *json = true;
        else *error = "--history takes only --json, not " + a;
    }
    return history;
}

// A variable that is set but empty counts as unset, so the instance name never comes from an empty
// setting.
std::string DefaultInstanceName() {
    const char* name = std::getenv("FLASHWRIGHT_INSTANCE");
    return name && *name ? name : CFlashwrightApp::kInstanceName;
}

}  // namespace

CFlashwrightApp::CFlashwrightApp() : instanceName_(DefaultInstanceName()) {}

CFlashwrightApp::CFlashwrightApp(std::string instanceName) : instanceName_(std::move(instanceName)) {}

CFlashwrightApp::~CFlashwrightApp() {
    ExitInstance();
}

int CFlashwrightApp::InitInstance(int argc, const char* const* argv, IStartupUi& ui) {
    argc_ = argc;
    argv_ = argv;
    if (WantsHelp(argc, argv)) {
        std::fputs(kProgramHelp, stdout);
        return kExitOk;
    }
    // The history is only read: it needs neither the single instance nor the apartment.
    bool historyJson = false;
    std::string historyError;
    if (WantsHistory(argc, argv, &historyJson, &historyError)) {
        if (!historyError.empty()) {
            std::fprintf(stderr, "flashwright: %s\n", historyError.c_str());
            return kBatchExitUsage;
        }
        return PrintHistory(historyJson, stdout, stderr);
    }
    // Batch arguments are parsed before the single-instance memory is created, so a usage error is
    // reported even while another instance runs.
    const bool batch = IsBatchCommandLine(argc, argv);
    BatchOptions batchOptions;
    if (batch) {
        std::string error;
        if (!ParseBatchArguments(argc, argv, &batchOptions, &error)) {
            std::fprintf(stderr, "flashwright: %s\n", error.c_str());
            return kBatchExitUsage;
        }
    }
    os::SingleInstanceMemory::Status status;
    memory_.Create(instanceName_, &status);
    if (status == os::SingleInstanceMemory::Status::AlreadyExists) {
        // The memory holds the token that the running instance wrote in PublishMainWindow. Whether
        // or not activation succeeds, this start ends with the same exit code; only the message
        // differs.
        const bool activated = ActivateInstance(instanceName_, memory_.Read());
        std::fprintf(stderr, "flashwright: already running%s\n",
                     activated ? "; the running instance was brought to the front" : "");
        ExitInstance();
        return kExitAlreadyRunning;
    }
    if (status == os::SingleInstanceMemory::Status::AccessDenied) {
        ui.ShowWarning(kOtherUserText);
        ExitInstance();
        return kExitAlreadyRunning;
    }

    // S_FALSE (apartment already joined) also counts as success and must be balanced by
    // CoUninitialize, while a failed call must not be; comInitialized_ records which. A failure
    // does not end the start-up.
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) comInitialized_ = true;
    if (batch) {
        BatchIo io;
        io.in = &std::cin;
        io.terminal = isatty(STDOUT_FILENO) == 1;
        io.program = true;
        // Neither this return nor the ones below call ExitInstance; the destructor does that
        // clean-up.
        return RunBatch(batchOptions, io);
    }

    CCommandLine commandLine;
    ParseCommandLine(&commandLine);
    // The exit code alone cannot tell a successful export from none, since RunExport returns
    // kExitOk for both; ran decides whether the dialog opens.
    bool ran = false;
    const int rc = RunExport(commandLine, ui, &ran);
    if (ran) return rc;
    return ui.RunMainDialog(*this, commandLine);
}

int CFlashwrightApp::RunExport(const CCommandLine& commandLine, IStartupUi& ui, bool* ran) {
    static constexpr struct {
        const char* option;
        ExportMode mode;
    } kExports[] = {
        {"exportbinary", ExportMode::LoadData},
        {"exportbinary_be", ExportMode::LoadDataSwapped},
        {"exportsegmented", ExportMode::Segmented},
    };
    std::string package, image;
    *ran = false;
    for (const auto& e : kExports) {
        // The table's order decides, not the command line's: "PACKAGE -exportsegmented=A
        // -exportbinary=B" exports only B, as load data, because the first match returns.
        if (!commandLine.FindOption(e.option, &image) || !commandLine.Positional(1, &package)) continue;
        *ran = true;
        const ExportResult result = ExportImage(package, image, e.mode);
        if (SUCCEEDED(result.hr)) return kExitOk;
        ui.ShowInformation(result.message, result.detail);
        return kExitFailed;
    }
    return kExitOk;
}

// May run twice, after an early end of InitInstance and again from the destructor; clearing
// comInitialized_ keeps the apartment from being left a second time. Activation stops first, and
// the memory is given up last, so the instance name stays taken while the servers unload.
void CFlashwrightApp::ExitInstance() {
    activation_.Stop();
    if (comInitialized_) {
        // Every object is released by now: the servers (the driver with its USB threads) are
        // unloaded here rather than in the middle of the process's exit.
        CoFreeUnusedLibraries();
        CoUninitialize();
        comInitialized_ = false;
    }
    memory_.Close();
}

// The token is written only once the activation server has started, so a second start that reads
// it finds a server to call. Without a mapped memory there is nowhere to put the token, and
// S_FALSE reports that nothing was published, which is still a success code.
HRESULT CFlashwrightApp::PublishMainWindow(std::function<void()> activate) {
    if (!memory_.IsMapped()) return S_FALSE;
    HRESULT hr = activation_.Start(instanceName_, std::move(activate));
    if (FAILED(hr)) return hr;
    memory_.Write(CActivationServer::Token());
    return S_OK;
}

}  // namespace flashwright
