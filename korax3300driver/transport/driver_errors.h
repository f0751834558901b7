// The driver's own failure codes that the transport reports (0x81xxxxxx), by name. Error
// replies of the mainframe become 0x81000000 | code (ReplyResult in message_layout.h).
#pragma once

#include <comrt/types.h>

namespace korax3300 {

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

}  // namespace korax3300
