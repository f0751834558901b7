// CMainframeList: monitor creation, announcements and the reboot wait.
#include "mainframe_list.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/variant.h>

#include <memory>

namespace flashwright {
namespace {

// The first n characters (code points) of a UTF-16 text, never splitting a surrogate pair.
std::u16string_view CutUtf16(std::u16string_view s, size_t n) {
    size_t units = 0;
    for (size_t chars = 0; units < s.size() && chars < n; ++chars) {
        // A leading surrogate takes the unit after it along; as the last unit it counts alone. The
        // units 'a', D83D, DE00 with n = 2 give a cut at 3 units.
        const bool pair = s[units] >= 0xD800 && s[units] <= 0xDBFF && units + 1 < s.size();
        units += pair ? 2 : 1;
    }
    return s.substr(0, units);
}

// Counts lead bytes and cuts at the first one beyond n, so a character is never split: for the
// bytes C3 A9 29 and n = 1 the cut falls at index 2.
std::string CutUtf8(std::string s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars++ == n) {
            s.resize(i);
            break;
        }
    }
    return s;
}

// The text of argument `index` counted from the first (rgvarg holds them last first).
std::u16string ArgumentText(const DISPPARAMS* params, UINT index) {
    if (!params || index >= params->cArgs) return {};
    // With two arguments, index 0 reads rgvarg[1] and index 1 reads rgvarg[0].
    const VARIANT& v = params->rgvarg[params->cArgs - 1 - index];
    if (v.vt == VT_BSTR) return std::u16string(comrt::View(v.bstrVal));
    if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal) return std::u16string(comrt::View(*v.pbstrVal));
    VARIANT text;
    VariantInit(&text);
    std::u16string out;
    // The text is copied out before VariantClear frees the converted string; a failed conversion
    // gives an empty text.
    if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR))) out = comrt::View(text.bstrVal);
    VariantClear(&text);
    return out;
}

}  // namespace

// The parts can reach 99 + 3 + 99 + 2 = 203 characters, so the joined text needs its own cut to
// 199.
std::string CMainframeList::EntryText(std::u16string_view address, std::u16string_view name) {
    const std::string a = comrt::Utf16ToUtf8(CutUtf16(address, kMaxEventText));
    const std::string n = comrt::Utf16ToUtf8(CutUtf16(name, kMaxEventText));
    return CutUtf8(a + " ( " + n + " )", kMaxEntryText);
}

std::string CMainframeList::EntryKey(std::u16string_view name) {
    return CutUtf8("( " + comrt::Utf16ToUtf8(CutUtf16(name, kMaxEventText)) + " )", kMaxEntryText);
}

HRESULT CMainframeList::CreateMonitor(const CLSID& clsid) {
    // The old sink and monitor go first, so a failure further down does not leave the previous
    // monitor in place.
    ShutDown();
    ComPtr<IDrvConfigurationMonitor> monitor;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDrvConfigurationMonitor,
                                  reinterpret_cast<void**>(monitor.GetAddressOf()));
    if (FAILED(hr)) return hr;
    if (!monitor) return E_NOINTERFACE;
    (void)OleRun(monitor.Get());
    hr = Sink::Create(this, &CMainframeList::OnEvent, monitor.Get(), std::addressof(sink_));
    if (FAILED(hr)) return hr;
    // Stored only once the sink exists; on an earlier return the local pointer releases the new
    // object.
    monitor_ = std::move(monitor);
    return S_OK;
}

void CMainframeList::NewMainframe(std::u16string_view address, std::u16string_view name) {
    // Called before the lock is taken, so the interface call never runs under waitMutex_, and the
    // entry is announced before a waiter wakes.
    ui_.MainframeAnnounced(EntryText(address, name));
    std::lock_guard lock(waitMutex_);
    if (!waitEvent_) return;
    const size_t at = awaited_.find(EntryKey(name));
    // The key "( M1 )" is found at 3 in "A1 ( M1 )" and signals. Position 0 means no address
    // stands before it and does not count. The address is not compared, so a mainframe that
    // returns under another one still matches.
    if (at != std::string::npos && at > 0) waitEvent_->Set();
}

void CMainframeList::ArmRebootWait(os::AutoResetEvent* event, std::string awaitedText) {
    std::lock_guard lock(waitMutex_);
    // The event stays the caller's and must live until DisarmRebootWait returns. Set runs under
    // the same lock, so no announcement touches the event after that.
    waitEvent_ = event;
    awaited_ = std::move(awaitedText);
}

void CMainframeList::DisarmRebootWait() {
    std::lock_guard lock(waitMutex_);
    waitEvent_ = nullptr;
    awaited_.clear();
}

void CMainframeList::ShutDown() {
    if (sink_) {
        // The sink is shut down while the monitor it is advised on is still held. A second call
        // finds both pointers empty and does nothing.
        sink_->ShutDown();
        sink_.Reset();
    }
    monitor_.Reset();
}

HRESULT CMainframeList::OnEvent(Sink*, DISPID dispid, WORD, DISPPARAMS* params, VARIANT*) {
    if (dispid == 1) NewMainframe(ArgumentText(params, 0), ArgumentText(params, 1));
    return S_OK;  // MainframeDisconnected, MainframeOccupied, MainframeFree: nothing to do
}

}  // namespace flashwright
