// CUSBConnection: the connection to one mainframe over USB. It opens the device by name from
// CUSBDeviceList and moves header blocks over the bulk pipes 0x01 (out) and 0x81 (in) and bulk
// blocks over 0x02 (out) and 0x82 (in): the driver's blocks go out in 512-byte transfers and a
// last shorter one, the mainframe's arrive padded to whole 512-byte packets.
//
// Close may come from another thread while a transfer of this connection waits (the forced close
// of a link whose receive thread does not stop): the waiting transfer then ends with a failure.
//
// A header block may be waited for without limit (the mainframe speaks when it has something to
// say), or until a deadline the reader gives; but the bulk data a header announces follows it at
// once on a working device: it must all have arrived within kFrameDataMs plus 1 ms per KiB
// announced (1 MiB/s, a thirtieth of USB 2.0) from the header's arrival. A data read still
// waiting then is cancelled (the kit's reads end at their token's deadline) and fails; the frame
// is cut short and the connection cannot be trusted to be in step any more.
#pragma once

#include "transport/connection.h"
#include "transport/usb_device_list.h"

#include <os/lock.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace korax3300 {

inline constexpr uint8_t kPipeHeaderOut = 0x01;
inline constexpr uint8_t kPipeDataOut = 0x02;
inline constexpr uint8_t kPipeHeaderIn = 0x81;
inline constexpr uint8_t kPipeDataIn = 0x82;

inline constexpr uint32_t kFrameDataMs = 5000;

class CUSBConnection : public CConnection {
public:
    CUSBConnection() = default;
    ~CUSBConnection() override = default;

    // The name is a serial number or display name, possibly followed by a blank or "(" and
    // anything ("IES1234567 (KORAX3300_IES1234567)"). 0x81037004 when no attached device has
    // it; 0x81063600 when it is not a USB 2.0 device.
    HRESULT Open(const char* name) override;
    void Close() override;
    HRESULT GetName(BSTR* name) override;
    void LockWrite() override { writeLock_.Lock(); }
    HRESULT WriteHeader(const HeaderBlock& block) override;
    HRESULT WriteData(std::span<const uint8_t> bytes) override;
    void UnlockWrite() override { writeLock_.Unlock(); }
    void LockRead() override { readLock_.Lock(); }
    // Also starts the clock for the bulk data the header announces.
    HRESULT ReadHeader(HeaderBlock& block, Clock::time_point by) override;
    // E_FAIL when the data did not all arrive by the deadline its header set.
    HRESULT ReadData(std::span<uint8_t> buffer, size_t* received) override;
    void UnlockRead() override { readLock_.Unlock(); }

    bool IsOpen() const { return opened_.load(); }

private:
    HRESULT BulkWrite(uint8_t pipe, std::span<const uint8_t> bytes);
    // RPC_E_TIMEOUT, and nothing logged, when the read token's deadline ended it.
    HRESULT BulkRead(uint8_t pipe, std::span<uint8_t> buffer, size_t* received);
    HRESULT ReadDataUntil(std::span<uint8_t> buffer, size_t* received);

    std::mutex recordMutex_;  // the record's texts
    CUSBDevice device_;
    std::atomic<usb::DeviceHandle> handle_{usb::kNoDevice};
    std::atomic<bool> opened_{false};
    std::shared_ptr<usb::Kit> kit_;
    usb::CancelToken cancel_;      // the writes'
    usb::CancelToken readCancel_;  // the reads', with the deadline of each read
    // The frame being read (set by ReadHeader; the read lock guards them).
    uint32_t frameBytes_ = 0;
    Clock::time_point frameDeadline_;
    uint32_t FrameDataMs() const { return kFrameDataMs + frameBytes_ / 1024; }
    os::CLock writeLock_;
    os::CLock readLock_;
};

}  // namespace korax3300
