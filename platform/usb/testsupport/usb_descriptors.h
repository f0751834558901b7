// The USB descriptors of a device the bridge presents: what the kernel keeps of a real device
// and hands out through sysfs ("descriptors") and standard requests. A simbus device tells only
// its vendor, product, USB version, interface and pipes; the rest is fixed here as a plain
// vendor-specific device with one configuration, one interface and bulk endpoints.
#pragma once

#include <usb/kit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbdevfs_bridge {

struct UsbIdentity {
    usb::DeviceInfo info;  // as the simbus descriptor gives it
    std::string product;   // string descriptors; empty: none
    std::string serial;

    // High speed (512-byte bulk packets) for a USB 2.0 device, full speed (64) before it.
    bool HighSpeed() const { return info.bcdUSB >= 0x0200; }
    uint16_t MaxPacket() const { return HighSpeed() ? 512 : 64; }
};

inline constexpr uint8_t kConfigurationValue = 1;
inline constexpr uint8_t kProductIndex = 1;
inline constexpr uint8_t kSerialIndex = 2;

std::vector<uint8_t> DeviceDescriptor(const UsbIdentity& id);
// The whole configuration: configuration, interface (with an empty alternate setting 0 when the
// device's pipes belong to another one) and endpoint descriptors.
std::vector<uint8_t> ConfigDescriptor(const UsbIdentity& id);
// Index 0 is the language list (US English); empty for an index without a string.
std::vector<uint8_t> StringDescriptor(const UsbIdentity& id, uint8_t index);

}  // namespace usbdevfs_bridge
