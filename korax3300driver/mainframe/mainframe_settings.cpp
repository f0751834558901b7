// The mainframe's settings groups: what is stored, the information and trigger requests, the
// status request, RequestAllSettings and SetDefaultSettings (see mainframe_settings.h).
#include "mainframe/mainframe.h"
#include "mainframe/mainframe_settings.h"

#include "mainframe/secret.h"
#include "transport/driver_log.h"
#include "transport/driver_settings.h"
#include "transport/settings_reply.h"

#include <comrt/bstr.h>
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

namespace korax3300 {
namespace {

// Keeps the driver's copy of the settings in settings_, guarded by settingsLock_, and exchanges
// the information, trigger and status data with the mainframe through Request. A setter changes
// the masked items under the lock and copies the whole structure; those that raise an event do so
// from values held outside the lock. The information and trigger setters also send a message and
// then read back, so that their event shows what the getter now answers. RequestAllSettings runs
// the getters and raises their events; SetDefaultSettings resets part of the copy and passes it
// through the setters.
constexpr LONG kAllItems = 0xFFFF;
// The second temperature the driver shows is that of this sensor (the fifth).
constexpr size_t kSecondSensor = 4;
// Constants of the driver, not read from the status reply; FireStatus reports them for both
// temperatures it shows.
constexpr double kTargetTemp = 65, kWarningTemp = 75, kShutDownTemp = 85;
// FireStatus repeats these limits for each fan, whatever the fan reports.
constexpr LONG kMaxFanSpeed = 4200, kMinFanSpeed = 2100;
// Fan speed in rpm from the raw value r: 60 * (8415 / r).
constexpr LONG kFanSpeedDividend = 8415;

// Writes one text output. A null pointer is skipped, so callers may leave out what they do not
// want. The string is newly allocated and belongs to the caller; what *out held before is
// overwritten without being freed, so it must not own a string.
void Put(BSTR* out, std::u16string_view text) {
    if (out) *out = comrt::AllocBstr(text);
}
void Put(BSTR* out, const std::u16string& text) { Put(out, std::u16string_view(text)); }
// The constraint keeps BSTR outputs away from this template, so that text goes through the
// allocating overload above and is not cast.
template <class T, class V>
    requires(!std::is_same_v<T, BSTR>)
void Put(T* out, V value) {
    // The cast turns modes stored as plain integers back into the enumeration of the output, and
    // the literal 0 of the conflict outputs into a LONG.
    if (out) *out = T(value);
}

// A one-dimensional array of longs or doubles in a variant.
template <class T>
comrt::Variant ArrayVariant(const std::vector<T>& values) {
    // Whatever is not double is labelled VT_I4, so T must be double or a four-byte integer;
    // another size would not match the array's elements.
    constexpr VARTYPE vt = std::is_same_v<T, double> ? VT_R8 : VT_I4;
    comrt::SafeArray array = comrt::SafeArray::Vector(vt, ULONG(values.size()));
    comrt::Variant v;
    // Without an array the result is an empty variant, which receivers see in place of the values.
    if (!array) return v;
    T* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array.Get(), reinterpret_cast<void**>(&data)))) {
        std::copy(values.begin(), values.end(), data);
        SafeArrayUnaccessData(array.Get());
    }
    v.vt = VARTYPE(VT_ARRAY | vt);
    // Detach hands the array to the variant; otherwise it would be destroyed at the return while v
    // still pointed to it.
    v.parray = array.Detach();
    return v;
}

}  // namespace

// Cuts a text to its first kMaxSettingText UTF-16 units; a shorter or empty one is kept whole.
// Texts from callers pass through here before they are stored in settings_.
std::u16string StoredText(std::u16string_view text) { return std::u16string(text.substr(0, kMaxSettingText)); }

// Builds the settings a mainframe starts with: clock values taken from the current UTC time, the
// configured password and the given physical name. The remaining members keep the defaults of
// their declarations.
MainframeSettings MainframeSettings::Initial(std::u16string physicalName) {
    MainframeSettings s;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    s.year = utc.tm_year;
    s.day = utc.tm_yday;
    s.time = utc.tm_sec;
    // Cut in the same way as a new password in SetCommonSettings, so the stored password has the
    // same greatest length from either source.
    s.password = StoredText(comrt::Utf8ToUtf16(CommonPasswordSetting()));
    s.physicalName = std::move(physicalName);
    return s;
}

// Copies chosen members from a freshly made object, so the defaults are written down once, at
// their declarations. Names, clock values, password, network, information texts, units name and
// battery switches keep their values. A new member is reset only if it is added here. For
// settings_ the caller must hold settingsLock_, as SetDefaultSettings does.
void MainframeSettings::RestoreDefaults() {
    MainframeSettings d;
    diskLocation = d.diskLocation, diskUsage = d.diskUsage, recordingBaseName = d.recordingBaseName,
    recordingIndex = d.recordingIndex;
    extTrigIn = d.extTrigIn, extTrigOut = d.extTrigOut, alarmMode = d.alarmMode, qualIn = d.qualIn;
    remoteStorage = d.remoteStorage;
    tmbMode = d.tmbMode, tmbSyncSource = d.tmbSyncSource, tmbSyncStatus = d.tmbSyncStatus,
    tmbMasterSlave = d.tmbMasterSlave;
    unitsScaling = d.unitsScaling, clockScaling = d.clockScaling, clockOffset = d.clockOffset;
    mainframeType = d.mainframeType, mainframeModel = d.mainframeModel, frontpanelType = d.frontpanelType,
    isolationType = d.isolationType;
}

