// Where the driver's settings come from (environment, registry, defaults) and what loading and
// unloading the driver sets up with them.
#include "transport/driver_load.h"
#include "transport/driver_log.h"
#include "transport/driver_settings.h"
#include "transport/usb_device_list.h"

#include <comrt/registry.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;

// Each case runs in a fresh temporary tree. The registry, lock, state and run paths all point into
// it, so nothing from the user's own setup is read or changed. These paths are environment
// variables and so belong to the whole process: cases must run one after another.
class DriverSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/driver-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "lock");
        // Values inherited from the shell would win over the registry and the defaults.
        for (const char* v : {"KORAX3300_USB", "KORAX3300_SIMBUS", "KORAX3300_UPGRADER_PASSWORD",
                              "KORAX3300_COMMON_PASSWORD", "KORAX3300_SERVICE_USER", "KORAX3300_SERVICE_PASSWORD"})
            unsetenv(v);
        setenv("COMRT_REGISTRY", (root_ / "registry").c_str(), 1);
        setenv("KORAX_LOCK_DIR", (root_ / "lock").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    }
    void TearDown() override {
        // Unload comes first, while the log and the tree still exist. It also runs after cases
        // that never loaded the driver or have already unloaded it, so it must tolerate both.
        OnDriverUnload();
        LogReset("", "");
        // The mask outlives a case: the loading case leaves it at 12.
        SetDebugMask(0);
        fs::remove_all(root_);
    }
    std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
};

TEST_F(DriverSettingsTest, DefaultsWithoutRegistryOrEnvironment) {
    EXPECT_EQ(UsbBackendSetting(), "libusb");
    // With no folder configured, the bus folder falls under XDG_RUNTIME_DIR and the log folder
    // under XDG_STATE_HOME, both set in SetUp.
    EXPECT_EQ(SimbusFolderSetting(), (root_ / "run" / "korax3300-simbus").string());
    EXPECT_EQ(LogFolderSetting(), (root_ / "state" / "Tarkon" / "Sorvane" / "Diagnostics").string());
    EXPECT_EQ(DebugMaskSetting(), 0u);
    EXPECT_EQ(UpgraderPasswordSetting(), "quilt7182");
    EXPECT_EQ(CommonPasswordSetting(), "Pelmo2741");
    EXPECT_FALSE(ServiceAccountSetting().Configured());
}

TEST_F(DriverSettingsTest, SecretsComeFromRegistryOrEnvironmentAndTheServiceAccountNeedsBothParts) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> registry;
        std::vector<std::pair<const char*, const char*>> environment;
        // Expected results. Two empty service strings stand for no account.
        std::string upgrader, common, serviceUser, servicePassword;
    } cases[] = {
        {"registry values", {{"UpgraderPassword", "u1"}, {"CommonPassword", "c1"}, {"ServiceUser", "svc"},
                             {"ServicePassword", "s1"}}, {}, "u1", "c1", "svc", "s1"},
        {"environment wins", {{"UpgraderPassword", "u1"}}, {{"KORAX3300_UPGRADER_PASSWORD", "u2"}}, "u2",
         "Pelmo2741", "", ""},
        {"a user without a password is no service account", {{"ServiceUser", "svc"}}, {}, "quilt7182",
         "Pelmo2741", "", ""},
        {"a password without a user is no service account", {}, {{"KORAX3300_SERVICE_PASSWORD", "s"}},
         "quilt7182", "Pelmo2741", "", ""},
    };
    for (const Case& c : cases) {
        comrt::registry::Edit edit;
        // Deleting the key in the same edit, ahead of the new values, starts each case from
        // nothing. Otherwise the second case would still find "c1" from the first instead of the
        // default.
        edit.DeleteKey(kDriverSettingsKey);
        for (auto [name, value] : c.registry) edit.SetValue(kDriverSettingsKey, name, value);
        ASSERT_EQ(edit.Commit(), S_OK) << c.what;
        for (auto [name, value] : c.environment) setenv(name, value, 1);
        EXPECT_EQ(UpgraderPasswordSetting(), c.upgrader) << c.what;
        EXPECT_EQ(CommonPasswordSetting(), c.common) << c.what;
        // Half a pair gives an account with both parts empty: the third case stores the user "svc"
        // but expects "".
        ServiceAccount a = ServiceAccountSetting();
        EXPECT_EQ(a.user, c.serviceUser) << c.what;
        EXPECT_EQ(a.password, c.servicePassword) << c.what;
        // Left set, "u2" would win in the later cases too.
        for (auto [name, value] : c.environment) unsetenv(name);
    }
}

TEST_F(DriverSettingsTest, LoadingTakesTheRegistrySettings) {
    std::string bus = (root_ / "bus").string(), logs = (root_ / "logs").string();
    ASSERT_EQ(comrt::registry::Edit()
                  .SetValue(kDriverSettingsKey, "UsbBackend", "simbus")
                  .SetValue(kDriverSettingsKey, "SimbusFolder", bus)
                  .SetValue(kDriverSettingsKey, "LogFolder", logs)
                  .SetValue(kDriverSettingsKey, "DebugMask", "12")
                  .Commit(),
              S_OK)
        << comrt::registry::LastErrorText();
    // Any address inside the test program will do here; it tells the driver which module it lives
    // in.
    OnDriverLoad(reinterpret_cast<const void*>(&OnDriverLoad));
    // The registry holds the mask as text, and "12" is read as decimal.
    EXPECT_EQ(GetDebugMask(), 12u);
    CUSBDeviceList* list = CUSBDeviceList::Get();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->EnsureKitInitialised());
    EXPECT_EQ(list->Kit()->Name(), "simbus");
    EXPECT_TRUE(fs::is_directory(bus));  // the kit made its bus folder
    LogEntry("settled");
    // Named after the library (here the test program) that holds the code.
    std::string log = Read(fs::path(logs) / "korax3300_transport_tests0.log");
    EXPECT_NE(log.find("settled\r\n"), std::string::npos);

    // The environment overrides the registry.
    setenv("KORAX3300_USB", "winusb", 1);
    // The registry still says simbus, so this answer can only come from the environment.
    EXPECT_EQ(UsbBackendSetting(), "winusb");
    // The getter sees the new value at once, but the device list has already built its simbus kit.
    // Only a new load makes it choose again.
    OnDriverUnload();
    OnDriverLoad(reinterpret_cast<const void*>(&OnDriverLoad));
    // The list exists even when its backend cannot be set up. The failure shows in this result and
    // in the log.
    EXPECT_FALSE(CUSBDeviceList::Get()->EnsureKitInitialised());
    OnDriverUnload();
    EXPECT_NE(Read(fs::path(logs) / "korax3300_transport_tests0.log")
                  .find("Error: Could not set driver name to winusb, exiting\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace korax3300
