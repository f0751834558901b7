// Firmware image loading: the image read whole from the caller's stream goes to the mainframe
// in blocks of 392 bytes (message 0x1075), each starting where the mainframe's reply to the
// previous one says it stopped taking bytes, and the completion rises from 0 to at most 99 as
// the blocks go out (message 0x4075).
//
// Rules of a load, in LoadModuleImage:
//  1. Every block, the last included, is a full 392 bytes (the last padded with zeros) and
//     every reply is checked: the next block starts at the offset the mainframe reports, so a
//     mainframe that takes fewer bytes than sent gets the rest again and no image byte is lost.
//     The load ends when the mainframe has taken the image's last byte.
//  2. A reply that reports a count outside 0 to 392, a failed block or a failed completion
//     message ends the load with a failure; the mainframe keeps what it has.
//  3. A mainframe that takes no bytes of kMaxFruitlessBlocks blocks in a row ends the load with
//     0x81063604 instead of being sent the same block for ever.
//  4. The wait hint W of a reply makes the loader sleep W / 6000 ms (when that is 1 to 29999)
//     before the next block.
#include "mainframe/mainframe.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"

#include <comrt/memstream.h>
#include <comrt/storage.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korax3300 {
namespace {

constexpr int kMaxFruitlessBlocks = 10;
constexpr LONG kCompletionCeiling = 99;
// A Korax3300 image is a few megabytes; a stream far beyond that is not one.
constexpr uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
constexpr LONG kWaitHintDivisor = 6000;
constexpr LONG kMaxWaitMs = 29999;

// The whole stream: its size from a seek to its end, then every byte from its start. E_FAIL when
// it cannot be sought or read, or is far larger than any image.
HRESULT ReadImage(IStream* stream, std::vector<uint8_t>* bytes) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end)) || FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
        return E_FAIL;
    if (end.QuadPart > kMaxImageBytes) {
        LogEntry("Image of %llu bytes refused: more than %llu", (unsigned long long)end.QuadPart,
                 (unsigned long long)kMaxImageBytes);
        return E_FAIL;
    }
    HRESULT hr = comrt::ReadWholeStream(stream, bytes);
    if (hr == E_OUTOFMEMORY) return hr;
    return SUCCEEDED(hr) && bytes->size() <= kMaxImageBytes ? S_OK : E_FAIL;
}

}  // namespace

HRESULT CMainframe::ImageBlock(std::span<const uint8_t> block, LONG* taken) {
    CMessage m(mainframe_codes::kImageBlock);
    m.AddCharArray(block);
    CReply reply;
    HRESULT hr = Request(m, &reply);
    if (FAILED(hr)) return hr;
    *taken = reply.ReadInt();
    LONG wait = reply.ReadInt() / kWaitHintDivisor;
    if (wait >= 1 && wait <= kMaxWaitMs) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    return S_OK;
}

HRESULT CMainframe::LoadModuleImage(IUnknown* imageStream) {
    ComPtr<IStream> stream;
    if (!imageStream || FAILED(imageStream->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.GetAddressOf()))))
        return E_FAIL;
    std::vector<uint8_t> image;
    {
        std::lock_guard lock(recorderLock_);
        completion_ = 0;
    }
    if (HRESULT hr = ReadImage(stream.Get(), &image); FAILED(hr)) return hr;
    stream.Reset();

    const size_t size = image.size();
    size_t offset = 0, threshold = 0;
    int fruitless = 0;
    std::vector<uint8_t> block(kImageBlockBytes);
    while (offset < size) {
        size_t part = std::min<size_t>(kImageBlockBytes, size - offset);
        std::copy_n(image.begin() + ptrdiff_t(offset), part, block.begin());
        std::fill(block.begin() + ptrdiff_t(part), block.end(), 0);
        LONG taken = 0;
        if (HRESULT hr = ImageBlock(block, &taken); FAILED(hr)) {
            LogEntry("Image load: the block at offset %zu of %zu failed (%08X)", offset, size, uint32_t(hr));
            return E_FAIL;
        }
        if (taken < 0 || taken > kImageBlockBytes) {
            LogEntry("Image load: the mainframe reports %d bytes taken of the block at offset %zu; load ended", taken,
                     offset);
            return E_FAIL;
        }
        if (taken == 0 && ++fruitless >= kMaxFruitlessBlocks) {
            LogEntry("Image load: the mainframe took no bytes of the block at offset %zu %d times; load ended", offset,
                     fruitless);
            return KORAX_E_IMAGE_NOT_TAKEN;
        }
        if (taken > 0) fruitless = 0;
        size_t next = offset + size_t(taken);
        LONG completion = Completion();
        if (next > threshold && completion < kCompletionCeiling) {
            threshold += (size - std::min(next, size)) / size_t(kCompletionCeiling - completion);
            if (FAILED(SetCompletion(completion + 1))) return E_FAIL;
        }
        offset = next;
    }
    return S_OK;
}

LONG CMainframe::Completion() {
    std::lock_guard lock(recorderLock_);
    return completion_;
}

HRESULT CMainframe::SetCompletion(LONG value) {
    std::lock_guard lock(recorderLock_);
    if (value >= 100 || value <= completion_) return S_OK;
    completion_ = value;
    CMessage m(mainframe_codes::kCompletion);
    m.AddInt(value);
    return Request(m, nullptr);
}

}  // namespace korax3300
