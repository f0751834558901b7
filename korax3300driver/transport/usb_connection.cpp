// CUSBConnection (see usb_connection.h).
#include "transport/usb_connection.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"

#include "transport/message_layout.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <cstring>

namespace korax3300 {
namespace {

// Opens one mainframe found in CUSBDeviceList and carries header and data blocks over its four
// bulk pipes. Open copies the list's record and handle; from then on the transfers use this
// object's own handle_, kit_ and cancel_. The header and data methods all end in BulkWrite or
// BulkRead, which turn a failed transfer into an HRESULT and a log line. Close cancels what is
// waiting and clears the handle, after which transfers fail until the next Open.
constexpr size_t kPacket = 512;

}  // namespace

HRESULT CUSBConnection::Open(const char* name) {
    if (opened_) Close();
    std::string wanted = name ? name : "";
    wanted = wanted.substr(0, wanted.find_first_of(" ("));
    CUSBDeviceList* list = CUSBDeviceList::Get();
    if (!list) return KORAX_E_USB_CONNECTION;
    list->EnsureKitInitialised();
    {
        auto lock = list->LockList();
        std::shared_ptr<CUSBDevice> record = list->FindLocked(wanted);
        if (!record || record->handle == usb::kNoDevice) return KORAX_E_USB_CONNECTION;
        std::lock_guard own(recordMutex_);
        device_ = *record;
        device_.opened = 0;
    }
    kit_ = list->Kit();
    cancel_.Reset();
    readCancel_.Reset();
    handle_ = device_.handle;

    usb::DeviceInfo info;
    if (kit_->GetDeviceInfo(handle_, &info) == usb::kSuccess) {
        if (info.bcdUSB != 0x0200) {
            Close();
            return KORAX_E_USB_VERSION;
        }
        int found = 0;
        for (uint8_t pipe : info.pipes) {
            if (pipe == kPipeHeaderOut || pipe == kPipeDataOut || pipe == kPipeHeaderIn || pipe == kPipeDataIn) {
                kit_->ResetPipe(handle_, pipe);
                ++found;
            }
        }
        if (found != 4) LogEntry("USB endpoints are not valid \n");
    }
    {
        std::lock_guard own(recordMutex_);
        device_.opened = 1;
    }
    opened_ = true;
    list->MainframeEvent().Set();
    return S_OK;
}

void CUSBConnection::Close() {
    // A transfer of this connection still waiting (a read that will never be answered) ends now.
    cancel_.Cancel();
    readCancel_.Cancel();
    handle_ = usb::kNoDevice;
    opened_ = false;
    {
        std::lock_guard own(recordMutex_);
        device_.handle = usb::kNoDevice;
        device_.opened = 0;
    }
    if (CUSBDeviceList* list = CUSBDeviceList::Get()) {
        list->EnsureKitInitialised();
        list->MainframeEvent().Set();
    }
}

HRESULT CUSBConnection::GetName(BSTR* name) {
    if (!name) return E_POINTER;
    std::lock_guard own(recordMutex_);
    *name = comrt::AllocBstrUtf8(device_.serialNumber);
    return S_OK;
}

HRESULT CUSBConnection::BulkWrite(uint8_t pipe, std::span<const uint8_t> bytes) {
    // Loaded once, so the check and the transfer use the same handle even if Close clears handle_
    // in between.
    usb::DeviceHandle h = handle_;
    usb::DeviceInfo info;
    if (!kit_ || h == usb::kNoDevice || kit_->GetDeviceInfo(h, &info) != usb::kSuccess) {
        LogEntry("USB Connection Lost \n");
        return KORAX_E_USB_CONNECTION;
    }
    size_t sent = 0;
    usb::Status st = kit_->WriteBulk(h, pipe, bytes, &sent, &cancel_);
    if (st != usb::kSuccess) {
        LogEntry("USB Write Transfer failed to Pipe 0x%x: error 0x%lx (\"%s\")\n", pipe, (unsigned long)st,
                 usb::StatusText(st).c_str());
        return KORAX_E_USB_CONNECTION;
    }
    return S_OK;
}

HRESULT CUSBConnection::BulkRead(uint8_t pipe, std::span<uint8_t> buffer, size_t* received) {
    *received = 0;
    usb::DeviceHandle h = handle_;
    if (!kit_ || h == usb::kNoDevice) {
        LogEntry("USB Connection Lost");
        return E_FAIL;
    }
    usb::Status st = kit_->ReadBulk(h, pipe, buffer, received, &readCancel_);
    if (st == usb::kCancelled && !readCancel_.IsCancelled() && readCancel_.Expired()) return RPC_E_TIMEOUT;
    if (st != usb::kSuccess) {
        LogEntry("USB Receive Transfer failed to Pipe 0x%x: error 0x%lx (\"%s\")", pipe, (unsigned long)st,
                 usb::StatusText(st).c_str());
        return KORAX_E_USB_CONNECTION;
    }
    return S_OK;
}

HRESULT CUSBConnection::WriteHeader(const HeaderBlock& block) { return BulkWrite(kPipeHeaderOut, block); }

HRESULT CUSBConnection::WriteData(std::span<const uint8_t> bytes) {
    // With ">" an exact multiple leaves its last full packet to the final write: 1024 bytes go as
    // 512 and 512, 1100 as 512, 512 and 76. An empty block sends nothing.
    while (bytes.size() > kPacket) {
        if (HRESULT hr = BulkWrite(kPipeDataOut, bytes.first(kPacket)); FAILED(hr)) return hr;
        bytes = bytes.subspan(kPacket);
    }
    return bytes.empty() ? S_OK : BulkWrite(kPipeDataOut, bytes);
}

HRESULT CUSBConnection::ReadHeader(HeaderBlock& block, Clock::time_point by) {
    size_t got = 0;
    readCancel_.CancelAt(by);
    HRESULT hr = BulkRead(kPipeHeaderIn, block, &got);
    if (FAILED(hr)) return hr;
    frameBytes_ = GetBE32(block.data() + offsets::kBulkBytes);
    frameDeadline_ = Clock::now() + std::chrono::milliseconds(FrameDataMs());
    return got == kHeaderBlockSize ? S_OK : S_FALSE;
}

HRESULT CUSBConnection::ReadData(std::span<uint8_t> buffer, size_t* received) {
    *received = 0;
    readCancel_.CancelAt(frameDeadline_);
    HRESULT hr = ReadDataUntil(buffer, received);
    if (hr == RPC_E_TIMEOUT) {
        LogEntry("The mainframe's bulk data of %u bytes did not all arrive within %u ms of its header; the frame is "
                 "cut short",
                 frameBytes_, FrameDataMs());
        return E_FAIL;
    }
    return hr;
}

// The data reads, ended by the frame's deadline (RPC_E_TIMEOUT).
HRESULT CUSBConnection::ReadDataUntil(std::span<uint8_t> buffer, size_t* received) {
    size_t whole = buffer.size() / kPacket * kPacket;
    if (whole) {
        size_t got = 0;
        if (HRESULT hr = BulkRead(kPipeDataIn, buffer.first(whole), &got); FAILED(hr))
            return hr == RPC_E_TIMEOUT ? hr : E_FAIL;
        *received = got;
        if (got < whole) return S_FALSE;  // the device's block ended early
    }
    size_t rest = buffer.size() - whole;
    if (rest) {
        uint8_t scratch[kPacket] = {};
        size_t got = 0;
        if (HRESULT hr = BulkRead(kPipeDataIn, scratch, &got); FAILED(hr)) return hr;
        std::memcpy(buffer.data() + whole, scratch, rest);
        *received += std::min(got, rest);
        if (got < rest) return S_FALSE;
    }
    return S_OK;
}

}  // namespace korax3300
