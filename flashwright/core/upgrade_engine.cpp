// CUpgradeEngine: package loading, driver objects, reset and reboot, the log-on sequence, the
// system type check, rows, plan and version rules, the upgrade with its timer, finish.
#include "upgrade_engine.h"

#include "logon_settings.h"
#include "mainframe_list.h"
#include "upgrade_history.h"
#include "slot_thread.h"
#include "upgrade_progress.h"
#include "version_rules.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/errorinfo.h>
#include <comrt/message.h>
#include <os/clock.h>

#include <algorithm>
#include <cctype>

namespace flashwright {
namespace {

constexpr const char* kCaption = "Flashwright";

// The Korax3300 driver's classes; the family's network driver answers to the classes of the
// interface library (CLSID_DrvConfigurationMonitor, CLSID_DrvCtrlMainFrame).
constexpr CLSID kDrvConfiguration = comrt::ParseGuid("{8098371E-98AD-0501-BEF3-21B9A51D6B3E}");
constexpr CLSID kDrvMainFrame = comrt::ParseGuid("{8098371E-98AD-0502-BEF3-21B9A51D6B3E}");

constexpr const char* kDefaultMinimumSoftwareVersion = "3.00.5319";
// The module count assumed in minimum mode, where SystemTypeCheck does not ask the loader.
// BuildRows skips a module number whose image count cannot be read, so this is an upper bound for
// its loop.
constexpr int kMinimumModeModules = 100;
constexpr int kVersionCheckSections = 99;

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 become where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips blanks only, so tabs stay. A text of nothing but blanks gives an empty string, which
// LogOnTo turns into a failed log-on.
std::string TrimSpaces(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// What the driver left in the thread's error information about a failure, else the system's
// text for the code; with the code.
std::string DriverErrorText(HRESULT hr) {
    std::string text;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) == S_OK && info) {
        comrt::BStr description;
        if (SUCCEEDED(info->GetDescription(description.GetAddressOf()))) text = description.Utf8();
    }
    if (text.empty()) text = comrt::MessageText(hr);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

// A class that is not registered, or whose library cannot be loaded: not installed.
bool NotInstalled(HRESULT hr) {
    return hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL;
}

}  // namespace

ConnectFailure ClassifyConnectFailure(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x80070005u:  // E_ACCESSDENIED
        case 0x80070057u:  // E_INVALIDARG
        case 0x81063602u:  // the driver's log-on rule refuses the user
        case 0x81037007u:  // ... on this firmware
        case 0x81004003u:  // the mainframe refused user or password
            return ConnectFailure::Password;
        case 0x8001011Fu:  // RPC_E_TIMEOUT
        case 0x81037004u:  // the mainframe cannot be reached
            return ConnectFailure::Unreachable;
        case 0x81063601u:
            return ConnectFailure::Busy;
        default:
            return ConnectFailure::Other;
    }
}

UpgradeOptions UpgradeOptions::FromCommandLine(const CCommandLine& commandLine) {
    UpgradeOptions o;
    o.engineering = commandLine.FindOption("Engineering");
    o.hideNonExist = commandLine.FindOption("HideNonExist");
    o.binFiles = commandLine.FindOption("BinFiles");
    o.noDowngradeWarnings = commandLine.FindOption("NoDowngradeWarnings");
    o.noWaitReboot = commandLine.FindOption("NoWaitReboot");
    o.history = true;
    if (o.binFiles) o.engineering = true;
    if (!o.engineering) o.hideNonExist = true;
    return o;
}

// The reboot wait the installing dialog runs: its own event, armed on the mainframe list with
// the mainframe box's text, and the reboot sent through the monitor with the log-on password.
class CUpgradeEngine::RebootWait final : public IRebootWait {
public:
    RebootWait(CMainframeList& list, std::string text, std::string password)
        : list_(list), text_(std::move(text)), password_(std::move(password)) {}
    // The list was given the address of event_, so it has to be disarmed before the members are
    // destroyed.
    ~RebootWait() { list_.DisarmRebootWait(); }

    HRESULT Start() override {
        // Arming comes before the reboot request, so that a mainframe that returns quickly still
        // finds the event. If the request then fails, the destructor disarms the list.
        list_.ArmRebootWait(&event_, text_);
        IDrvConfigurationMonitor* monitor = list_.Monitor();
        if (!monitor) return E_POINTER;
        return monitor->Reboot(comrt::BStr::FromUtf8(text_).Get(), comrt::BStr::FromUtf8(password_).Get());
    }
    // The event resets itself when a wait succeeds. A true result here therefore uses up the
    // signal, and a later WaitForReturn would wait for another one.
    bool HasReturned() override { return event_.Wait(0); }
    bool WaitForReturn(uint32_t timeoutMs) override { return event_.Wait(timeoutMs); }

private:
    CMainframeList& list_;
    std::string text_;
    std::string password_;
    os::AutoResetEvent event_;
};

CUpgradeEngine::CUpgradeEngine(IUpgradeUi& ui, UpgradeOptions options)
    : ui_(ui), options_(options), list_(std::make_unique<CMainframeList>(ui)) {
    const LogOnSettings settings = LogOnSettings::Read();
    account_ = {settings.userName, settings.workstationName, settings.upgraderPassword};
}

