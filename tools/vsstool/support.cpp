// vsstool: error texts, creating VSSFiles, and the coding of element names as file names.
#include "vsstool.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>
#include <comrt/registry.h>
#include <os/module.h>

#include <filesystem>

namespace vsstool {

namespace {

// The loaded storage library, whose message table holds the texts of its own result codes.
HMODULE g_server = nullptr;

}  // namespace

// Asks the storage library's message table and the system's first, once CreateVssFiles has set
// g_server; before that, or when no text is found, comrt::MessageText is used. The code is added
// in any case, as in "text (0x81016002)", or "error 0x81016002" when there is no text.
std::string ErrorText(HRESULT hr) {
    char16_t buffer[1024];
    DWORD n = 0;
    // The texts are fetched without arguments, so IGNORE_INSERTS is needed to leave placeholders
    // such as %1 as they are.
    if (g_server)
        n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, g_server,
                           static_cast<DWORD>(hr), 0, buffer, 1024, nullptr);
    std::string text = n ? comrt::Utf16ToUtf8(std::u16string_view(buffer, n)) : comrt::MessageText(hr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

// Prints the error and returns the matching exit code, so callers can write "return Fail(...)".
// Result codes without a case of their own give kExitFailed.
int Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "vsstool: %s: %s\n", what.c_str(), ErrorText(hr).c_str());
    switch (hr) {
        case COMRT_HR(0x81016002): return kExitNotFound;    // VSS_E_NOTFOUND
        case COMRT_HR(0x81016005): return kExitFormat;      // VSS_E_INVALIDFORMAT
        case HRESULT_FROM_ERRNO(ENOENT): return kExitNotFound;
        default: return kExitFailed;
    }
}

// Tries the registered class first and falls back to the library file only when the class is not
// registered; other errors are returned as they are. On success it also sets g_server, on which
// ErrorText depends.
HRESULT CreateVssFiles(ComPtr<IVSSFiles>& files) {
    HRESULT hr = CoCreateInstance(CLSID_VSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IVSSFiles,
                                  reinterpret_cast<void**>(files.ReleaseAndGetAddressOf()));
    std::string path;
    if (SUCCEEDED(hr)) {
        // The object already exists here; the path is looked up only to load the library's
        // messages. Without it g_server is left alone.
        path = comrt::registry::GetValue("CLSID\\" + comrt::GuidToString(CLSID_VSSFiles) + "\\InprocServer32").value_or("");
    } else if (hr == REGDB_E_CLASSNOTREG) {
        // Not registered: the library of the same build, beside the program or in ../lib.
        std::string self;
        os::GetExecutablePath(&self);
        const std::filesystem::path bin = std::filesystem::path(self).parent_path();
        // For a program in /opt/x/bin this tries /opt/x/bin/libVssStore.so, then
        // /opt/x/lib/libVssStore.so, and takes the first that exists.
        for (const auto& candidate : {bin / "libVssStore.so", bin.parent_path() / "lib" / "libVssStore.so"}) {
            if (std::filesystem::exists(candidate)) {
                path = candidate.string();
                break;
            }
        }
        if (path.empty()) return hr;
        HMODULE module = LoadLibraryW(comrt::Utf8ToUtf16(path).c_str());
        auto get = module ? reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(module, "DllGetClassObject")) : nullptr;
        // hr still holds REGDB_E_CLASSNOTREG here, so a library that cannot be used is reported as
        // a class that is not registered.
        if (!get) return hr;
        ComPtr<IClassFactory> factory;
        hr = get(CLSID_VSSFiles, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(nullptr, IID_IVSSFiles, reinterpret_cast<void**>(files.ReleaseAndGetAddressOf()));
    }
    if (SUCCEEDED(hr) && !path.empty()) g_server = LoadLibraryW(comrt::Utf8ToUtf16(path).c_str());
    return hr;
}

// Works on UTF-8 bytes and escapes '/', '%' and NUL: "50%/a" becomes "50%25%2Fa". Escaping '%'
// itself is what lets DecodeFileName tell an escape from a literal percent sign.
std::string EncodeFileName(const std::u16string& name) {
    const std::string utf8 = comrt::Utf16ToUtf8(name);
    std::string out;
    for (char c : utf8) {
        if (c == '/' || c == '%' || c == '\0') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    // These two names would mean the folder itself or its parent, which would let an element land
    // outside its own folder.
    if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
    if (out.empty()) out = "%00";  // an element without a name (only damaged files have one)
    return out;
}

std::u16string DecodeFileName(std::string_view file) {
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        // A '%' without two hex digits after it is kept literally: in "a%2" the '%' is at index 1,
        // and 1 + 2 is not below the size 3. "%2E" at index 0 passes and becomes ".".
        if (file[i] == '%' && i + 2 < file.size() + 0 && std::isxdigit(static_cast<unsigned char>(file[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(file[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(file.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += file[i];
        }
    }
    // Reverses the "%00" that stands for an empty name. The length is given explicitly because the
    // literal "\0" would compare as an empty string.
    if (out == std::string(1, '\0')) out.clear();
    return comrt::Utf8ToUtf16(out);
}

}  // namespace vsstool
