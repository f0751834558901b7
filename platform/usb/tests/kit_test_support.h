// What the kit tests share: the Korax3300's simbus descriptor and a recorder of the kit's attach
// and detach callbacks that a test waits on.
#pragma once

#include "usb/kit.h"
#include "usb/simbus_wire.h"

#include "patience.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kit_test {

inline constexpr uint16_t kVendor = 0x04CC;
inline constexpr uint16_t kProduct = 0x1B41;

inline simbus::Descriptor KoraxDescriptor(uint16_t vendor = kVendor) {
    simbus::Descriptor d;
    d.vendor = vendor;
    d.product = kProduct;
    d.bcdUSB = 0x0200;
    d.pipes = {0x01, 0x02, 0x81, 0x82};
    return d;
}

// What the callbacks saw, for the test thread to wait on.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<usb::DeviceHandle> attached, detached;
    std::vector<usb::DeviceInfo> infos;

    usb::Callbacks Callbacks() {
        return {[this](usb::DeviceHandle h, const usb::DeviceInfo& i) {
                    std::lock_guard lock(mutex);
                    attached.push_back(h);
                    infos.push_back(i);
                    cv.notify_all();
                    return true;
                },
                [this](usb::DeviceHandle h) {
                    std::lock_guard lock(mutex);
                    detached.push_back(h);
                    cv.notify_all();
                }};
    }
    bool WaitAttached(size_t n, std::chrono::milliseconds limit = korax_test::kPatience) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return attached.size() >= n; });
    }
    bool WaitDetached(size_t n, std::chrono::milliseconds limit = korax_test::kPatience) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return detached.size() >= n; });
    }
    size_t Attached() {
        std::lock_guard lock(mutex);
        return attached.size();
    }
};

}  // namespace kit_test