// ---- Information ----------------------------------------------------------------------------

HRESULT CMainframe::ReadInfo(LONG mask, Info* info) {
    // Takes settingsLock_ further down, so callers must not hold it; those here call ReadInfo
    // before they lock.
    CMessage m(settings_codes::kReadInfo);
    // The mask has no other use here than to choose this flag. The four items are read whatever it
    // names: a caller passing 0x1 gets the serial number as well.
    m.AddInt((mask & VortaSettingItem_Physical) ? 0 : 1);
    CSettingsReply reply(255);
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) {
        *info = Info{};
        // After a failure the stored name is the one field filled in; the others were just reset.
        // GetCommonSettings and GetNetworkSettings rely on this, as they ignore the result and
        // still answer a name.
        info->physicalName = comrt::BStr(StoredPhysicalName());
        return hr;
    }
    comrt::BStr reportedName;
    // The reported name is read for the sake of its conflict value; the text itself is dropped,
    // since the name is put together below.
    reply.ReadItem(0x1, reportedName.GetAddressOf(), &info->physicalConflict);
    reply.ReadItem(0x2, info->serialNumber.ReleaseAndGetAddressOf(), &info->serialConflict);
    reply.ReadItem(0x4, info->type.ReleaseAndGetAddressOf(), &info->typeConflict);
    reply.ReadItem(0x8, info->softwareVersion.ReleaseAndGetAddressOf(), &info->versionConflict);
    {
        std::lock_guard lock(settingsLock_);
        // Keeps the stored serial number in step with the mainframe at each successful read. The
        // stored copy may be cut, while info keeps the full text.
        settings_.serialNumber = StoredText(info->serialNumber.View());
    }
    // The name is built, not taken from the reply: KORAX3300_IES1234567.
    std::u16string built(info->type.View().substr(0, 10));
    // At most ten units of the type come before the underscore: KORAX3300 has nine and stays
    // whole, a type of twelve would lose its last two. The serial number follows uncut.
    built += u'_';
    built += info->serialNumber.View();
    info->physicalName = comrt::BStr(built);
    return S_OK;
}

HRESULT CMainframe::GetInfoSettings(LONG mask, BSTR* physicalName, LONG* physicalNameConflict, BSTR* serialNumber,
                                    LONG* serialNumberConflict, BSTR* type, LONG* typeConflict,
                                    BSTR* softwareVersion, LONG* softwareVersionConflict) {
    Info info;
    HRESULT hr = ReadInfo(mask, &info);
    // On failure the physical name is still written and must be freed by the caller; the other
    // outputs, conflicts included, are left untouched.
    if (FAILED(hr)) {
        Put(physicalName, info.physicalName.View());
        return hr;
    }
    Put(physicalName, info.physicalName.View());
    Put(physicalNameConflict, info.physicalConflict);
    Put(serialNumber, info.serialNumber.View());
    Put(serialNumberConflict, info.serialConflict);
    Put(type, info.type.View());
    Put(typeConflict, info.typeConflict);
    Put(softwareVersion, info.softwareVersion.View());
    Put(softwareVersionConflict, info.versionConflict);
    return S_OK;
}

// Changes the information in the mainframe: stores the masked texts, sends a full set, reads it
// back and raises the event. The locks are held for short blocks and released before each request,
// so other threads are not kept waiting for the device.
HRESULT CMainframe::SetInfoSettings(LONG mask, BSTR physicalName, BSTR serialNumber, BSTR type,
                                    BSTR softwareVersion) {
    {
        std::lock_guard lock(holderLock_);
        // A caller who does not qualify gets S_OK as well, with nothing stored, sent or raised.
        if (!holderIsService_) return S_OK;  // only the service account changes the information
    }
    if (mask & 0x1) {
        std::lock_guard lock(settingsLock_);
        settings_.physicalName = StoredText(comrt::View(physicalName));
    }
    Info current;
    // The message carries all four texts whatever the mask says, so the serial number in use is
    // fetched first, to be sent back unchanged when the mask lacks 0x2.
    ReadInfo(0x2, &current);
    // A new serial number is sent but not stored at this point; it reaches settings_ through
    // ReadInfo when the information is read back below.
    comrt::BStr serial = mask & 0x2 ? comrt::BStr(comrt::View(serialNumber)) : current.serialNumber;
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x4) settings_.type = StoredText(comrt::View(type));
        if (mask & 0x8) settings_.softwareVersion = StoredText(comrt::View(softwareVersion));
        s = settings_;
    }
    CMessage m(settings_codes::kWriteInfo);
    // The mask goes first, then the texts in the order of their bits, 0x1 to 0x8.
    m.AddInt(mask);
    m.AddString(s.physicalName);
    m.AddString(serial.View());
    m.AddString(s.type);
    m.AddString(s.softwareVersion);
    CSettingsReply reply(0);
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) return hr;
    comrt::BStr name, number, kind, version;
    LONG c[4] = {};
    // The event is given what the mainframe now reports. Its name is therefore the one built from
    // type and serial number, even when the caller has just set another.
    hr = GetInfoSettings(mask, name.GetAddressOf(), &c[0], number.GetAddressOf(), &c[1], kind.GetAddressOf(), &c[2],
                         version.GetAddressOf(), &c[3]);
    // If the reading back fails no event is raised and the error is returned, although the write
    // itself went through.
    if (SUCCEEDED(hr))
        Fire(&CMainframeEventReceiver::InfoSettingsChanged, mask, name.Get(), c[0], number.Get(), c[1], kind.Get(),
             c[2], version.Get(), c[3]);
    return hr;
}

