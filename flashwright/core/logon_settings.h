// The account flashwright logs on to a mainframe with: settings of the program, kept under its
// registry key in the component runtime's registry, with the shipped values as defaults.
//
// | Setting                  | Registry value   | Default     |
// |--------------------------|------------------|-------------|
// | user name                | UserName         | "Upgrader"  |
// | workstation name         | WorkstationName  | "Upgrader"  |
// | fixed upgrader password  | UpgraderPassword | "BrindleyZ" |
//
// The driver keeps the password it accepts for the user "Upgrader" as a setting of its own; a
// deployment makes the two agree. The password is never logged or shown.
#pragma once

#include <string>

namespace flashwright {

inline constexpr const char* kProgramSettingsKey = "Software\\Tarkon\\Flashwright";

struct LogOnSettings {
    std::string userName = "Upgrader";
    std::string workstationName = "Upgrader";
    std::string upgraderPassword = "BrindleyZ";

    // The settings as the registry has them now; a value that is not set keeps its default.
    static LogOnSettings Read();
};

}  // namespace flashwright
