// The driver's own failure codes that the transport reports (0x81xxxxxx), by name. Error
// replies of the mainframe become 0x81000000 | code (ReplyResult in message_layout.h).
#pragma once

#include <comrt/types.h>

#include <cstdint>

namespace korax3300 {

// Whether hr is an error reply 0x4xxx of the mainframe (0x81004000 to 0x81004FFF).
inline bool IsDeviceErrorReply(HRESULT hr) { return (uint32_t(hr) & 0xFFFFF000u) == 0x81004000u; }

// The mainframe cannot be reached: no attached device of that name, or a transfer failed.
inline constexpr HRESULT KORAX_E_USB_CONNECTION = HRESULT(0x81037004u);
// The device is not a USB 2.0 device.
inline constexpr HRESULT KORAX_E_USB_VERSION = HRESULT(0x81063600u);
// A message whose parameters did not fit in its header block; it is never sent.
inline constexpr HRESULT KORAX_E_MESSAGE_OVERFLOW = HRESULT(0x81063502u);

// The mainframe layer's own failures.
// Another IDrvCtrlMainFrame of this process is connected (one automation connection at a time).
inline constexpr HRESULT KORAX_E_ALREADY_CONNECTED = HRESULT(0x81063601u);
// The local log-on rule refuses the user.
inline constexpr HRESULT KORAX_E_LOGON_REFUSED = HRESULT(0x81063602u);
// The mainframe answered the log-on with something other than its confirmation.
inline constexpr HRESULT KORAX_E_LOGON_UNCONFIRMED = HRESULT(0x81063603u);
// The mainframe's firmware reports a major version of 0 or below.
inline constexpr HRESULT KORAX_E_FIRMWARE_VERSION = HRESULT(0x81037007u);
// An image load ended because the mainframe kept taking no bytes of a block.
inline constexpr HRESULT KORAX_E_IMAGE_NOT_TAKEN = HRESULT(0x81063604u);

// Generic commands: what a client gave that a device message cannot carry as it stands.
// A sixth routing step (a route has five hops).
inline constexpr HRESULT KORAX_E_ROUTE_FULL = HRESULT(0x81063610u);
// A text parameter of more than 31 characters, or one with a zero character inside.
inline constexpr HRESULT KORAX_E_PARAMETER_TEXT = HRESULT(0x81063611u);
// A byte-array parameter that is not one dimension of bytes.
inline constexpr HRESULT KORAX_E_PARAMETER_BYTES = HRESULT(0x81063612u);
// A reply read past its last parameter, or of an empty reply (none came).
inline constexpr HRESULT KORAX_E_NO_PARAMETER = HRESULT(0x81063613u);

}  // namespace korax3300
