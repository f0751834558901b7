// USB descriptors of a bridged device (see usb_descriptors.h).
#include "usb_descriptors.h"

#include <initializer_list>

namespace usbdevfs_bridge {
namespace {

// Byte by byte: GCC 12 at -O3 mistakes an inserted initializer list for an overread.
void Put(std::vector<uint8_t>& d, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) d.push_back(b);
}

void Put16(std::vector<uint8_t>& d, uint16_t v) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}

void Interface(std::vector<uint8_t>& d, uint8_t number, uint8_t alternate, uint8_t endpoints) {
    Put(d, {9, 4, number, alternate, endpoints, 0xFF, 0, 0, 0});  // vendor-specific class
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const UsbIdentity& id) {
    std::vector<uint8_t> d = {18, 1};
    Put16(d, id.info.bcdUSB);
    Put(d, {0, 0, 0, 64});  // class in the interface; 64-byte default pipe
    Put16(d, id.info.vendor);
    Put16(d, id.info.product);
    Put16(d, 0x0100);  // device release
    d.push_back(0);    // no manufacturer string
    d.push_back(id.product.empty() ? 0 : kProductIndex);
    d.push_back(id.serial.empty() ? 0 : kSerialIndex);
    d.push_back(1);  // configurations
    return d;
}

std::vector<uint8_t> ConfigDescriptor(const UsbIdentity& id) {
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, kConfigurationValue, 0, 0x80, 250};  // bus powered, 500 mA
    if (id.info.alternateSetting != 0) Interface(d, id.info.interfaceNumber, 0, 0);
    Interface(d, id.info.interfaceNumber, id.info.alternateSetting, uint8_t(id.info.pipes.size()));
    for (uint8_t pipe : id.info.pipes) {
        Put(d, {7, 5, pipe, 2});  // bulk
        Put16(d, id.MaxPacket());
        d.push_back(0);
    }
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

std::vector<uint8_t> StringDescriptor(const UsbIdentity& id, uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};
    const std::string* text = index == kProductIndex ? &id.product : index == kSerialIndex ? &id.serial : nullptr;
    if (!text || text->empty()) return {};
    std::vector<uint8_t> d = {0, 3};
    for (char c : text->substr(0, 126)) Put16(d, uint8_t(c));  // the devices' texts are ASCII
    d[0] = uint8_t(d.size());
    return d;
}

}  // namespace usbdevfs_bridge
