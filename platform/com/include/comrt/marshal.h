// Marshalling between threads. Every object of this system is free-threaded and lives in the
// one multithreaded apartment, so marshalling hands the same pointer over with a reference:
// the stream returned by CoMarshalInterThreadInterfaceInStream carries it, and
// CoGetInterfaceAndReleaseStream takes it out (querying for the wanted interface) and releases
// the stream. The free-threaded marshaler is an object that answers IMarshal, aggregated by
// objects that want to say they may be used from any thread; nothing here marshals across
// processes, so IMarshal has no operations of its own.
#pragma once

#include <comrt/storage.h>

inline constexpr IID IID_IMarshal = comrt::ParseGuid("{00000003-0000-0000-C000-000000000046}");

struct IMarshal : IUnknown {
    static constexpr const IID& kIID = IID_IMarshal;
};

// punkOuter is the aggregating object: the marshaler's IUnknown delegates every other
// interface to it. *ppunkMarshal is the marshaler's inner (non-delegating) IUnknown.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal);
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, IStream** ppStm);
HRESULT CoGetInterfaceAndReleaseStream(IStream* pStm, REFIID iid, void** ppv);
