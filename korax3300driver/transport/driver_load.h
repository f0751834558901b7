// What the transport does when the driver library is loaded and unloaded: the seam the
// library's entry code calls (once each, in this order).
//
// Load: the diagnostics log is set up in the log folder setting, named after the library that
// contains `moduleAddress`, with the message definitions beside it; the debug mask takes its
// setting; the device list is built (the machine-wide mutex, "MainframeEvent", the USB kit).
// Unload: the device list goes (the kit stops), then the log is closed.
#pragma once

namespace korax3300 {

void OnDriverLoad(const void* moduleAddress);
void OnDriverUnload();

}  // namespace korax3300
