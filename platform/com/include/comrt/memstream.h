// A read-write IStream over bytes in memory: for handing data to an interface that takes a
// stream, for tests, and as the carrier of marshalled interfaces.
//
// It grows on writes (a gap left by seeking past the end reads as zeros), seeks from the start,
// the current position or the end (STREAM_SEEK_END adds the offset to the size, as IStream
// does), and its clones share the bytes but keep their own position. It may be used from any
// thread; each call is atomic.
#pragma once

#include <comrt/storage.h>

#include <span>
#include <vector>

namespace comrt {

HRESULT CreateMemoryStream(std::span<const BYTE> initial, IStream** stream);

// Every byte of a stream from its start, leaving its position at the end (any IStream).
HRESULT ReadWholeStream(IStream* stream, std::vector<BYTE>* bytes);

}  // namespace comrt
