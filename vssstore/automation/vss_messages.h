// Texts for people: the message table of the library's own result codes, and the description
// that VSSFiles puts into the error information of a failure.
#pragma once

#include <comrt/message.h>

#include <string>

namespace vssauto {

// "Sorvane.StructuredStorage.VSSFiles.1" as registered for CLSID_VSSFiles.
std::u16string VssFilesProgId();

// The message text of hr: this library's table and the system's, first in the language the
// environment variable "LanguageID" names (its value v gives (v & 0x3FF) | 0x400), then in any
// language; empty when there is none. Trailing line ends are dropped.
std::u16string MessageFor(HRESULT hr);

const comrt::MessageTableEntry* MessageTable(size_t* count);

}  // namespace vssauto