// Workers stop first because they were created with rows_ and the loader. The disconnect is done
// directly and not through Reset, which would send a reboot that is still due. The interfaces are
// released before the list shuts down.
CUpgradeEngine::~CUpgradeEngine() {
    StopWorkers();
    if (timerRunning_) ui_.StopTimer(kUpgradeTimerId);
    rows_.clear();
    if (mainframe_) (void)mainframe_->Disconnect();
    loader_.Reset();
    mainframe_.Reset();
    list_->ShutDown();
}

// ---- Package and driver objects ----

bool CUpgradeEngine::LoadPackage(const std::string& path) {
    if (UpgradeRunning()) return false;  // the images of the running upgrade stay as they are
    bool usable = true;
    ui_.SetProgress(0);
    Reset(true);
    packagePath_ = path;
    ui_.SetPackagePath(path);
    packageCheck_ = {};
    sharedCheck_.reset();

    const PackageFileStamp stamp = StampPackageFiles(path);  // before the open, for the check's sharing
    if (FAILED(package_.Open(path))) {
        ui_.ShowMessage("Cannot create file object", kCaption, MessageIcon::Error);
        ui_.ShowMessage("Error opening file", kCaption, MessageIcon::Error);
        Refuse("the package " + path + " cannot be opened");
        ui_.EndDialog(kDialogCancel);
        return false;
    }
    ui_.SetWaitCursor(true);
    packageCheck_ = CheckPackageAt(path, stamp, package_.Root(), {options_.requireSignature, std::nullopt},
                                   options_.earlierCheck, &sharedCheck_);
    ui_.SetWaitCursor(false);
    if (packageCheck_.refused) {
        ui_.ShowMessage(packageCheck_.RefusalText(), kCaption, MessageIcon::Error);
        Refuse(packageCheck_.RefusalText());
        ui_.EndDialog(kDialogCancel);
        return false;
    }
    minimumSoftwareVersion_ =
        package_.SorvaneVersion.empty() ? kDefaultMinimumSoftwareVersion : package_.SorvaneVersion;

    korax_ = package_.SystemType == "Korax3300";
    monitorClass_ = korax_ ? kDrvConfiguration : CLSID_DrvConfigurationMonitor;
    mainframeClass_ = korax_ ? kDrvMainFrame : CLSID_DrvCtrlMainFrame;
    connectionType_ = korax_ ? VortaConnectionType_USB : VortaConnectionType_TCPIP;
    classesChosen_ = true;

    // A step that ends the dialog does not stop the steps after it: their messages follow.
    if (FAILED(CreateMainframeObject()) || !mainframe_) {
        ui_.ShowMessage(
            "The application is unable to locate the required file (or one of its components). The "
            "software may be not properly installed. \nPlease reinstall the application and try again.",
            kCaption, MessageIcon::Error);
        Refuse("the driver's mainframe class is not installed");
        ui_.EndDialog(kDialogFailure);
        usable = false;
    }
    if (const HRESULT hr = list_->CreateMonitor(monitorClass_); FAILED(hr)) {
        if (NotInstalled(hr)) {
            // Not a program holding the driver: the driver this package needs is not there.
            const std::string why = comrt::LastActivationError();
            const std::string driver =
                korax_ ? std::string("The Korax3300 driver (class DrvConfiguration)")
                       : "The driver for this package's system type (\"" + package_.SystemType +
                             "\"), the family's network driver (class DrvConfigurationMonitor),";
            const std::string text = driver + " is not installed" + (why.empty() ? "" : ": " + why) + "." +
                                     (korax_ ? "" : "\nThe Korax3300 driver upgrades only packages for the Korax3300.") +
                                     "\nPlease install the correct drivers first.";
            ui_.ShowMessage(text, kCaption, MessageIcon::Error);
            refusal_ = driver + " is not installed" + (why.empty() ? "" : ": " + why);
        } else {
            ui_.ShowMessage(
                "It appears that Sorvane is still running on your system.\nPlease close all applications and "
                "restart the flashwright.",
                kCaption, MessageIcon::Error);
            Refuse("the driver's configuration monitor cannot be created: another program holds it (" +
                   DriverErrorText(hr) + ")");
        }
        ui_.EndDialog(kDialogFailure);
        usable = false;
    }
    if (!loader_) {
        ui_.ShowMessage("The device driver does not support upgrading.\nPlease install the correct drivers first.",
                        kCaption, MessageIcon::Error);
        Refuse("the driver does not support upgrading (no image loader)");
        ui_.EndDialog(kDialogFailure);
        usable = false;
    }
    if (!options_.noDowngradeWarnings && !korax_ &&
        !ui_.ConfirmUpgradeWarning(package_.Version, minimumSoftwareVersion_)) {
        Refuse("the pre-upgrade warning was not confirmed");
        ui_.EndDialog(kDialogCancel);
        usable = false;
    }
    if (package_.SystemType.empty())
        ui_.ShowMessage("images.ini contains no system type identification.\nNo system type check will be done.",
                        "ImageLoader", MessageIcon::Information);
    if (!options_.binFiles && !options_.batch) Scan();
    RefreshStatusLine();
    return usable;
}

