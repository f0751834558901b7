// CVSSSupport and CVssStreamSource.
#include "vss_support.h"

#include "image_records.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace flashwright {
namespace {

// Wraps a COM storage library: creates its files object, looks up elements by name, reads whole
// streams into memory and puts failure codes into words. ReadStream works through
// CVssStreamSource, which asks for the stream's size once, on construction, and checks every later
// read against it. Its Status therefore has to be checked before Size is relied on.
char16_t Lower(char16_t c) {
    // Only A to Z are folded, so other letters must match exactly.
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualLower(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

// Reads are made in pieces that fit the interface's 32-bit signed count.
constexpr uint64_t kMaxRead = 0x40000000;

}  // namespace

// The error pointer must not be null, as each failing path writes to it; on success it is left
// untouched.
HRESULT CVSSSupport::CreateFiles(ComPtr<IVSSFiles>& files, std::string* error) {
    files.Reset();
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(CLSID_VSSFiles, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(object.GetAddressOf()));
    if (FAILED(hr)) {
        const std::string why = comrt::LastActivationError();
        *error =
            "the storage library's VSSFiles class cannot be created: " + (why.empty() ? comrt::MessageText(hr) : why);
        return hr;
    }
    // The object is put into its running state before its interface is requested. If OleRun fails,
    // As is not tried, and hr holds whichever failure came first.
    if (FAILED(hr = OleRun(object.Get())) || FAILED(hr = object.As(files))) {
        *error = "the storage library's VSSFiles object does not run: " + comrt::MessageText(hr);
        return hr;
    }
    return S_OK;
}

// Not finding the name gives S_FALSE, which passes SUCCEEDED, so callers must compare with S_OK
// before using exactName.
HRESULT CVSSSupport::FindElement(IVSSStorage* storage, std::u16string_view wanted, std::u16string* exactName) {
    LONG count = 0;
    if (HRESULT hr = storage->GetElementCount(&count); FAILED(hr)) return hr;
    // Elements are numbered from 1 to count inclusive. One whose info cannot be read is skipped
    // rather than ending the search.
    for (LONG i = 1; i <= count; ++i) {
        comrt::BStr name;
        if (FAILED(storage->GetElementInfo(i, name.GetAddressOf(), nullptr, nullptr, nullptr))) continue;
        if (EqualLower(name.View(), wanted)) {
            exactName->assign(name.View());
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CVSSSupport::ReadStream(IVSSStream* stream, std::vector<uint8_t>* bytes) {
    CVssStreamSource source(stream);
    if (FAILED(source.Status())) return source.Status();
    // Checked before the cast, which could otherwise cut off a 64-bit size where size_t has 32
    // bits.
    if (source.Size() > SIZE_MAX / 2) return E_OUTOFMEMORY;
    try {
        bytes->resize(static_cast<size_t>(source.Size()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // If the read fails, the vector keeps its full size with incomplete contents, so use it only
    // on success.
    return source.ReadAt(0, *bytes);
}

std::string CVSSSupport::ErrorText(HRESULT hr, IUnknown* storageObject) {
    // An object's table of functions lies in the library that made it: its message table is
    // found through that address.
    HMODULE module = storageObject ? comrt::ModuleOf(*reinterpret_cast<void* const*>(storageObject)) : nullptr;
    std::string text = comrt::Utf16ToUtf8(comrt::MessageTextFor(hr, module));
    if (text.empty()) text = comrt::MessageText(hr);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    // People get the code only when no text says what it means.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return std::string("error ") + code;
}

CVssStreamSource::CVssStreamSource(IVSSStream* stream) : stream_(stream) {
    LONGLONG size = 0;
    status_ = stream_->GetInfo(nullptr, nullptr, &size, nullptr);
    if (SUCCEEDED(status_) && size < 0) status_ = FW_E_BAD_IMAGE;
    if (SUCCEEDED(status_)) size_ = static_cast<uint64_t>(size);
}

HRESULT CVssStreamSource::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    // Subtracting avoids the overflow that offset + size could cause: with size 100 and offset 90,
    // a request for 20 bytes exceeds the 10 left and is refused.
    if (offset > size_ || buffer.size() > size_ - offset) return FW_E_BAD_IMAGE;
    if (buffer.empty()) return S_OK;
    LONGLONG at = 0;
    HRESULT hr = stream_->Seek(static_cast<LONGLONG>(offset), vssSeekFlags_Begin, &at);
    if (FAILED(hr)) return hr;
    if (static_cast<uint64_t>(at) != offset) return FW_E_BAD_IMAGE;
    size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from done until the buffer
    // is full.
    while (done < buffer.size()) {
        const LONG want = static_cast<LONG>(std::min<uint64_t>(buffer.size() - done, kMaxRead));
        LONG got = 0;
        hr = stream_->Read(buffer.data() + done, want, &got);
        if (FAILED(hr)) return hr;
        if (got <= 0) return FW_E_BAD_IMAGE;  // the stream ended before its size
        // A larger count would push done past the buffer's end.
        if (got > want) return E_UNEXPECTED;
        done += static_cast<size_t>(got);
    }
    return S_OK;
}

}  // namespace flashwright