HRESULT CMainframe::GetMainframeType(BSTR* type) {
    if (!type) return E_POINTER;
    Info info;
    HRESULT hr = ReadInfo(255, &info);
    // Detach passes the string to the caller, who frees it; on failure *type is not written.
    if (SUCCEEDED(hr)) *type = info.type.Detach();
    return hr;
}

HRESULT CMainframe::GetFirmwareVersion(LONG mask, LONG* major, LONG* minor, LONG* build) {
    Info info;
    HRESULT hr = ReadInfo(mask, &info);
    // The three numbers are left as the caller gave them when the mainframe cannot be asked.
    if (FAILED(hr)) return hr;
    ParseFirmwareVersion(info.softwareVersion.View(), major, minor, build);
    return S_OK;
}

// ---- Groups kept by the driver --------------------------------------------------------------

HRESULT CMainframe::SetCommonSettings(LONG mask, BSTR name, LONG year, LONG day, double time, double timeOffset,
                                      BSTR newPassword, BSTR oldPassword) {
    // The copy s is taken under the lock, so the event shows values that belong together even if
    // another thread sets some meanwhile. Fire runs after the lock is released, so a receiver may
    // call a getter, which takes the same lock.
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        // Items outside the mask keep their stored values; the event carries those too, and its
        // mask tells which ones were set.
        if (mask & 0x1) settings_.name = StoredText(comrt::View(name));
        if (mask & 0x2) settings_.year = year;
        if (mask & 0x4) settings_.day = day;
        if (mask & 0x8) settings_.time = time;
        // Kept in settings_ only: neither the event below nor GetCommonSettings has a place for
        // the offset.
        if (mask & 0x10) settings_.timeOffset = timeOffset;
        // The password changes only for the one who knows the current one.
        if ((mask & 0x20) && SameSecretText(comrt::View(oldPassword), settings_.password))
            settings_.password = StoredText(comrt::View(newPassword));
        s = settings_;
    }
    // These strings must live until Fire returns, since receivers borrow them.
    comrt::BStr n(s.name), p(s.password);
    Fire(&CMainframeEventReceiver::CommonSettingsChanged, mask, n.Get(), LONG(0), s.year, LONG(0), s.day, LONG(0),
         s.time, LONG(0), p.Get(), LONG(0));
    return S_OK;
}

// The mask is ignored and all items are answered. S_OK comes back even when the mainframe does not
// reply, because ReadInfo then supplies the stored name and the rest is local.
HRESULT CMainframe::GetCommonSettings(LONG /*mask*/, BSTR* name, LONG* nameConflict, LONG* year, LONG* yearConflict,
                                      LONG* day, LONG* dayConflict, double* time, LONG* timeConflict, BSTR* password,
                                      LONG* passwordConflict) {
    Info info;
    ReadInfo(0x1, &info);  // on failure the stored physical name
    // Taken after ReadInfo, which locks settingsLock_ itself.
    std::lock_guard lock(settingsLock_);
    // The name answered is the physical one from ReadInfo, not settings_.name, which
    // SetCommonSettings stores and CreateRecording uses.
    Put(name, info.physicalName.View());
    Put(nameConflict, info.physicalConflict);
    Put(year, settings_.year), Put(yearConflict, 0);
    Put(day, settings_.day), Put(dayConflict, 0);
    Put(time, settings_.time), Put(timeConflict, 0);
    Put(password, settings_.password), Put(passwordConflict, 0);
    return S_OK;
}

// These values stay in the driver: nothing is sent to the mainframe, so setting an address does
// not change its network connection.
HRESULT CMainframe::SetNetworkSettings(LONG mask, BSTR networkName, VARIANT_BOOL useDhcp, BSTR ipAddress,
                                       BSTR ipMask, BSTR defaultGateway, BSTR macAddress) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x1) settings_.networkName = StoredText(comrt::View(networkName));
        // Any nonzero value becomes VARIANT_TRUE, which is -1, so a caller's 1 is stored and
        // reported as -1.
        if (mask & 0x2) settings_.useDhcp = useDhcp ? VARIANT_TRUE : VARIANT_FALSE;
        if (mask & 0x4) settings_.ipAddress = StoredText(comrt::View(ipAddress));
        if (mask & 0x8) settings_.ipMask = StoredText(comrt::View(ipMask));
        if (mask & 0x10) settings_.defaultGateway = StoredText(comrt::View(defaultGateway));
        if (mask & 0x20) settings_.macAddress = StoredText(comrt::View(macAddress));
        s = settings_;
    }
    comrt::BStr a(s.networkName), b(s.ipAddress), c(s.ipMask), d(s.defaultGateway), e(s.macAddress);
    Fire(&CMainframeEventReceiver::NetworkSettingsChanged, mask, a.Get(), LONG(0), s.useDhcp, LONG(0), b.Get(),
         LONG(0), c.Get(), LONG(0), d.Get(), LONG(0), e.Get(), LONG(0));
    return S_OK;
}