// Replaces both driver interfaces with those of a fresh object, releasing the old ones first. Only
// the mainframe interface decides the result: an object without IImageLoader still succeeds and
// leaves loader_ null, which callers must test. S_FALSE means that no package has chosen the
// classes yet, and it counts as success for SUCCEEDED.
HRESULT CUpgradeEngine::CreateMainframeObject() {
    loader_.Reset();
    mainframe_.Reset();
    if (!classesChosen_) return S_FALSE;
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(mainframeClass_, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(object.GetAddressOf()));
    if (FAILED(hr)) return hr;
    (void)OleRun(object.Get());
    hr = object->QueryInterface(IID_IDrvCtrlMainFrame, reinterpret_cast<void**>(mainframe_.GetAddressOf()));
    (void)object->QueryInterface(IID_IImageLoader, reinterpret_cast<void**>(loader_.GetAddressOf()));
    return hr;
}

void CUpgradeEngine::Scan() {
    Reset(false);
    ui_.ClearTable();
    // Reset has just emptied rows_, so nothing is marked. The button stays off until a plan or
    // ToggleRow marks a row.
    ui_.EnableControl(DialogControl::UpgradeButton, false);
    ui_.ClearMainframes();
    if (IDrvConfigurationMonitor* monitor = list_->Monitor()) (void)monitor->PollForMainframes();
}

HRESULT CUpgradeEngine::MainframeInfo(const std::string& address, std::string* xml) {
    xml->clear();
    IDrvConfigurationMonitor* monitor = list_->Monitor();
    if (!monitor) return E_POINTER;
    comrt::BStr info;
    const HRESULT hr = monitor->RequestMainFrameInfo(comrt::BStr::FromUtf8(address).Get(), 1, info.GetAddressOf());
    if (SUCCEEDED(hr)) {
        *xml = info.Utf8();
    } else {
        connectError_ = DriverErrorText(hr);
        connectResult_ = hr;
    }
    return hr;
}

// ---- Reset and reboot ----

void CUpgradeEngine::Reset(bool rebootWait) {
    rows_.clear();
    if (mainframe_) (void)mainframe_->Disconnect();
    if (rebootNeeded_) {
        rebootNeeded_ = false;
        Reboot(rebootWait);
    }
    // The batch mode keeps its mainframe object: connected again (after the reboot too) it
    // reaches the same mainframe, while every object the Korax3300 driver lets go costs a second
    // under its registry lock, which every other session's connect waits for.
    if (!options_.batch || !mainframe_) (void)CreateMainframeObject();
    ui_.ClearTable();
    RefreshStatusLine();
}

void CUpgradeEngine::Reboot(bool rebootWait) {
    // The mainframe that was upgraded: by the time a reset reboots it, the box may already hold
    // the text of the next one the user picked or typed.
    const std::string text = loggedOnText_.empty() ? ui_.MainframeText() : loggedOnText_;
    // Without a wait the request is sent and its result ignored. Otherwise the RebootWait object
    // sends it, and that object must live until the dialog returns, after which its destructor
    // disarms the list.
    if (options_.noWaitReboot || !rebootWait) {
        if (IDrvConfigurationMonitor* monitor = list_->Monitor())
            (void)monitor->Reboot(comrt::BStr::FromUtf8(text).Get(), comrt::BStr::FromUtf8(password_).Get());
        return;
    }
    RebootWait wait(*list_, text, password_);
    (void)ui_.RunInstallingDialog(wait);
}

// ---- Log-on ----

bool CUpgradeEngine::MainframeSelected(const std::string& itemText) {
    ui_.SetProgress(0);
    Reset(false);
    const bool ok = LogOn(itemText);
    // A failed log-on stores an empty text, so leaving the box with the same entry tries again,
    // whereas leaving an empty box does nothing.
    lastBoxText_ = ok ? itemText : std::string();
    return ok;
}

bool CUpgradeEngine::MainframeBoxLeft(const std::string& boxText) {
    // Returns before the reset, so merely moving the focus away does not drop a working connection
    // or its plan.
    if (boxText == lastBoxText_) return true;
    Reset(false);
    ui_.SetUpgradeButtonText("Upgrade");
    const bool ok = LogOn(boxText);
    lastBoxText_ = ok ? boxText : std::string();
    return ok;
}

// Connects to address_ under the stored user and workstation names; only the connection type and
// password vary between attempts. The mainframe object must exist, which Reset normally sees to.
HRESULT CUpgradeEngine::Connect(int type, const std::string& password) {
    if (!mainframe_) return E_POINTER;
    return mainframe_->Connect(static_cast<VortaConnectionType>(type), comrt::BStr::FromUtf8(address_).Get(),
                               comrt::BStr::FromUtf8(account_.userName).Get(),
                               comrt::BStr::FromUtf8(account_.workstationName).Get(),
                               comrt::BStr::FromUtf8(password).Get());
}

