// Message texts for result codes, the FormatMessage of this platform.
//
// FORMAT_MESSAGE_FROM_SYSTEM gives the texts of the standard codes, and for a system error
// 0x8007xxxx the strerror text of the errno behind it (standard codes such as E_OUTOFMEMORY and
// E_INVALIDARG keep their own texts). FORMAT_MESSAGE_FROM_HMODULE searches the message table of
// a module: a loaded library that exports `ComrtMessageTable` (see MessageTableEntry), or one
// registered in-process with RegisterMessageTable. Language 0 means "any".
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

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
// What a library exports as `ComrtMessageTable` (COMRT_EXPORT, so it has C linkage).
using PFN_ComrtMessageTable = const MessageTableEntry* (*)(size_t* count);

// A key with tables registered here answers from them alone (the key need not be a loaded
// library, so its exports are not searched). The entries must stay
// valid until UnregisterMessageTable (or the end of the process). module may be null: the
// program's own table, found by FormatMessageW with a null lpSource.
void RegisterMessageTable(HMODULE module, const MessageTableEntry* entries, size_t count);
void UnregisterMessageTable(HMODULE module);

// The text for hr from the system's tables ("" when none), UTF-8 without the line end, for
// logs and messages.
std::string MessageText(HRESULT hr);
// The text for hr from module's table (when module is given), else the system's, in language
// lang (0: any) as FormatMessageW finds it, without the line end and at most maxChars code
// units; empty when there is none. This is the description servers put into error information.
std::u16string MessageTextFor(HRESULT hr, HMODULE module, LANGID lang = 0, DWORD maxChars = 1024);

// The module (as LoadLibraryW would return it, without adding a reference) and the absolute
// path of the loaded file (library or program) that contains address; pass the address of a
// function or variable of that file. Null / E_FAIL when address is in no loaded file. The path
// of a library is the absolute name it was loaded by (a symbolic link stays the link).
HMODULE ModuleOf(const void* address);
HRESULT GetModulePath(const void* address, std::string* path);
// Why the calling thread's last LoadLibraryW failed, for people.
std::string LastModuleError();
}  // namespace comrt

// Writes at most nSize code units including the NUL; returns the count written without it, 0
// when no text was found (or the buffer is too small). Texts end in CR LF as on Windows.
// Sources: FORMAT_MESSAGE_FROM_STRING (lpSource is the text), FORMAT_MESSAGE_FROM_HMODULE
// (lpSource is the module, then FORMAT_MESSAGE_FROM_SYSTEM if also given). Inserts (%1) are
// never expanded: the text is given as it stands. A language asks for entries of exactly that
// language, entries for any language (0), and with SUBLANG_NEUTRAL any sublanguage of it; the
// user's and the system's default language are English here, the language of the system texts.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char16_t* lpBuffer,
                     DWORD nSize, void* Arguments);

// Modules: dlopen/dlsym/dlclose with the platform's names. Absolute paths only (a relative one
// fails without searching anything); loaded with RTLD_NOW | RTLD_LOCAL.
HMODULE LoadLibraryW(const char16_t* lpLibFileName);
int FreeLibrary(HMODULE hLibModule);
void* GetProcAddress(HMODULE hModule, const char* lpProcName);
