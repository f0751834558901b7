// Mainframe arguments and connection-argument documents (see mainframe_argument.h).
#include "mainframe/mainframe_argument.h"

#include <pugixml.hpp>

#include <sstream>

namespace korax3300 {

HRESULT ParseMainframeArgument(std::string_view argument, std::string* name) {
    // Cleared first so that each refusal leaves it empty; `argument` must therefore not view the
    // string behind `name`.
    name->clear();
    if (!argument.empty() && argument.front() == '<') {
        pugi::xml_document doc;
        if (!doc.load_buffer(argument.data(), argument.size(), pugi::parse_default, pugi::encoding_utf8))
            return E_INVALIDARG;
        // The element may sit anywhere (ConnectArguments/KORAX3300/Serial is what we write).
        pugi::xml_node serial = doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "Serial"; });
        if (!serial) return E_INVALIDARG;
        *name = serial.text().get();
        // An element without text, such as `<Serial/>`, is found but still refused here.
        return name->empty() ? E_INVALIDARG : S_OK;
    }
    *name = std::string(argument.substr(0, argument.find_first_of(" (")));
    // Plain text is never refused: an empty one, or one starting with a blank or "(", gives S_OK
    // with an empty name.
    return S_OK;
}

std::string ConnectArgumentsXml(std::string_view serial) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("ConnectArguments");
    root.append_child("DriverID").text().set(kDriverId);
    // The copy supplies the terminating null that a string_view need not have; pugixml escapes
    // markup characters when saving.
    root.append_child("KORAX3300").append_child("Serial").text().set(std::string(serial).c_str());
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

}  // namespace korax3300