CUpgradeEngine::LogOnResult CUpgradeEngine::LogOnTo(const std::string& entryText) {
    refusal_.clear();
    downgradeRefused_ = false;
    stoppedByRule_ = false;
    imageUnreadable_ = false;
    connectError_.clear();
    connectResult_ = S_OK;
    serialNumber_.clear();
    const std::string text = TrimSpaces(entryText);
    if (text.empty()) return LogOnResult::Failed;
    if (UpgradeRunning()) return LogOnResult::Failed;
    const size_t mode = text.find("Minimum Mode");
    minimumMode_ = mode != std::string::npos && mode > 0;
    ui_.SetWaitCursor(true);
    address_ = text.substr(0, text.find(' '));
    Reset(false);
    // Nothing is marked before the plan has run: an upgrade started now would load nothing and
    // then reboot this mainframe.
    ui_.EnableControl(DialogControl::UpgradeButton, false);
    auto end = [&](LogOnResult result) {
        ui_.SetWaitCursor(false);
        return result;
    };

    // The information request: the serial number for the report and the history, and a ZEV one
    // derives the fixed password instead of the package's.
    std::string derived = Lower(package_.SystemType);
    auto askInformation = [&] {
        std::string xml;
        const HRESULT hr = MainframeInfo(address_, &xml);
        if (SUCCEEDED(hr)) {
            serialNumber_ = ReadSerialNumber(xml);
            if (xml.find("<SerialNumber>ZEV") != std::string::npos) derived = account_.upgraderPassword;
        }
        return hr;
    };
    // The dialog asks before its first connect. The batch mode asks only when the upgrader
    // account (the one attempt that needs no derived password) is refused: the monitor's question
    // then finds the mainframe object that attempt made, and after a connect that worked the
    // connected object's own information document answers it.
    if (!options_.batch) (void)askInformation();
    connectError_.clear();
    connectResult_ = S_OK;

    struct Attempt {
        int type;
        const std::string* password;
    };
    // What the failed connects said, by kind; the first text of each kind is kept.
    struct Failures {
        bool busy = false, password = false, unreachable = false;
        std::string passwordText, otherText;
        HRESULT passwordResult = S_OK, otherResult = S_OK;
    } failures;
    auto attempt = [&](std::initializer_list<Attempt> attempts) {
        for (const Attempt& a : attempts) {
            const HRESULT hr = Connect(a.type, *a.password);
            if (SUCCEEDED(hr)) {
                password_ = *a.password;
                connectedType_ = a.type;
                return true;
            }
            const ConnectFailure kind = ClassifyConnectFailure(hr);
            const bool password = kind == ConnectFailure::Password;
            std::string& text = password ? failures.passwordText : failures.otherText;
            if (text.empty() || kind == ConnectFailure::Unreachable) {
                text = DriverErrorText(hr);
                (password ? failures.passwordResult : failures.otherResult) = hr;
            }
            if (kind == ConnectFailure::Busy) failures.busy = true;
            if (kind == ConnectFailure::Password) failures.password = true;
            if (kind == ConnectFailure::Unreachable) {
                failures.unreachable = true;
                if (options_.batch) return false;
            }
        }
        return false;
    };
    auto failed = [&]() {
        Reset(false);
        if (failures.busy && options_.batch) return end(LogOnResult::DriverBusy);
        connectError_ = failures.password ? failures.passwordText : failures.otherText;
        connectResult_ = failures.password ? failures.passwordResult : failures.otherResult;
        return end(failures.password ? LogOnResult::PasswordRefused : LogOnResult::Unreachable);
    };
    bool connected = attempt({{connectionType_, &account_.upgraderPassword}});
    if (!connected && options_.batch) {
        if (failures.busy || failures.unreachable) return failed();
        if (const HRESULT hr = askInformation(); ClassifyConnectFailure(hr) == ConnectFailure::Unreachable) {
            Reset(false);
            return end(LogOnResult::Unreachable);  // the connects would wait for it as long again
        }
        connectError_.clear();
        connectResult_ = S_OK;
    }
    if (!connected) connected = attempt({{VortaConnectionType_USB, &derived}, {VortaConnectionType_TCPIP, &derived}});
    if (!connected && options_.batch && (failures.busy || failures.unreachable)) return failed();
    if (connected && options_.batch && serialNumber_.empty()) {
        comrt::BStr information;
        if (SUCCEEDED(mainframe_->get_ConfigurationString(1, information.GetAddressOf())))
            serialNumber_ = ReadSerialNumber(information.Utf8());
    }
    if (!connected) {
        Reset(false);
        std::optional<std::string> typed = ui_.AskPassword();
        if (!typed) {
            Refuse("the mainframe did not accept the upgrader account, and no password was given");
            return failed();
        }
        const std::string password = std::move(*typed);
        connected = attempt({{connectionType_, &password},
                             {VortaConnectionType_USB, &password},
                             {VortaConnectionType_TCPIP, &password}});
        if (!connected) {
            Refuse("the mainframe did not accept the log-on with the password given");
            return failed();
        }
    }

    loggedOnText_ = text;
    LogOnResult result = LogOnResult::Connected;
    if (!SystemTypeCheck()) {
        Reset(false);
        result = LogOnResult::Failed;
    } else if (!BuildRows() || !MakePlan()) {
        result = LogOnResult::Failed;  // the connection stays until the next reset
    } else {
        RunVersionChecks();
        CheckImagesToLoad();
        RefreshStatusLine();
    }
    return end(result);
}

// Keeps the first reason only. If a downgrade is refused and a version rule then quits, Refusal()
// still names the downgrade.
void CUpgradeEngine::Refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
}

