// How a marshalled interface travels: inside the runtime's own memory stream, never as bytes
// that a reader would turn back into a pointer.
#pragma once

#include <comrt/storage.h>

namespace comrt::detail {

inline constexpr IID IID_IMarshaledInterface = comrt::ParseGuid("{C0A7B1E2-3F4D-4E5A-8B6C-7D8E9F0A1B2C}");

// Answered only by streams made by CoMarshalInterThreadInterfaceInStream.
struct IMarshaledInterface : IUnknown {
    static constexpr const IID& kIID = IID_IMarshaledInterface;
    // Hands out the carried interface queried for iid; the stream then carries nothing.
    virtual HRESULT TakeInterface(REFIID iid, void** ppv) = 0;
};

// A stream that carries one reference to held.
HRESULT CreateMarshalStream(IUnknown* held, IStream** out);

}  // namespace comrt::detail
