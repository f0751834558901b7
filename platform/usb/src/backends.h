// Constructors of the backends, for CreateKit.
#pragma once

#include "usb/kit.h"

namespace usb::detail {

std::unique_ptr<Kit> CreateSimbusKit(KitOptions options);
std::unique_ptr<Kit> CreateLibusbKit(KitOptions options);

}  // namespace usb::detail
