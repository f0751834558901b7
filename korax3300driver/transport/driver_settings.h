// The driver's settings: the one place where they are read. Each comes from the environment
// when an override is set there, else from the driver's key in the component runtime's registry
// ("Software\Tarkon\Korax3300Driver"), else from its default.
//
// | Setting     | Registry value | Environment     | Default                                      |
// |-------------|----------------|-----------------|----------------------------------------------|
// | USB backend | UsbBackend     | KORAX3300_USB   | "libusb"                                     |
// | simbus bus  | SimbusFolder   | KORAX3300_SIMBUS| $XDG_RUNTIME_DIR/korax3300-simbus            |
// | log folder  | LogFolder      | -               | common app data + Tarkon/Sorvane/Diagnostics |
// | debug mask  | DebugMask      | -               | 0                                            |
// | upgrader password | UpgraderPassword | KORAX3300_UPGRADER_PASSWORD | "quilt7182"            |
// | initial common-settings password | CommonPassword | KORAX3300_COMMON_PASSWORD | "Pelmo2741" |
// | service account | ServiceUser, ServicePassword | KORAX3300_SERVICE_USER, _PASSWORD | none    |
//
// The passwords are secrets: they are compared, never written to the log or a trace. The
// service account rule of the log-on is off unless both its user and its password are set.
#pragma once

#include <cstdint>
#include <string>

namespace korax3300 {

inline constexpr const char* kDriverSettingsKey = "Software\\Tarkon\\Korax3300Driver";

std::string UsbBackendSetting();
std::string SimbusFolderSetting();
// Empty when no folder can be found (no home folder); the log then stays closed.
std::string LogFolderSetting();
uint32_t DebugMaskSetting();

// The password of the user "Upgrader" in the local log-on rule.
std::string UpgraderPasswordSetting();
// The common-settings password a mainframe object starts with.
std::string CommonPasswordSetting();
// The service account (the only holder that may change the information settings); both empty
// when it is not configured, and both are empty unless both are set.
struct ServiceAccount {
    std::string user;
    std::string password;
    bool Configured() const { return !user.empty() && !password.empty(); }
};
ServiceAccount ServiceAccountSetting();

}  // namespace korax3300