// ---- System type, rows, plan, version rules ----

bool CUpgradeEngine::SystemTypeCheck() {
    reportedType_.clear();
    moduleCount_ = 0;
    if (minimumMode_) {
        moduleCount_ = kMinimumModeModules;
    } else if (loader_) {
        comrt::BStr type;
        LONG count = 0;
        if (SUCCEEDED(loader_->GetMainframeInfo(type.GetAddressOf(), &count))) {
            reportedType_ = type.Utf8();
            moduleCount_ = std::max<LONG>(count, 0);
        }
    }
    // Comes after the query above because the module count is needed even when no type is
    // compared.
    if (package_.SystemType.empty()) return true;

    comrt::BStr configuration;
    if (mainframe_) (void)mainframe_->get_ConfigurationString(2, configuration.GetAddressOf());
    const std::string xml = configuration.Utf8();
    // The loader gave no type, so the configuration string is the second source. Minimum mode is
    // excluded because it has a fixed type for the comparison below.
    if (reportedType_.empty() && !minimumMode_) {
        if (ConfigurationNamesCastrel(xml)) reportedType_ = "Castrel";
        if (reportedType_.empty()) {
            ui_.ShowMessage("Mainframe did not report type information.\nNo system type check will be done.", kCaption,
                            MessageIcon::Information);
            return true;
        }
    }
    if (ConfigurationHasVersionConflicts(xml)) {
        const char* text = "Version conflicts have been detected which can only be solved by upgrading with an IM1.";
        ui_.ShowMessage(text, kCaption, MessageIcon::Information);
        Refuse(text);
        return false;
    }
    const std::string side = minimumMode_ ? "Obrion" : reportedType_;
    if (!SystemTypeMatches(package_.SystemType, side)) {
        const std::string text = "Cannot upgrade a " + side + " mainframe";
        ui_.ShowMessage(text, kCaption, MessageIcon::Error);
        Refuse(text);
        return false;
    }
    return true;
}

// Fills rows_ with one row per module image, in module order and then image order. A module whose
// image count cannot be read is skipped, and a failing image ends that module only, keeping the
// rows already read. Without a loader the table is empty, which is not an error.
bool CUpgradeEngine::BuildRows() {
    rows_.clear();
    if (!loader_) return true;
    for (int module = 0; module < moduleCount_; ++module) {
        LONG images = 0;
        if (FAILED(loader_->GetModuleImageCount(module, &images))) continue;
        for (LONG image = 0; image < images; ++image) {
            comrt::BStr slot, type, name;
            LONG major = 0, minor = 0, build = 0;
            if (FAILED(loader_->GetModuleInfo(module, image, slot.GetAddressOf(), type.GetAddressOf(),
                                              name.GetAddressOf(), &major, &minor, &build)))
                break;
            // Tested before adding, so exactly kMaxSlotRows rows are accepted and only one more is
            // refused.
            if (rows_.size() == static_cast<size_t>(kMaxSlotRows)) {
                // Cutting the table would hide images the mainframe has; refuse the whole plan.
                const std::string text = "The mainframe reports more than " + std::to_string(kMaxSlotRows) +
                                         " module images; flashwright can list no more.\nSystem cannot be upgraded";
                ui_.ShowMessage(text, kCaption, MessageIcon::Error);
                Refuse(text);
                rows_.clear();
                return false;
            }
            CSlotRow row;
            row.moduleIndex = module;
            row.imageIndex = static_cast<int>(image);
            row.slotName = slot.Utf8();
            row.moduleType = type.Utf8();
            row.imageName = name.Utf8();
            row.currentVersion.Set(major, minor, build);
            rows_.push_back(std::move(row));
        }
    }
    return true;
}

