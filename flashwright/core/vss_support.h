// CVSSSupport: flashwright's access to the storage library (VssStore) through its automation
// interface, the only way this program reads packages.
//
// The files object is created by class id (VSSFiles); storages and streams are opened
// read-only. Element names are compared in lower case where the package layout says so
// ("images.ini"), and exactly everywhere else. CVssStreamSource lets the image decoders read a
// stream by offset.
#pragma once

#include "image_source.h"

#include "StructuredStorage.h"

#include <comrt/unknown.h>

#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

class CVSSSupport {
public:
    // Creates the storage library's files object: class VSSFiles in any server context, run,
    // asked for IVSSFiles. *error says why it failed (class not registered, library missing).
    static HRESULT CreateFiles(ComPtr<IVSSFiles>& files, std::string* error);

    // The element of `storage` whose name equals `wanted` when both are in lower case (ASCII):
    // S_OK with its exact name, S_FALSE when there is none.
    static HRESULT FindElement(IVSSStorage* storage, std::u16string_view wanted, std::u16string* exactName);

    // The whole stream (its size as GetInfo gives it).
    static HRESULT ReadStream(IVSSStream* stream, std::vector<uint8_t>* bytes);

    // Text for people for a failure of a storage call, from the storage library's message
    // table (found through one of its objects) and the system's.
    static std::string ErrorText(HRESULT hr, IUnknown* storageObject);
};

// A package stream as an image source. The size is asked once, when the source is made.
class CVssStreamSource final : public CImageSource {
public:
    explicit CVssStreamSource(IVSSStream* stream);
    HRESULT Status() const { return status_; }  // the result of asking the size
    uint64_t Size() const override { return size_; }
    HRESULT ReadAt(uint64_t offset, std::span<uint8_t> buffer) override;

private:
    IVSSStream* stream_;  // the caller's reference keeps it alive
    uint64_t size_ = 0;
    HRESULT status_;
};

}  // namespace flashwright
