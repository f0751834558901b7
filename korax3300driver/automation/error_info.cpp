// The error-information step and the driver's own message texts (see error_info.h).
#include "automation/error_info.h"

#include "transport/driver_errors.h"
#include "transport/failure_cause.h"

#include <comrt/bstr.h>
#include <comrt/errorinfo.h>
#include <comrt/server.h>
#include <comrt/typeinfo.h>

#include <cstdio>
#include <mutex>

namespace korax3300 {
namespace {

// The family's error-message library, found through its registered type library.
constexpr GUID kErrorLibraryTypeLib = comrt::ParseGuid("{8FA22420-6ECC-11D5-8EFA-005004ED952C}");
// Texts are cut to this many characters, as the system's message formatting is asked for.
constexpr DWORD kMaxText = 1024;

constexpr comrt::MessageTableEntry kDriverTexts[] = {
    {DWORD(KORAX_E_USB_CONNECTION), 0,
     u"The mainframe cannot be reached: no attached mainframe has that name, or the USB connection to it was "
     u"lost.\r\n"},
    {DWORD(KORAX_E_USB_VERSION), 0, u"The device is not a USB 2.0 device.\r\n"},
    {DWORD(KORAX_E_MESSAGE_OVERFLOW), 0, u"The request does not fit into one device message; it was not sent.\r\n"},
    {DWORD(KORAX_E_ALREADY_CONNECTED), 0,
     u"Another mainframe object of this program is connected; disconnect it first.\r\n"},
    {DWORD(KORAX_E_LOGON_REFUSED), 0, u"This user may not log on to this mainframe.\r\n"},
    {DWORD(KORAX_E_LOGON_UNCONFIRMED), 0, u"The mainframe did not confirm the log-on.\r\n"},
    {DWORD(KORAX_E_FIRMWARE_VERSION), 0,
     u"The mainframe's firmware version is 0 or below; only the upgrader may log on.\r\n"},
    {DWORD(KORAX_E_IMAGE_NOT_TAKEN), 0,
     u"The mainframe keeps taking no bytes of the firmware image; the load was ended.\r\n"},
    {DWORD(KORAX_E_ROUTE_FULL), 0, u"The message already has five routing steps; no more can be added.\r\n"},
    {DWORD(KORAX_E_PARAMETER_TEXT), 0,
     u"A text parameter of a device message carries at most 31 characters and no zero character.\r\n"},
    {DWORD(KORAX_E_PARAMETER_BYTES), 0,
     u"A byte-array parameter must be a one-dimensional array of bytes.\r\n"},
    {DWORD(KORAX_E_NO_PARAMETER), 0,
     u"The reply holds no further parameter of that size: it is empty (no reply came) or has been read to its "
     u"end.\r\n"},
};

// The error-message library, loaded at the first failure that needs a text; none when its type
// library is not registered or its file cannot be loaded (then it is looked for again next time).
HMODULE ErrorLibrary() {
    static std::mutex mutex;
    static HMODULE module = nullptr;
    std::lock_guard lock(mutex);
    if (module) return module;
    comrt::BStr path;
    if (FAILED(QueryPathOfRegTypeLib(kErrorLibraryTypeLib, 1, 0, 0, path.GetAddressOf())) || path.Empty())
        return nullptr;
    module = LoadLibraryW(path.Get());
    return module;
}

}  // namespace

std::u16string FailureText(HRESULT hr) {
    if (HMODULE library = ErrorLibrary()) {
        std::u16string text = comrt::MessageTextFor(hr, library, 0, kMaxText);
        if (!text.empty()) return text;
    }
    if (IsDeviceErrorReply(hr)) {
        char text[96];
        std::snprintf(text, sizeof text, "The mainframe refused the request with its error reply 0x%04X.",
                      unsigned(uint32_t(hr) & 0xFFFF));
        return comrt::Utf8ToUtf16(text);
    }
    return comrt::MessageTextFor(hr, comrt::ThisModule(), 0, kMaxText);
}

HRESULT ReportFailure(HRESULT hr, REFIID iid, REFCLSID clsid) {
    // Taken whatever the result, so that no note outlives the method that made it.
    FailureCause cause = TakeFailureCause();
    if (hr == S_OK) return hr;
    std::u16string text = cause.Explains(hr) ? comrt::Utf8ToUtf16(cause.text) : FailureText(hr);
    comrt::SetErrorInfo(iid, comrt::ProgIdOf(clsid), text);
    return hr;
}

const comrt::MessageTableEntry* DriverMessageTable(size_t* count) {
    *count = std::size(kDriverTexts);
    return kDriverTexts;
}

}  // namespace korax3300
