// The shared pieces of the driver's client tests (see driver_client.h).
#include "driver_client.h"

#include <comrt/errorinfo.h>
#include <comrt/safearray.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace korax3300_test {
namespace {

namespace fs = std::filesystem;

std::string g_root;
// True only in the process that made the folder. That process registers the drivers and removes
// the folder at the end; a child does neither.
bool g_ownsRoot = false;

// Returns void because the ASSERT macros leave a function with a plain return.
void Register(const char* path) {
    // RTLD_NOW resolves every symbol at once, so a missing one fails here with a message from
    // dlerror and not later in the middle of a test.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK) << path;
    // The runtime loads the same file again by path and finds it loaded; this handle stays.
}

}  // namespace

// The order matters: the folder comes first, then the variables that point into it, then the
// runtime, and the drivers last, so that they load and register with the private settings in
// place.
void DriverEnvironment::SetUp() {
    if (std::getenv(kChildVariable)) {
        // A child of a test: the parent's bus, registry and lock folder, inherited.
        g_root = std::getenv(kChildVariable);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "korax3300-driver-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so g_root may only be taken from
        // it afterwards. Bus() depends on g_root in turn.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        g_root = tmpl;
        g_ownsRoot = true;
        fs::create_directories(Bus());
        // Sets exactly the owner's permissions, whatever the umask left.
        fs::permissions(Bus(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(g_root + "/lock");
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", Bus().c_str(), 1);
        setenv("KORAX_LOCK_DIR", (g_root + "/lock").c_str(), 1);
        setenv("COMRT_REGISTRY", (g_root + "/registry").c_str(), 1);
        setenv("XDG_STATE_HOME", (g_root + "/state").c_str(), 1);
        // Values from the shell that started the tests must not reach the driver.
        for (const char* v : {"KORAX3300_UPGRADER_PASSWORD", "KORAX3300_COMMON_PASSWORD", "KORAX3300_SERVICE_USER",
                              "KORAX3300_SERVICE_PASSWORD"})
            unsetenv(v);
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A child finds both drivers in the registry it inherited.
    if (g_ownsRoot) {
        Register(SORVANE_DRIVER_PATH);
        Register(KORAX3300_DRIVER_PATH);
    }
}

void DriverEnvironment::TearDown() {
    CoUninitialize();
    // A child must leave the folder alone because its parent still uses it. Setting
    // KEEP_TEST_FILES keeps it for inspection.
    if (g_ownsRoot && !std::getenv("KEEP_TEST_FILES")) {
        // With an error code remove_all reports a failure there instead of throwing, so a file
        // that cannot be deleted does not break the shutdown.
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
}

const std::string& DriverEnvironment::Root() { return g_root; }
std::string DriverEnvironment::Bus() { return g_root + "/bus"; }

// The first call gives IES1000001, the next IES1000002. The counter belongs to the process, so a
// child process starts again at the first number.
std::string NextSerial() {
    static std::atomic<int> next{1};
    char text[16];
    std::snprintf(text, sizeof text, "IES%07d", 1000000 + next.fetch_add(1));
    return text;
}

// The change runs last, so it can override the serial number and the reboot delay as well as the
// simulator's defaults.
korax3300sim::MainframeConfig Mainframe(std::function<void(korax3300sim::MainframeConfig&)> change) {
    korax3300sim::MainframeConfig c;
    c.serial = NextSerial();
    c.rebootDelayMs = 300;
    if (change) change(c);
    return c;
}

// ---- Events ---------------------------------------------------------------------------------

std::string Event::Text(size_t i) const {
    if (i >= args.size() || args[i].vt != VT_BSTR) return "?";
    return comrt::Utf16ToUtf8(comrt::View(args[i].bstrVal));
}

// Converts a copy, so the recorded event keeps its type. A failed conversion gives 0x7FFFFFFF, the
// largest LONG, which stands out in a comparison.
LONG Event::Long(size_t i) const {
    comrt::Variant v = i < args.size() ? args[i] : comrt::Variant();
    return SUCCEEDED(v.ChangeType(VT_I4)) ? v.lVal : LONG(0x7FFFFFFF);
}

double Event::Double(size_t i) const {
    comrt::Variant v = i < args.size() ? args[i] : comrt::Variant();
    return SUCCEEDED(v.ChangeType(VT_R8)) ? v.dblVal : -1e300;
}

// Reads the first dimension only. VT_R8 elements are taken as doubles and everything else as LONG.
// An argument that is missing or is not an array gives an empty list.
std::vector<double> Event::Numbers(size_t i) const {
    std::vector<double> out;
    if (i >= args.size() || !(args[i].vt & VT_ARRAY) || !args[i].parray) return out;
    SAFEARRAY* a = args[i].parray;
    VARTYPE vt = VARTYPE(args[i].vt & ~VT_ARRAY);
    void* data = nullptr;
    // Locks the array while its data is read, so each path after a success has to reach
    // SafeArrayUnaccessData.
    if (FAILED(SafeArrayAccessData(a, &data))) return out;
    for (ULONG k = 0; k < a->rgsabound[0].cElements; ++k)
        out.push_back(vt == VT_R8 ? static_cast<double*>(data)[k] : double(static_cast<LONG*>(data)[k]));
    SafeArrayUnaccessData(a);
    return out;
}

HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    Event e{id, {}};
    // Arguments arrive last to first, so walking down from cArgs restores declaration order: with
    // three, the indexes are 2, 1, 0. The test before the decrement keeps the unsigned index from
    // wrapping when there are none.
    if (params)
        for (UINT i = params->cArgs; i-- > 0;) e.args.emplace_back(params->rgvarg[i]);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
    return S_OK;
}

// Returns a copy, so callers can go through it while further events are recorded.
std::vector<Event> EventSink::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

size_t EventSink::Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::optional<Event> EventSink::WaitFor(const std::function<bool(const Event&)>& match, size_t from,
                                        std::chrono::milliseconds limit) {
    // match runs with this mutex held, so it must not call back into the sink.
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    // The condition is tested before the first wait, so an event already recorded at or after from
    // is found at once. Each wake-up scans again from there, and a timeout leaves found empty.
    cv_.wait_for(lock, limit, [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

Subscription::Subscription(IUnknown* source, REFIID events) {
    comrt::MakeObject(sink_);
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.GetAddressOf())),
              S_OK);
    // Without a container point_ stays empty and cookie_ stays 0, so the destructor has nothing to
    // undo.
    if (!container) return;
    EXPECT_EQ(container->FindConnectionPoint(events, point_.GetAddressOf()), S_OK);
    if (point_) {
        EXPECT_EQ(point_->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie_), S_OK);
    }
}

Subscription::~Subscription() {
    if (point_ && cookie_) point_->Unadvise(cookie_);
}

// ---- Simulated mainframes -------------------------------------------------------------------

Mainframes::Mainframes(std::vector<korax3300sim::MainframeConfig> configs) : configs_(configs) {
    korax3300sim::SimulatorOptions o;
    o.folder = DriverEnvironment::Bus();
    // configs_ already has its own copy from the initializer list, so the parameter can be moved.
    // DisplayName reads that copy later.
    o.mainframes = std::move(configs);
    o.log = [](std::string_view) {};
    std::string error;
    sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
    // A constructor cannot use ASSERT, so a failed start is recorded as a test failure and sim_
    // stays null.
    if (!sim_) ADD_FAILURE() << error;
}

Mainframes::~Mainframes() {
    if (sim_) sim_->Stop();
}

korax3300sim::MainframeStatus Mainframes::Status(size_t index) {
    korax3300sim::MainframeStatus s;
    // The simulator reports success as an empty string, and an error as its text.
    EXPECT_EQ(sim_->Status(index, &s), "");
    return s;
}

// Built from the configuration without asking the driver: the first ten characters of the model,
// an underscore and the serial number.
std::string Mainframes::DisplayName(size_t index) {
    return configs_[index].model.substr(0, 10) + "_" + configs_[index].serial;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return cond();
}

bool WaitAttached(IDrvConfigurationMonitor* monitor, const std::string& serial) {
    Subscription events(monitor, DIID__IDrvConfigurationMonitorEvents);
    // Accepts an arrival whose display name ends in the serial number. For KORAX3300_IES1000001
    // the comparison starts at 20 - 10 = 10. The length test comes first because the subtraction
    // is unsigned and would wrap for a shorter name.
    auto named = [&serial](const Event& e) {
        return e.id == 1 && e.Text(1).size() >= serial.size() &&
               e.Text(1).compare(e.Text(1).size() - serial.size(), serial.size(), serial) == 0;
    };
    // One poll may come before the driver has noticed the mainframe, so polling is repeated, with
    // up to 200 ms for each answer. The index is taken before each poll so that only new
    // announcements count.
    return Eventually([&] {
        size_t from = events.Sink().Count();
        monitor->PollForMainframes();
        return events.Sink().WaitFor(named, from, 200ms).has_value();
    });
}

std::string ErrorDescription() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the calling thread's error object and clears it, so this has to run
    // on the thread of the failing call, and a second call returns "".
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK || !info) return "";
    comrt::BStr text;
    info->GetDescription(text.GetAddressOf());
    return text.Utf8();
}

}  // namespace korax3300_test

namespace {
// gtest owns the environment once added.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new korax3300_test::DriverEnvironment);
}  // namespace