HRESULT CMainframe::GetNetworkSettings(LONG /*mask*/, BSTR* networkName, LONG* networkNameConflict,
                                       VARIANT_BOOL* useDhcp, LONG* useDhcpConflict, BSTR* ipAddress,
                                       LONG* ipAddressConflict, BSTR* ipMask, LONG* ipMaskConflict,
                                       BSTR* defaultGateway, LONG* defaultGatewayConflict, BSTR* macAddress,
                                       LONG* macAddressConflict) {
    Info info;
    ReadInfo(15, &info);
    std::lock_guard lock(settingsLock_);
    // The physical name stands in for the stored network name here, with a conflict of 0 whatever
    // the read reported; the event of SetNetworkSettings carries the stored one.
    Put(networkName, info.physicalName.View()), Put(networkNameConflict, 0);
    Put(useDhcp, settings_.useDhcp), Put(useDhcpConflict, 0);
    Put(ipAddress, settings_.ipAddress), Put(ipAddressConflict, 0);
    Put(ipMask, settings_.ipMask), Put(ipMaskConflict, 0);
    Put(defaultGateway, settings_.defaultGateway), Put(defaultGatewayConflict, 0);
    Put(macAddress, settings_.macAddress), Put(macAddressConflict, 0);
    return S_OK;
}

// One set of values is stored whichever clock is named; clock is just passed on in the event. A
// change made for one clock is therefore also what GetExtClockSettings answers for another.
HRESULT CMainframe::SetExtClockSettings(VortaExtClockSelect clock, LONG mask, BSTR unitsName, double unitsScaling,
                                        double clockScaling, double clockOffset) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x1) settings_.unitsName = StoredText(comrt::View(unitsName));
        if (mask & 0x2) settings_.unitsScaling = unitsScaling;
        if (mask & 0x4) settings_.clockScaling = clockScaling;
        if (mask & 0x8) settings_.clockOffset = clockOffset;
        s = settings_;
    }
    comrt::BStr units(s.unitsName);
    Fire(&CMainframeEventReceiver::ExtClockSettingsChanged, clock, mask, units.Get(), LONG(0), s.unitsScaling,
         LONG(0), s.clockScaling, LONG(0), s.clockOffset, LONG(0));
    return S_OK;
}

HRESULT CMainframe::GetExtClockSettings(VortaExtClockSelect /*clock*/, LONG /*mask*/, BSTR* unitsName,
                                        LONG* unitsNameConflict, double* unitsScaling, LONG* unitsScalingConflict,
                                        double* clockScaling, LONG* clockScalingConflict, double* clockOffset,
                                        LONG* clockOffsetConflict) {
    // Answered from settings_ alone, without a request, so it works the same when the mainframe
    // cannot be reached.
    std::lock_guard lock(settingsLock_);
    Put(unitsName, settings_.unitsName), Put(unitsNameConflict, 0);
    Put(unitsScaling, settings_.unitsScaling), Put(unitsScalingConflict, 0);
    Put(clockScaling, settings_.clockScaling), Put(clockScalingConflict, 0);
    Put(clockOffset, settings_.clockOffset), Put(clockOffsetConflict, 0);
    return S_OK;
}

HRESULT CMainframe::SetMasterTmbSettings(LONG mask, VortaMasterTmbMode mode, VortaMasterTmbSyncSource syncSource,
                                         VortaMasterTmbSyncStatus syncStatus, VortaMasterSlaveMode masterSlaveMode) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x1) settings_.tmbMode = mode;
        if (mask & 0x2) settings_.tmbSyncSource = syncSource;
        if (mask & 0x4) settings_.tmbSyncStatus = syncStatus;
        if (mask & 0x8) settings_.tmbMasterSlave = masterSlaveMode;
        s = settings_;
    }
    // The modes are kept as plain integers and cast back to the enumerations the event's
    // parameters have.
    Fire(&CMainframeEventReceiver::MasterTmbSettingsChanged, mask, VortaMasterTmbMode(s.tmbMode), LONG(0),
         VortaMasterTmbSyncSource(s.tmbSyncSource), LONG(0), VortaMasterTmbSyncStatus(s.tmbSyncStatus), LONG(0),
         VortaMasterSlaveMode(s.tmbMasterSlave), LONG(0));
    return S_OK;
}

// A caller that passes the conflicts on must set them beforehand, as RequestAllSettings does with
// its zeroed array.
HRESULT CMainframe::GetMasterTmbSettings(LONG /*mask*/, VortaMasterTmbMode* mode, LONG* /*modeConflict*/,
                                         VortaMasterTmbSyncSource* syncSource, LONG* /*syncSourceConflict*/,
                                         VortaMasterTmbSyncStatus* syncStatus, LONG* /*syncStatusConflict*/,
                                         VortaMasterSlaveMode* masterSlaveMode, LONG* /*masterSlaveModeConflict*/) {
    // The conflict outputs are left as the caller gave them.
    std::lock_guard lock(settingsLock_);
    Put(mode, settings_.tmbMode);
    Put(syncSource, settings_.tmbSyncSource);
    Put(syncStatus, settings_.tmbSyncStatus);
    Put(masterSlaveMode, settings_.tmbMasterSlave);
    return S_OK;
}

