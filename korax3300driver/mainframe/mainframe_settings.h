// The settings a CMainframe keeps for its mainframe, their initial values, the messages of the
// two groups that reach the mainframe (information and trigger), and the capability answers of
// every group.
//
// Most groups live in the driver only: a Set stores the values and fires the group's
// "SettingsChanged" event, a Get returns what is stored (conflicts 0). The information settings
// and the trigger settings go to the mainframe. Texts are kept to 63 characters (64 bytes with
// the terminator, as the device's records hold them).
#pragma once

#include <SorvaneDriver.h>

#include <cstdint>
#include <string>

namespace korax3300 {

namespace settings_codes {
inline constexpr uint32_t kReadInfo = 0x1089;
inline constexpr uint32_t kWriteInfo = 0x2037;
inline constexpr uint32_t kReadTrigger = 0x1099;
inline constexpr uint32_t kWriteTrigger = 0x203A;
inline constexpr uint32_t kStatus = 0x1090;
}  // namespace settings_codes

// The settings groups of IDrvCtrlMainFrame (for the capabilities and the command-line client).
enum class SettingsGroup { Common, Network, ExtClock, MasterTmb, Info, Disk, TriggerIO, BatteryPower };

// The longest text a stored setting keeps.
inline constexpr size_t kMaxSettingText = 63;

struct MainframeSettings {
    // Common. Year and day are the UTC clock's at creation (year - 1900, day of the year from
    // 0), the time its seconds field.
    std::u16string name = u"KORAX3300";
    LONG year = 0;
    LONG day = 0;
    double time = 0;
    double timeOffset = 0;
    std::u16string password;  // a secret: the driver setting CommonPassword at creation
    // Network.
    std::u16string networkName = u"not applicable";
    VARIANT_BOOL useDhcp = VARIANT_FALSE;
    std::u16string ipAddress = u"not applicable";
    std::u16string ipMask = u"not applicable";
    std::u16string defaultGateway = u"not applicable";
    std::u16string macAddress = u"not applicable";
    // External clock.
    std::u16string unitsName = u"EXTERNAL";
    double unitsScaling = 1.0;
    double clockScaling = 1.0;
    double clockOffset = 0.0;
    // Master timebase.
    LONG tmbMode = 0;
    LONG tmbSyncSource = 0;
    LONG tmbSyncStatus = 2;
    LONG tmbMasterSlave = 0;
    // Disk.
    LONG diskLocation = 1;
    LONG diskUsage = 0;
    std::u16string recordingBaseName = u"Recording";
    LONG recordingIndex = 1;
    // Trigger input and output.
    LONG extTrigIn = 1;
    LONG extTrigOut = 0;
    LONG alarmMode = 0;
    LONG qualIn = 0;
    // Battery.
    VARIANT_BOOL autoPower = VARIANT_FALSE;
    VARIANT_BOOL autoCharge = VARIANT_FALSE;
    // Front panel (used in the information XML).
    LONG mainframeType = 0;
    LONG mainframeModel = 0;
    LONG frontpanelType = 0;
    LONG isolationType = 0;
    // Remote storage location.
    std::u16string remoteStorage;
    // Information (the stored copy; the mainframe's own answer wins while connected).
    std::u16string physicalName;
    std::u16string serialNumber = u"IES0000000";
    std::u16string type = u"KORAX3300";
    std::u16string softwareVersion = u"0.00.0000";

    // The initial values, with the clock read now and the password setting.
    static MainframeSettings Initial(std::u16string physicalName);
    // SetDefaultSettings: disk, trigger, remote storage, master timebase, external clock
    // (except its UnitsName) and front panel return to their initial values.
    void RestoreDefaults();
};

// A text kept as a stored setting: cut to kMaxSettingText units.
std::u16string StoredText(std::u16string_view text);

}  // namespace korax3300
