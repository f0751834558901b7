// The pieces of the information XML that recorders and channels write: the header, elements
// with a text, no attributes, no line breaks and no escaping of element texts (the mainframe's
// information document is written the same way).
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

namespace korax3300 {

inline constexpr std::string_view kInfoXmlHeader = "<?xml version=\"1.0\" encoding=\"unicode\" ?>";

inline void AppendElement(std::string& out, std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    out += text;
    out += "</";
    out += name;
    out += '>';
}
inline void AppendElement(std::string& out, std::string_view name, long value) {
    AppendElement(out, name, std::to_string(value));
}
// The header and a "Configuration" element around `inner`, as an automation string.
BSTR ConfigurationDocument(const std::string& inner);

}  // namespace korax3300