HRESULT CMainframe::SetDiskSettings(LONG mask, VortaDiskLocation location, VortaDiskUsage usage, BSTR baseName,
                                    LONG recordingIndex) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x1) settings_.diskLocation = location;
        if (mask & 0x2) settings_.diskUsage = usage;
        if (mask & 0x4) settings_.recordingBaseName = StoredText(comrt::View(baseName));
        if (mask & 0x8) settings_.recordingIndex = recordingIndex;
        s = settings_;
    }
    comrt::BStr base(s.recordingBaseName);
    // Disk states and sizes are not stored, so the event reports no disk and a size of 0 for both
    // disks, just as GetDiskSettings answers.
    Fire(&CMainframeEventReceiver::DiskSettingsChanged, mask, VortaDiskLocation(s.diskLocation), LONG(0),
         VortaDiskUsage(s.diskUsage), LONG(0), base.Get(), LONG(0), s.recordingIndex, LONG(0),
         VortaLocalDiskStatus_NoDisk, LONG(0), VortaLocalDiskStatus_NoDisk, LONG(0), 0.0, LONG(0), 0.0, LONG(0));
    return S_OK;
}

// The first four items come from settings_, the last four are constants. Each output may be null.
HRESULT CMainframe::GetDiskSettings(LONG /*mask*/, VortaDiskLocation* location, LONG* locationConflict,
                                    VortaDiskUsage* usage, LONG* usageConflict, BSTR* baseName, LONG* baseNameConflict,
                                    LONG* recordingIndex, LONG* recordingIndexConflict, VortaLocalDiskStatus* status1,
                                    LONG* status1Conflict, VortaLocalDiskStatus* status2, LONG* status2Conflict,
                                    double* size1, LONG* size1Conflict, double* size2, LONG* size2Conflict) {
    std::lock_guard lock(settingsLock_);
    Put(location, settings_.diskLocation), Put(locationConflict, 0);
    Put(usage, settings_.diskUsage), Put(usageConflict, 0);
    Put(baseName, settings_.recordingBaseName), Put(baseNameConflict, 0);
    Put(recordingIndex, settings_.recordingIndex), Put(recordingIndexConflict, 0);
    Put(status1, VortaLocalDiskStatus_NoDisk), Put(status1Conflict, 0);
    Put(status2, VortaLocalDiskStatus_NoDisk), Put(status2Conflict, 0);
    Put(size1, 0.0), Put(size1Conflict, 0);
    Put(size2, 0.0), Put(size2Conflict, 0);
    return S_OK;
}

HRESULT CMainframe::SetBatteryPowerSettings(LONG mask, VARIANT_BOOL autoPower, VARIANT_BOOL autoCharge) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        // Normalised like the DHCP flag, so readers and receivers see VARIANT_TRUE or
        // VARIANT_FALSE and no other nonzero value.
        if (mask & 0x1) settings_.autoPower = autoPower ? VARIANT_TRUE : VARIANT_FALSE;
        if (mask & 0x2) settings_.autoCharge = autoCharge ? VARIANT_TRUE : VARIANT_FALSE;
        s = settings_;
    }
    Fire(&CMainframeEventReceiver::BatteryControlSettingsChanged, mask, s.autoPower, LONG(0), s.autoCharge, LONG(0));
    return S_OK;
}

// The conflict outputs are not written, so they must hold something sensible before the call.
HRESULT CMainframe::GetBatteryPowerSettings(LONG /*mask*/, VARIANT_BOOL* autoPower, LONG* /*autoPowerConflict*/,
                                            VARIANT_BOOL* autoCharge, LONG* /*autoChargeConflict*/) {
    std::lock_guard lock(settingsLock_);
    Put(autoPower, settings_.autoPower);
    Put(autoCharge, settings_.autoCharge);
    return S_OK;
}

// Takes no mask: the four values are replaced together, and no event tells receivers.
// RestoreDefaults resets them.
HRESULT CMainframe::SetFrontPanelTypeInfo(VortaMainframeType type, VortaMainframeModel model,
                                          VortaFrontpanelType panel, VortaIsolationType isolation) {
    std::lock_guard lock(settingsLock_);
    settings_.mainframeType = type;
    settings_.mainframeModel = model;
    settings_.frontpanelType = panel;
    settings_.isolationType = isolation;
    return S_OK;
}

HRESULT CMainframe::GetRemoteStorageLocation(BSTR* location) {
    // The location has a single output, so a null pointer is an error here, unlike the optional
    // outputs that go through Put.
    if (!location) return E_POINTER;
    std::lock_guard lock(settingsLock_);
    *location = comrt::AllocBstr(settings_.remoteStorage);
    return S_OK;
}

HRESULT CMainframe::PutRemoteStorageLocation(BSTR location) {
    std::lock_guard lock(settingsLock_);
    // Cut to the stored length and not announced by an event.
    settings_.remoteStorage = StoredText(comrt::View(location));
    return S_OK;
}

