// CFlashwrightApp: start-up, export dispatch and shut-down.
#include "flashwright_app.h"

#include "image_export.h"

#include <comrt/activation.h>

#include <cstdio>
#include <cstdlib>

namespace flashwright {
namespace {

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
    os::SingleInstanceMemory::Status status;
    memory_.Create(instanceName_, &status);
    if (status == os::SingleInstanceMemory::Status::AlreadyExists) {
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

    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) comInitialized_ = true;

    CCommandLine commandLine;
    ParseCommandLine(&commandLine);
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
        if (!commandLine.FindOption(e.option, &image) || !commandLine.Positional(1, &package)) continue;
        *ran = true;
        const ExportResult result = ExportImage(package, image, e.mode);
        if (SUCCEEDED(result.hr)) return kExitOk;
        ui.ShowInformation(result.message, result.detail);
        return kExitFailed;
    }
    return kExitOk;
}

void CFlashwrightApp::ExitInstance() {
    activation_.Stop();
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
    memory_.Close();
}

HRESULT CFlashwrightApp::PublishMainWindow(std::function<void()> activate) {
    if (!memory_.IsMapped()) return S_FALSE;
    HRESULT hr = activation_.Start(instanceName_, std::move(activate));
    if (FAILED(hr)) return hr;
    memory_.Write(CActivationServer::Token());
    return S_OK;
}

}  // namespace flashwright
