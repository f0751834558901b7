// The log-on settings (see logon_settings.h).
#include "logon_settings.h"

#include <comrt/registry.h>

namespace flashwright {

// Overlays the registry's values on the struct's defaults; a lookup without a value leaves the
// default, and each call looks them up again.
LogOnSettings LogOnSettings::Read() {
    LogOnSettings s;
    auto read = [](const char* name, std::string* value) {
        if (auto v = comrt::registry::GetValue(kProgramSettingsKey, name)) *value = std::move(*v);
    };
    read("UserName", &s.userName);
    read("WorkstationName", &s.workstationName);
    read("UpgraderPassword", &s.upgraderPassword);
    return s;
}

}  // namespace flashwright
