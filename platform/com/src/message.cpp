// Message texts for result codes (FormatMessageW) and the module functions they rely on.
//
// Three sources of texts: the system table below (the standard codes, with the wording people
// know from Windows), strerror for system errors (the errno behind 0x8007xxxx), and message
// tables of modules: registered in-process, or exported by a library as
// `ComrtMessageTable`.
#include <comrt/message.h>

#include <comrt/bstr.h>

#include "internal.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using comrt::MessageTableEntry;

constexpr LANGID kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);

struct SystemText {
    HRESULT hr;
    const char16_t* text;
};

// The standard codes keep these texts, also where a system error maps onto them
// (EACCES is E_ACCESSDENIED).
constexpr SystemText kSystemTexts[] = {
    {S_OK, u"The operation completed successfully."},
    {E_NOTIMPL, u"Not implemented"},
    {E_NOINTERFACE, u"No such interface supported"},
    {E_POINTER, u"Invalid pointer"},
    {E_ABORT, u"Operation aborted"},
    {E_FAIL, u"Unspecified error"},
    {E_UNEXPECTED, u"Catastrophic failure"},
    {E_ACCESSDENIED, u"Access is denied."},
    {E_HANDLE, u"The handle is invalid."},
    {E_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, u"The parameter is incorrect."},
    {CLASS_E_NOAGGREGATION, u"Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, u"ClassFactory cannot supply requested class"},
    {REGDB_E_READREGDB, u"Could not read key from registry"},
    {REGDB_E_WRITEREGDB, u"Could not write key to registry"},
    {REGDB_E_KEYMISSING, u"Could not find the key in the registry"},
    {REGDB_E_INVALIDVALUE, u"Invalid value for registry"},
    {REGDB_E_CLASSNOTREG, u"Class not registered"},
    {REGDB_E_IIDNOTREG, u"Interface not registered"},
    {CONNECT_E_NOCONNECTION, u"There is no connection for this connection ID"},
    {CONNECT_E_ADVISELIMIT, u"This implementation's limit for advisory connections has been reached"},
    {CONNECT_E_CANNOTCONNECT, u"Connection attempt failed"},
    {CONNECT_E_OVERRIDDEN, u"Must use a derived interface to connect"},
    {CO_E_NOTINITIALIZED, u"CoInitialize has not been called."},
    {CO_E_CLASSSTRING, u"Invalid class string"},
    {CO_E_DLLNOTFOUND, u"DLL for class not found"},
    {CO_E_ERRORINDLL, u"Error in the DLL"},
    {RPC_E_CHANGED_MODE, u"Cannot change thread mode after it is set."},
    {RPC_E_TIMEOUT, u"This operation returned because the timeout period expired."},
    {DISP_E_UNKNOWNINTERFACE, u"Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, u"Member not found."},
    {DISP_E_PARAMNOTFOUND, u"Parameter not found."},
    {DISP_E_TYPEMISMATCH, u"Type mismatch."},
    {DISP_E_UNKNOWNNAME, u"Unknown name."},
    {DISP_E_NONAMEDARGS, u"No named arguments."},
    {DISP_E_BADVARTYPE, u"Bad variable type."},
    {DISP_E_EXCEPTION, u"Exception occurred."},
    {DISP_E_OVERFLOW, u"Out of present range."},
    {DISP_E_BADINDEX, u"Invalid index."},
    {DISP_E_UNKNOWNLCID, u"Unknown language."},
    {DISP_E_ARRAYISLOCKED, u"Memory is locked."},
    {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, u"Parameter not optional."},
    {DISP_E_BADCALLEE, u"Invalid callee."},
    {DISP_E_NOTACOLLECTION, u"Does not support a collection."},
    {DISP_E_DIVBYZERO, u"Division by zero."},
    {TYPE_E_REGISTRYACCESS, u"Error accessing the OLE registry."},
    {TYPE_E_LIBNOTREGISTERED, u"Library not registered."},
    {TYPE_E_INVALIDSTATE, u"Invalid state."},
    {TYPE_E_ELEMENTNOTFOUND, u"Element not found."},
    {TYPE_E_CANTLOADLIBRARY, u"Error loading type library/DLL."},
    {STG_E_INVALIDFUNCTION, u"Unable to perform requested operation."},
    {STG_E_FILENOTFOUND, u"The file could not be found."},
    {STG_E_ACCESSDENIED, u"Access Denied."},
    {STG_E_INVALIDPOINTER, u"Invalid pointer error."},
    {STG_E_INVALIDPARAMETER, u"Invalid parameter error."},
    {STG_E_MEDIUMFULL, u"There is insufficient disk space to complete operation."},
};

// ---- Languages ------------------------------------------------------------------------------

WORD Primary(LANGID l) {
    return l & 0x3FF;
}
WORD Sub(LANGID l) {
    return l >> 10;
}

// The user's and the system's default (MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT / _SYS_DEFAULT))
// are the language of the system texts.
LANGID Normalise(LANGID l) {
    if (Primary(l) == LANG_NEUTRAL && (Sub(l) == 1 || Sub(l) == 2)) return kEnglishUS;
    return l;
}

// How well an entry of language `entry` answers a request for `want`: 0 not at all, higher is
// better.
int Match(LANGID entry, LANGID want) {
    if (want == 0) return entry == 0 ? 3 : entry == kEnglishUS ? 2 : 1;
    if (entry == want) return 3;
    if (entry == 0) return 2;
    if (Sub(want) == 0 && Primary(entry) == Primary(want)) return 1;
    return 0;
}

bool Find(const MessageTableEntry* entries, size_t count, DWORD id, LANGID want, std::u16string* out) {
    int best = 0;
    const char16_t* text = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].id != id || !entries[i].text) continue;
        const int m = Match(entries[i].lang, want);
        if (m > best) best = m, text = entries[i].text;
    }
    if (!text) return false;
    *out = text;
    return true;
}

