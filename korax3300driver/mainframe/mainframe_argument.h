// The texts by which clients name a mainframe, and the connection-argument document.
//
// A mainframe argument (NameOrAddress and the like) is either an XML text, recognised by its
// leading "<", whose "Serial" element names the mainframe, or a plain text of which the part up
// to the first blank or "(" counts ("IES1234567 (KORAX3300_IES1234567)" names IES1234567).
// Either way the result is a serial number or a display name. XML is parsed with pugixml; a
// text that is not well-formed XML, or has no "Serial" element, is refused.
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

namespace korax3300 {

// The mainframe named by `argument`. E_INVALIDARG (and *name empty) for XML that cannot be read
// or that names no serial.
HRESULT ParseMainframeArgument(std::string_view argument, std::string* name);

// The connection-argument document of the XML connection protocol: root "ConnectArguments"
// holding "DriverID" (the driver's class id) and "KORAX3300" with "Serial" = text.
std::string ConnectArgumentsXml(std::string_view serial);

// "{8098371E-98AD-0501-BEF3-21B9A51D6B3E}": the configuration monitor's class id, which names
// this driver in connection arguments.
inline constexpr const char* kDriverId = "{8098371E-98AD-0501-BEF3-21B9A51D6B3E}";

}  // namespace korax3300