// ---- Trigger settings (on the mainframe) ----------------------------------------------------

HRESULT CMainframe::SetTriggerIOSettings(LONG mask, VortaExternalTriggerInMode extTrigIn,
                                         VortaExternalTriggerOutMode extTrigOut, VortaAlarmOutMode alarm,
                                         VortaExternalQualifierInMode qualIn) {
    // The stored modes change before the request is made and are not put back if it fails.
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        if (mask & 0x1) settings_.extTrigIn = extTrigIn;
        if (mask & 0x2) settings_.extTrigOut = extTrigOut;
        if (mask & 0x4) settings_.alarmMode = alarm;
        if (mask & 0x8) settings_.qualIn = qualIn;
        s = settings_;
    }
    // The message holds the mask and then the four modes, whatever the mask names.
    CMessage m(settings_codes::kWriteTrigger);
    m.AddInt(mask);
    m.AddInt(s.extTrigIn);
    m.AddInt(extTrigOut);
    m.AddInt(s.alarmMode);
    m.AddInt(s.qualIn);
    CSettingsReply reply(0);
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) return hr;
    // Start at zero because GetTriggerIOSettings writes just the masked items, apart from the
    // alarm mode. With a mask of 0x1 the event carries the input mode read back, the stored alarm
    // mode, and 0 for the other two.
    VortaExternalTriggerInMode in{};
    VortaExternalTriggerOutMode out{};
    VortaAlarmOutMode al{};
    VortaExternalQualifierInMode qual{};
    LONG c[4] = {};
    hr = GetTriggerIOSettings(mask, &in, &c[0], &out, &c[1], &al, &c[2], &qual, &c[3]);
    if (SUCCEEDED(hr))
        Fire(&CMainframeEventReceiver::TriggerIOSettingsChanged, mask, in, c[0], out, c[1], al, c[2], qual, c[3]);
    return hr;
}

HRESULT CMainframe::GetTriggerIOSettings(LONG mask, VortaExternalTriggerInMode* extTrigIn, LONG* extTrigInConflict,
                                         VortaExternalTriggerOutMode* extTrigOut, LONG* extTrigOutConflict,
                                         VortaAlarmOutMode* alarm, LONG* alarmConflict,
                                         VortaExternalQualifierInMode* qualIn, LONG* qualInConflict) {
    CMessage m(settings_codes::kReadTrigger);
    m.AddInt((mask & VortaSettingItem_Physical) ? 0 : 1);
    CSettingsReply reply{uint32_t(mask)};
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) return hr;
    LONG value[4] = {}, conflict[4] = {};
    // The shift gives the bits 0x1, 0x2, 0x4 and 0x8, so index 0 is the trigger input, 1 the
    // trigger output, 2 the alarm and 3 the qualifier. The four are read whether masked or not;
    // the mask decides below what is handed out.
    for (int i = 0; i < 4; ++i) reply.ReadItem(1u << i, &value[i], &conflict[i]);
    if (mask & 0x1) {
        std::lock_guard lock(settingsLock_);
        // The input mode is the one value of the reply that also updates the stored copy.
        settings_.extTrigIn = value[0];
        Put(extTrigIn, value[0]), Put(extTrigInConflict, conflict[0]);
    }
    if (mask & 0x2) Put(extTrigOut, value[1]), Put(extTrigOutConflict, conflict[1]);
    // The conflict comes from the reply although the mode does not; the mode is written below even
    // when the mask lacks 0x4.
    if (mask & 0x4) Put(alarmConflict, conflict[2]);
    if (mask & 0x8) Put(qualIn, value[3]), Put(qualInConflict, conflict[3]);
    {
        std::lock_guard lock(settingsLock_);
        Put(alarm, settings_.alarmMode);  // the stored alarm mode, whatever the mainframe says
    }
    // Returned after the outputs have been written, so they may be filled even when the result is
    // an error.
    return reply.Result();
}

// ---- Status request -------------------------------------------------------------------------

HRESULT CMainframe::RequestStatus() {
    // The reply is not a settings reply with items and conflicts but two plain blocks, which
    // FireStatus reads in order.
    CMessage m(settings_codes::kStatus);
    CReply reply;
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) return hr;
    FireStatus(reply);
    return S_OK;
}