// ---- Module tables --------------------------------------------------------------------------

struct Table {
    const MessageTableEntry* entries;
    size_t count;
};
std::mutex g_tablesMutex;
std::map<HMODULE, std::vector<Table>> g_tables;

thread_local std::string t_moduleError;

link_map* LinkMapOf(HMODULE module) {
    link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

// The table a module exports, if the symbol is the module's own (dlsym also searches the
// libraries the module depends on).
bool FindExported(HMODULE module, DWORD id, LANGID want, std::u16string* out) {
    void* sym = dlsym(module, "ComrtMessageTable");
    if (!sym) return false;
    Dl_info info;
    link_map* owner = nullptr;
    if (!dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != LinkMapOf(module))
        return false;
    auto fn = reinterpret_cast<comrt::PFN_ComrtMessageTable>(sym);
    size_t count = 0;
    const MessageTableEntry* entries = fn(&count);
    return entries && Find(entries, count, id, want, out);
}

bool FindInModule(HMODULE module, DWORD id, LANGID want, std::u16string* out) {
    {
        // A key registered in-process need not be a loaded library, so it is never handed to
        // dlsym: its registered tables are all it has.
        std::lock_guard lock(g_tablesMutex);
        auto it = g_tables.find(module);
        if (it != g_tables.end()) {
            for (const Table& t : it->second) {
                if (Find(t.entries, t.count, id, want, out)) return true;
            }
            return false;
        }
    }
    return module && FindExported(module, id, want, out);
}

// ---- System texts ---------------------------------------------------------------------------

bool FindInSystem(DWORD id, LANGID want, std::u16string* out) {
    if (!Match(kEnglishUS, want)) return false;
    for (const SystemText& t : kSystemTexts) {
        if (static_cast<DWORD>(t.hr) == id) {
            *out = t.text;
            return true;
        }
    }
    // A system error carries an errno, directly or as the Win32 code that stands for it. (A
    // bare small number is not taken for one: 1 is S_FALSE, not EPERM.)
    const int err = ErrnoFromHResult(static_cast<HRESULT>(id));
    if (err <= 0) return false;
    const char* text = strerrordesc_np(err);
    if (!text) return false;
    *out = comrt::Utf8ToUtf16(text);
    out->append(u".");
    return true;
}

bool Lookup(DWORD flags, const void* source, DWORD id, LANGID want, std::u16string* out) {
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) return false;
        *out = static_cast<const char16_t*>(source);
        return true;
    }
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && FindInModule(const_cast<void*>(source), id, want, out)) return true;
    return (flags & FORMAT_MESSAGE_FROM_SYSTEM) && FindInSystem(id, want, out);
}