// Works in two passes. The first attaches images to rows and may refuse the mainframe, so that no
// row is marked when any row rules out the upgrade. The second compares versions and marks what to
// program. False leaves the connection open and the table not redrawn.
bool CUpgradeEngine::MakePlan() {
    std::string xml;
    if (mainframe_) {
        comrt::BStr configuration;
        if (SUCCEEDED(mainframe_->get_ConfigurationString(2, configuration.GetAddressOf()))) xml = configuration.Utf8();
    }
    const ProtocolVersion protocol = ReadProtocolVersion(xml);
    const CImageVersion p(protocol.major, protocol.minor, 0);

    for (CSlotRow& row : rows_) {
        // In engineering mode a module type unknown to the package is tolerated: its row simply
        // gets no image and is not marked.
        if (!options_.engineering && !package_.HasImageFamily(row.moduleType)) {
            const std::string text = "Couldn't find an image for module " + row.moduleType + " in slot " +
                                     row.slotName + " \r\nSystem cannot be upgraded";
            ui_.ShowMessage(text, kCaption, MessageIcon::Error);
            Refuse(text);
            return false;
        }
        row.image = package_.FindImage(row.moduleType + "." + row.imageName);
        if (row.image && DoNotUpgradeFromMatches(row.image->DoNotUpgradeFrom, p)) {
            ui_.ShowUpgradeNotPossible();
            Refuse("the mainframe's protocol version " + p.Text() + " is listed under DoNotUpgradeFrom");
            return false;
        }
    }

    // One decision covers the whole plan, taken at the first downgrade. Suppose row 0 goes from
    // 2.0.0 to 3.0.0, row 1 from 2.0.0 to 1.0.0 and row 2 from 2.0.0 to 3.0.0. Refusing at row 1
    // leaves row 0 marked but rows 1 and 2 unmarked. Accepting marks all three without asking
    // again.
    enum class Downgrade { Undecided, Accept, Refuse } decision = Downgrade::Undecided;
    for (CSlotRow& row : rows_) {
        row.program = false;
        row.status = SlotStatus::Idle;
        if (!row.image) continue;
        const bool downgrade = row.image->Version < row.currentVersion;
        if (downgrade && decision == Downgrade::Undecided) {
            const std::string what = row.slotName + " " + row.moduleType + "." + row.imageName + " from " +
                                     row.currentVersion.Text() + " to " + row.image->Version.Text();
            if (korax_) {
                ui_.ShowMessage("You cannot downgrade the firmware of the KORAX3300", kCaption, MessageIcon::Warning);
                decision = Downgrade::Refuse;
                Refuse("You cannot downgrade the firmware of the KORAX3300 (" + what + ")");
            } else if (options_.noDowngradeWarnings) {
                decision = Downgrade::Accept;
                ui_.SetUpgradeButtonText("Downgrade");
            } else {
                comrt::BStr type;
                LONG count = 0;
                if (loader_) (void)loader_->GetMainframeInfo(type.GetAddressOf(), &count);
                if (ui_.ConfirmDowngrade(type.Utf8(), package_.Version, package_.SorvaneVersion)) {
                    decision = Downgrade::Accept;
                    ui_.SetUpgradeButtonText("Downgrade");
                } else {
                    decision = Downgrade::Refuse;
                    Refuse("the downgrade of " + what + " was not confirmed");
                }
            }
            downgradeRefused_ = decision == Downgrade::Refuse;
        }
        if (decision == Downgrade::Refuse) continue;  // this row and every later one stay unmarked
        // A row already at the image's version stays idle. If every row is, the button remains
        // disabled as LogOnTo left it.
        if (row.image->Version != row.currentVersion) {
            row.program = true;
            row.status = SlotStatus::Waiting;
            ui_.EnableControl(DialogControl::UpgradeButton, true);
        }
    }
    ShowRows();
    ui_.FocusTable();
    RefreshStatusLine();
    return true;
}

void CUpgradeEngine::RunVersionChecks() {
    for (const CSlotRow& row : rows_) {
        if (row.imageName.empty()) break;
        const std::string key = row.moduleType + "." + row.imageName;
        for (int n = 1; n <= kVersionCheckSections; ++n) {
            const std::string text = package_.VersionCheckRule(n, key);
            if (text.empty()) break;
            const VersionRule rule = ParseVersionRule(text);
            if (!ConditionHolds(rule, row.currentVersion)) continue;
            for (const RuleAction& action : rule.actions) {
                if (EqualsNoCase(action.name, "Message")) {
                    ShowRuleMessage(LeadingNumber(action.argument));
                } else if (EqualsNoCase(action.name, "Quit") && !stoppedByRule_) {
                    stoppedByRule_ = true;
                    Refuse("the version rule of VersionCheck" + std::to_string(n) + " for " + key + " (" + text +
                           ") stops the upgrade");
                }
            }
        }
    }
    if (!stoppedByRule_) return;
    UnmarkAll();  // Quit: nothing of this mainframe is loaded
    ui_.ShowMessage("The version rules of this package do not allow this mainframe to be upgraded.", kCaption,
                    MessageIcon::Information);
}

void CUpgradeEngine::UnmarkAll() {
    for (CSlotRow& row : rows_) {
        row.program = false;
        row.status = SlotStatus::Idle;
    }
    ShowRows();
    ui_.EnableControl(DialogControl::UpgradeButton, false);
}

// An image that does not decode would fail its worker before a byte is sent, after the other
// slots were loaded: nothing of this mainframe is loaded then, and the user learns why.
void CUpgradeEngine::CheckImagesToLoad() {
    if (stoppedByRule_) return;
    for (const CSlotRow& row : rows_) {
        if (!row.program || !row.image || row.image->DecodedSizeKnown()) continue;
        const std::string& file = row.image->File;
        const std::string why =
            row.image->MeasureError().empty() ? "it cannot be decoded" : row.image->MeasureError();
        // The decoder's reason mostly begins with the file's name already.
        const std::string what = why.rfind(file, 0) == 0 ? why : file + "\r\n" + why;
        ui_.ShowMessage("Cannot read " + what + "\r\nNothing was loaded into the mainframe.", kCaption, MessageIcon::Error);
        Refuse("the image " + row.moduleType + "." + row.imageName + " (" + file + ") cannot be decoded: " + why);
        imageUnreadable_ = true;
        break;
    }
    if (imageUnreadable_) UnmarkAll();
}

void CUpgradeEngine::ShowRuleMessage(int n) {
    const RuleMessage message = ParseRuleMessage(package_.MessageText(n));
    if (!TakeRuleMessage(n, message.once, options_.batch ? &shownOnce_ : nullptr)) return;
    ui_.ShowMessage(message.text, kCaption, MessageIcon::Information);
}

