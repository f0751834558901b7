// The message codes the simulated mainframe knows, and the error replies it gives.
#pragma once

#include <cstdint>

namespace korax3300sim {

enum MessageCode : uint32_t {
    kCodeLogOn = 0x105C,
    kCodeLogOnAccepted = 0x306E,
    kCodeLogOff = 0x107D,
    kCodeFirmwareBlock = 0x1075,
    kCodeCompletion = 0x4075,
    kCodeReboot = 0x107B,
    kCodeReadInfo = 0x1089,
    kCodeWriteInfo = 0x2037,
    kCodeStatus = 0x1090,
    kCodeReadTrigger = 0x1099,
    kCodeWriteTrigger = 0x203A,
    kCodeNotification = 0x5011,
    kCodeClose = 0xFFFF,
};

// Error replies (0x4000 range: the driver turns them into 0x81000000 | code). Each carries the
// request code and a short text as parameters.
enum ErrorReply : uint16_t {
    kErrorUnknownRequest = 0x4001,
    kErrorBadParameters = 0x4002,
    kErrorLogOnRefused = 0x4003,
    kErrorUnknownDestination = 0x4005,
};

inline bool IsErrorReply(uint32_t code) { return (code & 0xF000) == 0x4000; }

// The largest image part of one firmware block (118 + 2 + 392 = 512).
inline constexpr uint32_t kFirmwareBlockBytes = 392;

// Vendor requests on the default pipe.
inline constexpr uint8_t kVendorRequestSerial = 10;
inline constexpr uint8_t kVendorRequestModel = 11;
inline constexpr uint16_t kVendorId = 0x04CC;
inline constexpr uint16_t kProductId = 0x1B41;

}  // namespace korax3300sim