// Reads the temperatures, then the fans, and raises one event for each block that is not empty.
// The fans are found just by reading past the temperatures, so each integer of a record must be
// consumed, wanted or not.
void CMainframe::FireStatus(CReply& reply) {
    // The parameter area holds the two blocks directly (no leading integer). Counts come from
    // the device: a count that does not fit what is left of the block ends the reading.
    auto fits = [&reply](int32_t count, size_t each) {
        // The sign is tested first, since a negative count cast to size_t would become huge. The
        // product is then compared with the bytes left after the cursor.
        return count >= 0 && size_t(count) * each <= kHeaderBlockSize - reply.Cursor();
    };
    int32_t n = reply.ReadInt();
    // Twelve bytes are the three integers read per sensor. With a bad count the start of the fan
    // block is unknown, so the fans are given up too.
    if (!fits(n, 12)) {
        LogEntry("Status reply: %d temperatures do not fit the message; ignored", n);
        return;
    }
    // Both start at 0: with fewer than five sensors the second temperature stays 0, and readings
    // below zero do not lower the highest.
    double highest = 0, second = 0;
    for (int32_t i = 0; i < n; ++i) {
        reply.ReadInt();
        reply.ReadInt();
        double t = reply.ReadInt();
        // The fifth sensor is kept apart and does not count towards the highest: readings of 40,
        // 52, 47, 39 and 61 give 52 and 61.
        if (size_t(i) == kSecondSensor)
            second = t;
        else
            highest = std::max(highest, t);
    }
    if (n > 0) {
        // However many sensors replied, two entries are reported, both in slot 0, as elements 1
        // and 2. The arrays must each have two entries to match the count passed to Fire.
        comrt::Variant slots = ArrayVariant<LONG>({0, 0}), elements = ArrayVariant<LONG>({1, 2}),
                       current = ArrayVariant<double>({highest, second}),
                       target = ArrayVariant<double>({kTargetTemp, kTargetTemp}),
                       warning = ArrayVariant<double>({kWarningTemp, kWarningTemp}),
                       shutDown = ArrayVariant<double>({kShutDownTemp, kShutDownTemp});
        Fire(&CMainframeEventReceiver::TemperatureUpdate, LONG(2), slots, elements, current, target, warning,
             shutDown);
    }
    int32_t fans = reply.ReadInt();
    // Sixteen bytes are the four integers read per fan. The temperature event has already gone out
    // by now, so a bad fan count costs just the fan event.
    if (!fits(fans, 16)) {
        LogEntry("Status reply: %d fans do not fit the message; ignored", fans);
        return;
    }
    std::vector<LONG> ids, speeds;
    for (int32_t i = 0; i < fans; ++i) {
        ids.push_back(reply.ReadInt());
        LONG raw = reply.ReadInt();
        // The last two integers of the record are unused but must be read, to bring the cursor to
        // the next fan.
        reply.ReadInt();
        reply.ReadInt();
        // The division comes first and drops the fraction, so speeds are multiples of 60: a raw
        // value of 150 gives 8415 / 150 = 56 and thus 3360. Zero and negative values are passed on
        // as they are, which also avoids dividing by zero.
        speeds.push_back(raw > 0 ? kFanSpeedDividend / raw * 60 : raw);
    }
    if (fans > 0) {
        // The limits are repeated once per fan, so that the four arrays have the length the
        // event's count announces.
        comrt::Variant id = ArrayVariant(ids), speed = ArrayVariant(speeds),
                       maxSpeed = ArrayVariant(std::vector<LONG>(size_t(fans), kMaxFanSpeed)),
                       minSpeed = ArrayVariant(std::vector<LONG>(size_t(fans), kMinFanSpeed));
        Fire(&CMainframeEventReceiver::FanInfoUpdate, LONG(fans), id, speed, maxSpeed, minSpeed);
    }
}

// ---- All settings, defaults -----------------------------------------------------------------

