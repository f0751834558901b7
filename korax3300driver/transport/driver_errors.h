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

}  // namespace korax3300
