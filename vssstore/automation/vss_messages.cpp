// The library's message table and the lookup of error descriptions; see vss_messages.h.
#include "vss_messages.h"

#include "StructuredStorage.h"
#include "engine/vss_codes.h"

#include <comrt/server.h>

#include <cerrno>
#include <cstdlib>

namespace vssauto {

namespace {

// Codes are cast from the signed HRESULT to the DWORD that message ids use. A code without a row
// here can only get its text from the system's table.
constexpr comrt::MessageTableEntry kTable[] = {
    {static_cast<DWORD>(vss::VSS_E_INVALIDNAME), 0, u"The element name is empty.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_ALREADYEXISTS), 0, u"The storage already has an element of that name.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_NOTFOUND), 0, u"No storage file, or no element of that name and kind, was found.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_ELEMENTOPEN), 0, u"The element is open; close it first.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_BADINDEX), 0, u"The element index lies outside 1 to the number of elements.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_INVALIDFORMAT), 0, u"The file is not a valid VSS storage file, or it is damaged.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_DISCARDED), 0, u"The position lies in the discarded front part of the stream.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_NULLARGUMENT), 0, u"A required name or result argument is missing.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_NULLOUTPUT), 0, u"There is no place for the opened or created object.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_READONLY), 0, u"The element is open for reading only.\r\n"},
    {static_cast<DWORD>(vss::VSS_E_OUTOFMEMORY), 0, u"The allocation table cannot grow any more, or memory ran out.\r\n"},
    {static_cast<DWORD>(vss::kSharingViolation), 0, u"The file is in use by another program.\r\n"},
};

std::u16string Lookup(HRESULT hr, LANGID lang) {
    // Searches this library's exported table, then the system's.
    return comrt::MessageTextFor(hr, comrt::ThisModule(), lang, 2048);
}

}  // namespace

const comrt::MessageTableEntry* MessageTable(size_t* count) {
    *count = std::size(kTable);
    // The table is static, so the pointer stays valid and must not be freed; count must not be
    // null.
    return kTable;
}

std::u16string VssFilesProgId() {
    std::u16string id = comrt::ProgIdOf(CLSID_VSSFiles);
    // An empty result, such as for a class that is not registered, is replaced by the fixed name,
    // so callers always get a usable one.
    return id.empty() ? u"Sorvane.StructuredStorage.VSSFiles.1" : id;
}

std::u16string MessageFor(HRESULT hr) {
    LANGID lang = 0;
    // The low ten bits pick the language and 0x400 its default sublanguage: "2057" (0x809) gives 9
    // | 0x400 = 0x409, or 1033. Text that is no number parses as 0 and gives 0x400, not 0.
    if (const char* v = std::getenv("LanguageID")) lang = static_cast<LANGID>((std::strtol(v, nullptr, 10) & 0x3FF) | 0x400);
    std::u16string text = Lookup(hr, lang);
    // Without the variable lang is 0 already, and a second search would only repeat the first.
    if (text.empty() && lang != 0) text = Lookup(hr, 0);
    return text;
}

}  // namespace vssauto
