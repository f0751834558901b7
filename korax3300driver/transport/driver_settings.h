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

}  // namespace korax3300