HRESULT CMainframe::RequestAllSettings() {
    using R = CMainframeEventReceiver;
    HRESULT hr = S_OK;
    // Runs a group only while the result is exactly S_OK. Any other code, even a success code,
    // skips the remaining groups and becomes the return value.
    auto step = [&hr](auto&& run) {
        if (hr == S_OK) hr = run();
    };
    // This group and the next three return S_OK without fail, so their events go out even when the
    // mainframe does not answer.
    step([this] {
        comrt::BStr name, password;
        LONG year = 0, day = 0, c[5] = {};
        double time = 0;
        HRESULT r = GetCommonSettings(kAllItems, name.GetAddressOf(), &c[0], &year, &c[1], &day, &c[2], &time, &c[3],
                                      password.GetAddressOf(), &c[4]);
        if (r == S_OK)
            Fire(&R::CommonSettingsChanged, kAllItems, name.Get(), c[0], year, c[1], day, c[2], time, c[3],
                 password.Get(), c[4]);
        return r;
    });
    step([this] {
        comrt::BStr a, b, c, d, e;
        VARIANT_BOOL dhcp = VARIANT_FALSE;
        LONG k[6] = {};
        HRESULT r = GetNetworkSettings(kAllItems, a.GetAddressOf(), &k[0], &dhcp, &k[1], b.GetAddressOf(), &k[2],
                                       c.GetAddressOf(), &k[3], d.GetAddressOf(), &k[4], e.GetAddressOf(), &k[5]);
        if (r == S_OK)
            Fire(&R::NetworkSettingsChanged, kAllItems, a.Get(), k[0], dhcp, k[1], b.Get(), k[2], c.Get(), k[3],
                 d.Get(), k[4], e.Get(), k[5]);
        return r;
    });
    step([this] {
        comrt::BStr units;
        double us = 0, cs = 0, co = 0;
        LONG k[4] = {};
        // Clock A is the one clock asked for; as the stored values are shared, another would bring
        // the same numbers.
        HRESULT r = GetExtClockSettings(VortaExtClockSelect_A, kAllItems, units.GetAddressOf(), &k[0], &us, &k[1], &cs,
                                        &k[2], &co, &k[3]);
        if (r == S_OK)
            Fire(&R::ExtClockSettingsChanged, VortaExtClockSelect_A, kAllItems, units.Get(), k[0], us, k[1], cs, k[2],
                 co, k[3]);
        return r;
    });
    step([this] {
        VortaMasterTmbMode mode{};
        VortaMasterTmbSyncSource source{};
        VortaMasterTmbSyncStatus status{};
        VortaMasterSlaveMode ms{};
        LONG k[4] = {};
        HRESULT r = GetMasterTmbSettings(kAllItems, &mode, &k[0], &source, &k[1], &status, &k[2], &ms, &k[3]);
        if (r == S_OK)
            Fire(&R::MasterTmbSettingsChanged, kAllItems, mode, k[0], source, k[1], status, k[2], ms, k[3]);
        return r;
    });
    // The first group that can fail. If the information cannot be read, the disk, trigger and
    // battery events are left out too.
    step([this] {
        comrt::BStr a, b, c, d;
        LONG k[4] = {};
        // With -1 each bit is set, VortaSettingItem_Physical included, so ReadInfo sends 0 as its
        // flag; the event still reports kAllItems.
        HRESULT r = GetInfoSettings(-1, a.GetAddressOf(), &k[0], b.GetAddressOf(), &k[1], c.GetAddressOf(), &k[2],
                                    d.GetAddressOf(), &k[3]);
        if (r == S_OK)
            Fire(&R::InfoSettingsChanged, kAllItems, a.Get(), k[0], b.Get(), k[1], c.Get(), k[2], d.Get(), k[3]);
        return r;
    });
    step([this] {
        VortaDiskLocation location{};
        VortaDiskUsage usage{};
        comrt::BStr base;
        LONG index = 0, k[8] = {};
        VortaLocalDiskStatus s1{}, s2{};
        double z1 = 0, z2 = 0;
        HRESULT r = GetDiskSettings(kAllItems, &location, &k[0], &usage, &k[1], base.GetAddressOf(), &k[2], &index,
                                    &k[3], &s1, &k[4], &s2, &k[5], &z1, &k[6], &z2, &k[7]);
        if (r == S_OK)
            Fire(&R::DiskSettingsChanged, kAllItems, location, k[0], usage, k[1], base.Get(), k[2], index, k[3], s1,
                 k[4], s2, k[5], z1, k[6], z2, k[7]);
        return r;
    });
    step([this] {
        VortaExternalTriggerInMode in{};
        VortaExternalTriggerOutMode out{};
        VortaAlarmOutMode alarm{};
        VortaExternalQualifierInMode qual{};
        LONG k[4] = {};
        // With all four low bits in the mask, each output is written from the reply, save the
        // alarm mode, which is the stored one.
        HRESULT r = GetTriggerIOSettings(kAllItems, &in, &k[0], &out, &k[1], &alarm, &k[2], &qual, &k[3]);
        if (r == S_OK) Fire(&R::TriggerIOSettingsChanged, kAllItems, in, k[0], out, k[1], alarm, k[2], qual, k[3]);
        return r;
    });
    step([this] {
        VARIANT_BOOL power = VARIANT_FALSE, charge = VARIANT_FALSE;
        LONG k[2] = {};
        HRESULT r = GetBatteryPowerSettings(kAllItems, &power, &k[0], &charge, &k[1]);
        if (r == S_OK) Fire(&R::BatteryControlSettingsChanged, kAllItems, power, k[0], charge, k[1]);
        return r;
    });
    // Raised even when a group failed and others were skipped, so a receiver waiting for the end
    // is not left waiting; the return value tells whether the run was complete.
    Fire(&R::SettingsRequestFinished);
    return hr;
}

// Resets under the lock, then works from the copy s, because each setter takes settingsLock_
// itself. The setters' results are not looked at: an unreachable mainframe stops neither the local
// groups nor the recorder, and the answer is S_OK.
HRESULT CMainframe::SetDefaultSettings(VortaGuiMode guiMode) {
    MainframeSettings s;
    {
        std::lock_guard lock(settingsLock_);
        settings_.RestoreDefaults();
        s = settings_;
    }
    SetTriggerIOSettings(kAllItems, VortaExternalTriggerInMode(s.extTrigIn), VortaExternalTriggerOutMode(s.extTrigOut),
                         VortaAlarmOutMode(s.alarmMode), VortaExternalQualifierInMode(s.qualIn));
    // The units name is not among the restored members, so the current one is passed along and
    // stays as it is.
    comrt::BStr base(s.recordingBaseName), units(s.unitsName);
    SetDiskSettings(kAllItems, VortaDiskLocation(s.diskLocation), VortaDiskUsage(s.diskUsage), base.Get(),
                    s.recordingIndex);
    SetExtClockSettings(VortaExtClockSelect_A, kAllItems, units.Get(), s.unitsScaling, s.clockScaling, s.clockOffset);
    SetMasterTmbSettings(kAllItems, VortaMasterTmbMode(s.tmbMode), VortaMasterTmbSyncSource(s.tmbSyncSource),
                         VortaMasterTmbSyncStatus(s.tmbSyncStatus), VortaMasterSlaveMode(s.tmbMasterSlave));
    // Makes the recorder if there is none yet, through EnsureRecorder.
    SetRecorderDefaults(guiMode);
    // Comes last so that receivers get the final state of the groups, including those not reset
    // above, after the events the setters have already raised.
    RequestAllSettings();
    return S_OK;
}

}  // namespace korax3300