// ---- The table and the status line ----

void CUpgradeEngine::ShowRows() {
    std::vector<TableItem> items;
    for (size_t i = 0; i < rows_.size(); ++i) {
        CSlotRow& row = rows_[i];
        row.listIndex = -1;
        if (options_.hideNonExist && !row.image) continue;
        row.listIndex = static_cast<int>(items.size());
        items.push_back({RowLineText(row), row.image ? static_cast<int>(i) : -1});
    }
    ui_.SetTableItems(std::move(items));
}

// The index must be valid, since it is not checked here. A hidden row has listIndex -1 and needs
// no redraw.
void CUpgradeEngine::UpdateRowItem(int row) {
    const CSlotRow& r = rows_[static_cast<size_t>(row)];
    if (r.listIndex >= 0) ui_.UpdateTableItem(r.listIndex, {RowLineText(r), r.image ? row : -1});
}

void CUpgradeEngine::RefreshStatusLine() {
    std::string text = StatusLineText(OverallStatus(rows_), statusTotal_ - statusElapsed_, package_.SystemType);
    // While the upgrade has nothing to say, a sealed or signed package says what its check found.
    const bool checked =
        packageCheck_.manifest != ManifestStatus::None || packageCheck_.signature != SignatureStatus::None;
    if (text.empty() && checked) text = "Package: " + packageCheck_.Summary();
    ui_.SetStatusText(text);
}

void CUpgradeEngine::SetUpgradeButtonEnabledByMarks() {
    const bool any = std::any_of(rows_.begin(), rows_.end(), [](const CSlotRow& r) { return r.program; });
    ui_.EnableControl(DialogControl::UpgradeButton, any);
}

// Flips any row that has an image, so a row with an equal version or a refused downgrade can be
// marked by hand. Item positions differ from row numbers when rows are hidden, hence the search by
// listIndex.
void CUpgradeEngine::ToggleRow(int listIndex) {
    if (!options_.engineering || UpgradeRunning()) return;
    for (size_t i = 0; i < rows_.size(); ++i) {
        CSlotRow& row = rows_[i];
        if (row.listIndex != listIndex) continue;
        if (row.image) {
            row.program = !row.program;
            row.status = row.program ? SlotStatus::Waiting : SlotStatus::Idle;
        }
        UpdateRowItem(static_cast<int>(i));
        SetUpgradeButtonEnabledByMarks();
        return;
    }
}

// ---- The upgrade ----

void CUpgradeEngine::StartUpgrade() {
    if (UpgradeRunning() || stoppedByRule_ || imageUnreadable_) return;
    ui_.SetProgress(0);
    for (DialogControl c : {DialogControl::ScanButton, DialogControl::MainframeBox, DialogControl::UpgradeButton,
                            DialogControl::FinishButton, DialogControl::PackageButton})
        ui_.EnableControl(c, false);
    statusTotal_ = statusElapsed_ = 0;
    upgradeFailed_ = false;
    RefreshStatusLine();
    ui_.SetWaitCursor(true);
    for (const CSlotRow& row : rows_) {
        if (row.imageName.empty()) break;
        if (!row.program || !row.image) continue;
        const bool exists = std::any_of(workers_.begin(), workers_.end(),
                                        [&](const auto& w) { return w->ModuleIndex() == row.moduleIndex; });
        if (exists) continue;
        std::unique_ptr<CSlotThread> worker;
        if (SUCCEEDED(CSlotThread::Create(row.moduleIndex, rows_, loader_.Get(), &ui_, package_, &worker)))
            workers_.push_back(std::move(worker));
        else
            for (size_t i = 0; i < rows_.size(); ++i)  // no thread for this module: its rows cannot be loaded
                if (rows_[i].program && rows_[i].moduleIndex == row.moduleIndex) {
                    rows_[i].failed = true;
                    rows_[i].status = SlotStatus::Failed;
                    UpdateRowItem(static_cast<int>(i));
                }
    }
    timerRunning_ = true;
    ui_.StartTimer(kUpgradeTimerId, kUpgradeTimerMs);
    ui_.SetWaitCursor(false);
    RecordHistory(kHistoryStarted);
}

void CUpgradeEngine::OnSlotStatus(int row, SlotStatus status) {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;  // stale, from an earlier table
    CSlotRow& r = rows_[static_cast<size_t>(row)];
    auto isEnd = [](SlotStatus s) { return s == SlotStatus::Finished || s == SlotStatus::Failed; };
    const bool allDone = std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->IsDone(); });
    // A status posted before the row's end may come after it: once the workers are done, the
    // tick has taken each row's end from their results, and that end stays.
    if (!isEnd(status) && isEnd(r.status) && allDone) return;
    r.status = status;
    UpdateRowItem(row);
    RefreshStatusLine();
    // A worker is done before it posts its last row's end: when every worker is, the upgrade's
    // end is handled now rather than up to a tick later.
    if (isEnd(status) && timerRunning_ && allDone) Tick();
}

void CUpgradeEngine::OnTimer(int timerId) {
    if (timerId != kUpgradeTimerId || !timerRunning_) return;
    Tick();
}

