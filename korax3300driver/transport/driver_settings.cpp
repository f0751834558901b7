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
    return v ? v : "";
}

std::string Registry(const char* name) { return comrt::registry::GetValue(kDriverSettingsKey, name).value_or(""); }

}  // namespace

std::string UsbBackendSetting() {
    if (std::string v = Environment("KORAX3300_USB"); !v.empty()) return v;
    if (std::string v = Registry("UsbBackend"); !v.empty()) return v;
    return "libusb";
}

std::string SimbusFolderSetting() {
    if (std::string v = Environment("KORAX3300_SIMBUS"); !v.empty()) return v;
    if (std::string v = Registry("SimbusFolder"); !v.empty()) return v;
    return usb::DefaultSimbusFolder();
}

std::string LogFolderSetting() {
    if (std::string v = Registry("LogFolder"); !v.empty()) return v;
    std::string common;
    if (FAILED(os::GetCommonAppDataFolder(&common))) return "";
    return common + "/Tarkon/Sorvane/Diagnostics";
}

uint32_t DebugMaskSetting() { return comrt::registry::GetDword(kDriverSettingsKey, "DebugMask").value_or(0); }

}  // namespace korax3300