void TrimLineEnd(std::u16string& s) {
    while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r')) s.pop_back();
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char16_t* lpBuffer,
                     DWORD nSize, void* /*Arguments: inserts are never expanded*/) {
    if (!lpBuffer || nSize == 0) return 0;
    lpBuffer[0] = u'\0';
    std::u16string text;
    try {
        if (!Lookup(dwFlags, lpSource, dwMessageId, Normalise(static_cast<LANGID>(dwLanguageId)), &text)) return 0;
        if (!(dwFlags & FORMAT_MESSAGE_FROM_STRING)) {
            TrimLineEnd(text);
            text += u"\r\n";
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (text.size() + 1 > nSize) {
        errno = ERANGE;
        return 0;
    }
    std::memcpy(lpBuffer, text.data(), text.size() * sizeof(char16_t));
    lpBuffer[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
}

namespace comrt {

void RegisterMessageTable(HMODULE module, const MessageTableEntry* entries, size_t count) {
    if (!entries || count == 0) return;
    std::lock_guard lock(g_tablesMutex);
    g_tables[module].push_back({entries, count});
}

void UnregisterMessageTable(HMODULE module) {
    std::lock_guard lock(g_tablesMutex);
    g_tables.erase(module);
}

std::string MessageText(HRESULT hr) {
    try {
        std::u16string text;
        if (!FindInSystem(static_cast<DWORD>(hr), 0, &text)) return {};
        TrimLineEnd(text);
        return Utf16ToUtf8(text);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::u16string MessageTextFor(HRESULT hr, HMODULE module, LANGID lang, DWORD maxChars) {
    try {
        std::u16string text;
        const DWORD flags =
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
        if (!Lookup(flags, module, static_cast<DWORD>(hr), Normalise(lang), &text)) return {};
        TrimLineEnd(text);
        if (text.size() > maxChars) text.resize(maxChars);
        return text;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

HMODULE ModuleOf(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return nullptr;
    // The program has no name in the link map; its handle is that of dlopen(nullptr).
    const char* name = (map->l_name && map->l_name[0]) ? map->l_name : nullptr;
    HMODULE h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    // The file stays loaded while code in it asks for its module, so the handle outlives the
    // reference taken here.
    dlclose(h);
    return h;
}

HRESULT GetModulePath(const void* address, std::string* path) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!path || !address) return E_POINTER;
        Dl_info info;
        link_map* map = nullptr;
        if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return E_FAIL;
        const char* name = map->l_name;
        char buf[PATH_MAX];
        if (!name || !name[0]) {
            const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
            if (n < 0) return HRESULT_FROM_ERRNO(errno);
            path->assign(buf, static_cast<size_t>(n));
            return S_OK;
        }
        // A library loaded by an absolute name keeps it, as the module file name of Windows does:
        // one loaded through its soname link is registered under the link, which a package
        // upgrade keeps, not under the versioned file that the upgrade replaces.
        if (name[0] == '/') {
            *path = name;
            return S_OK;
        }
        if (!realpath(name, buf)) return HRESULT_FROM_ERRNO(errno);
        *path = buf;
        return S_OK;
    });
}

std::string LastModuleError() {
    return t_moduleError;
}

}  // namespace comrt

HMODULE LoadLibraryW(const char16_t* lpLibFileName) try {
    if (!lpLibFileName) {
        t_moduleError = "no library name given";
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = comrt::Utf16ToUtf8(lpLibFileName);
    if (path.empty() || path[0] != '/') {
        // A relative name would be searched for along the library path: refused, so that no
        // file placed somewhere else is loaded instead.
        t_moduleError = "\"" + path + "\" is not an absolute path; libraries are loaded by absolute path only";
        errno = EINVAL;
        return nullptr;
    }
    HMODULE h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        t_moduleError = why ? why : ("cannot load " + path);
    }
    return h;
} catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
}

int FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) return FALSE;
    return dlclose(hLibModule) == 0 ? TRUE : FALSE;
}

void* GetProcAddress(HMODULE hModule, const char* lpProcName) {
    if (!hModule || !lpProcName) return nullptr;
    return dlsym(hModule, lpProcName);
}