void CUpgradeEngine::Tick() {
    const uint64_t now = os::GetTickCount64();
    std::vector<WorkerSample> samples;
    for (const auto& w : workers_) {
        WorkerSample s;
        s.seconds = w->ProgressSample(now);
        s.done = w->IsDone();
        s.totalDuration = w->TotalDuration();
        samples.push_back(s);
    }
    const TickProgress progress = CombineSamples(samples);
    statusTotal_ = progress.total;
    statusElapsed_ = progress.elapsed;
    ui_.SetProgress(progress.bar);
    RefreshStatusLine();
    if (!progress.allDone) return;

    ui_.StopTimer(kUpgradeTimerId);
    timerRunning_ = false;
    for (const auto& w : workers_) {
        const std::vector<bool> failures = w->Failures();
        const std::vector<std::string> reasons = w->FailureReasons();
        for (size_t i = 0; i < failures.size() && i < w->RowIndices().size(); ++i) {
            // The row's last status may still be on its way (the tick came between the done
            // flag and that post): the results say it too.
            const int index = w->RowIndices()[i];
            CSlotRow& row = rows_[static_cast<size_t>(index)];
            const SlotStatus end = failures[i] ? SlotStatus::Failed : SlotStatus::Finished;
            if (row.status != end) {
                row.status = end;
                UpdateRowItem(index);
            }
            if (!failures[i]) continue;
            row.failed = true;
            row.failureReason = i < reasons.size() ? reasons[i] : std::string();
        }
    }
    RefreshStatusLine();
    const bool failure =
        std::any_of(rows_.begin(), rows_.end(), [](const CSlotRow& r) { return r.program && r.failed; });
    upgradeFailed_ = failure;
    StopWorkers();
    RecordHistory(kHistoryEnded);
    if (failure && EqualsNoCase(package_.SystemType, "Korax3300")) {
        // The box's own text, then what the driver said about the first failed load.
        std::string text = kFailureBoxText;
        for (const CSlotRow& r : rows_)
            if (r.program && r.failed && !r.failureReason.empty()) {
                text += std::string(kFailureCauseLead) + r.failureReason;
                break;
            }
        ui_.ShowMessage(text, kFailureBoxCaption, MessageIcon::Error);
        ui_.EndDialog(kDialogFailure);
    }
    for (DialogControl c : {DialogControl::MainframeBox, DialogControl::ScanButton, DialogControl::FinishButton,
                            DialogControl::PackageButton})
        ui_.EnableControl(c, true);
    rebootNeeded_ = true;
}

// Workers are stopped one after another, each with its own timeout, so the waits can add up.
void CUpgradeEngine::StopWorkers() {
    for (auto& w : workers_) w->Stop(CSlotThread::kStopTimeoutMs);
    workers_.clear();
}

void CUpgradeEngine::Finish() {
    ui_.ClearTable();
    Reset(!korax_);
    ui_.EndDialog(kDialogCancel);
}

void CUpgradeEngine::RecordHistory(const char* event) {
    if (!options_.history) return;
    if (event == std::string_view(kHistoryStarted)) historyAttempt_ = NewHistoryAttempt();
    MainframeOutcome m;
    m.entry = loggedOnText_;
    m.address = address_;
    m.serial = serialNumber_;
    m.images = DescribePlan();
    const bool ended = event != std::string_view(kHistoryStarted);
    m.result = !ended ? outcome::kUploading : upgradeFailed_ ? outcome::kUploadFailed : outcome::kRebootPending;
    m.reason = !ended        ? "the upload has started"
               : upgradeFailed_ ? "an image's load failed"
                                : "reboot pending: the dialog reboots it at Finish; its versions are not checked";
    for (ImageOutcome& i : m.images) {
        if (i.result != outcome::kToLoad) continue;
        const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const CSlotRow& r) {
            return r.slotName == i.slot && r.moduleType == i.moduleType && r.imageName == i.image;
        });
        i.result = !ended ? outcome::kUploading
                   : row != rows_.end() && row->failed ? outcome::kImageFailed
                                                       : outcome::kLoaded;
    }
    std::string error;
    (void)AppendHistory(HistoryEntry{event, "dialog", historyAttempt_, packagePath_, package_.Version,
                                     package_.SystemType, std::move(m), {}, packageCheck_.SignatureName(),
                                     packageCheck_.keyId},
                        &error);  // the upgrade does not depend on its record
}

HRESULT CUpgradeEngine::ReadBackVersions(std::vector<CSlotRow>* rows) {
    rows->clear();
    Reset(false);
    HRESULT hr = Connect(connectedType_, password_);
    if (FAILED(hr)) {
        connectError_ = DriverErrorText(hr);
        connectResult_ = hr;
        Reset(false);
        return hr;
    }
    moduleCount_ = minimumMode_ ? kMinimumModeModules : 0;
    if (loader_) {
        comrt::BStr type;
        LONG count = 0;
        if (SUCCEEDED(loader_->GetMainframeInfo(type.GetAddressOf(), &count))) moduleCount_ = std::max<LONG>(count, 0);
    }
    const bool built = BuildRows();
    *rows = std::move(rows_);
    Reset(false);
    return built ? S_OK : E_FAIL;
}

}  // namespace flashwright
