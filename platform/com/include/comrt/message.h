// Message texts for result codes, the FormatMessage of this platform.
//
// FORMAT_MESSAGE_FROM_SYSTEM gives the texts of the standard codes, and for a system error
// 0x8007xxxx the strerror text of the errno inside (standard codes such as E_OUTOFMEMORY and
// E_INVALIDARG keep their own texts). FORMAT_MESSAGE_FROM_HMODULE searches the message table of
// a module: a loaded library that exports `ComrtMessageTable` (see MessageTableEntry), or one
// registered in-process with RegisterMessageTable. Language 0 means "any".
#pragma once

#include <comrt/types.h>

#include <string>

using LANGID = WORD;
using HMODULE = void*;

constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

namespace comrt {
struct MessageTableEntry {
    DWORD id;        // the HRESULT as unsigned
    LANGID lang;     // 0 for any language
    const char16_t* text;
};
// What a library exports as `ComrtMessageTable`.
using PFN_ComrtMessageTable = const MessageTableEntry* (*)(size_t* count);

void RegisterMessageTable(HMODULE module, const MessageTableEntry* entries, size_t count);

// The text for hr from the system's tables ("" when none), UTF-8, for logs and messages.
std::string MessageText(HRESULT hr);
}  // namespace comrt

// Writes at most nSize code units including the NUL; returns the count written without it, 0
// when no text was found (or the buffer is too small). Texts end in CR LF as on Windows.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char16_t* lpBuffer,
                     DWORD nSize, void* Arguments);

// Modules: dlopen/dlsym/dlclose with the platform's names. Absolute paths only.
HMODULE LoadLibraryW(const char16_t* lpLibFileName);
int FreeLibrary(HMODULE hLibModule);
void* GetProcAddress(HMODULE hModule, const char* lpProcName);
