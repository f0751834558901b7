// The driver's settings (see driver_settings.h).
#include "transport/driver_settings.h"

#include <comrt/registry.h>
#include <os/folders.h>
#include <usb/kit.h>

#include <cstdlib>

namespace korax3300 {
namespace {

std::string Environment(const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null;
    // unset and empty both come out as "".
    return v ? v : "";
}

std::string Registry(const char* name) { return comrt::registry::GetValue(kDriverSettingsKey, name).value_or(""); }

// The environment override, else the registry value, else the default; an empty value counts
// as not set.
std::string Setting(const char* environment, const char* registryName, const char* fallback) {
    // The first non-empty source wins: with KORAX3300_USB set to "" and UsbBackend to "simbus",
    // the result is "simbus".
    if (std::string v = Environment(environment); !v.empty()) return v;
    if (std::string v = Registry(registryName); !v.empty()) return v;
    return fallback;
}

}  // namespace

std::string UsbBackendSetting() { return Setting("KORAX3300_USB", "UsbBackend", "libusb"); }

std::string SimbusFolderSetting() {
    // The empty fallback shows that neither source is set, so the default folder is worked out
    // only then.
    if (std::string v = Setting("KORAX3300_SIMBUS", "SimbusFolder", ""); !v.empty()) return v;
    return usb::DefaultSimbusFolder();
}

std::string LogFolderSetting() {
    // A folder from the registry is used as it stands; the subfolders are appended only to the
    // common folder below.
    if (std::string v = Registry("LogFolder"); !v.empty()) return v;
    std::string common;
    // With an empty folder the log's Open returns false and entries are dropped.
    if (FAILED(os::GetCommonAppDataFolder(&common))) return "";
    return common + "/Tarkon/Sorvane/Diagnostics";
}

uint32_t DebugMaskSetting() { return comrt::registry::GetDword(kDriverSettingsKey, "DebugMask").value_or(0); }

std::string UpgraderPasswordSetting() {
    return Setting("KORAX3300_UPGRADER_PASSWORD", "UpgraderPassword", "quilt7182");
}

std::string CommonPasswordSetting() { return Setting("KORAX3300_COMMON_PASSWORD", "CommonPassword", "Pelmo2741"); }

ServiceAccount ServiceAccountSetting() {
    // User and password are looked up separately, so one may come from the environment and the
    // other from the registry.
    ServiceAccount a{Setting("KORAX3300_SERVICE_USER", "ServiceUser", ""),
                     Setting("KORAX3300_SERVICE_PASSWORD", "ServicePassword", "")};
    if (!a.Configured()) a = {};
    return a;
}

}  // namespace korax3300
