// The pieces of the information XML that recorders, channels and the mainframe write: elements
// with a text and no attributes, in one line; pugixml writes the document, so names holding "<"
// or "&" cannot break it.
#pragma once

#include <comrt/bstr.h>
#include <comrt/types.h>

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace korax3300 {

inline void AppendElement(pugi::xml_node parent, const char* name, std::string_view text) {
    parent.append_child(name).text().set(std::string(text).c_str());
}
inline void AppendElement(pugi::xml_node parent, const char* name, std::u16string_view text) {
    AppendElement(parent, name, comrt::Utf16ToUtf8(text));
}
inline void AppendElement(pugi::xml_node parent, const char* name, long value) {
    AppendElement(parent, name, std::to_string(value));
}
// The header as clients search for it and `doc` in one line, as an automation string.
BSTR ConfigurationDocument(const pugi::xml_document& doc);

}  // namespace korax3300
