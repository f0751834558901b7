// The transport's part of loading and unloading the driver (see driver_load.h).
#include "transport/driver_load.h"

#include "transport/driver_log.h"
#include "transport/driver_settings.h"
#include "transport/usb_device_list.h"

#include <comrt/message.h>

namespace korax3300 {

void OnDriverLoad(const void* moduleAddress) {
    std::string module;
    if (FAILED(comrt::GetModulePath(moduleAddress, &module))) module = "Korax3300Driver";
    LogReset(module, LogFolderSetting());
    SetDebugMask(DebugMaskSetting());
    CUSBDeviceList::Load();
}

void OnDriverUnload() {
    CUSBDeviceList::Unload();
    LogClose();
}

}  // namespace korax3300
