// The memory stream (see comrt/memstream.h), which also carries marshalled interfaces.
#include <comrt/memstream.h>

#include <comrt/object.h>

#include "marshal_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace comrt::detail {

namespace {

// Streams are addressed with 64-bit positions, but a vector holds at most what memory does.
constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());

// State shared by a stream and its clones, alive until the last of them goes. The mutex also
// guards the position of each stream that uses these bytes.
struct Bytes {
    std::mutex mutex;
    std::vector<BYTE> data;
    // Stays true after the interface is taken, which lets TakeInterface tell a stream that never
    // carried one from a stream already emptied.
    bool carrier = false;        // made to carry an interface (by CoMarshalInterThreadInterfaceInStream)
    ComPtr<IUnknown> marshaled;  // the interface it carries, until it is taken out
};

}  // namespace

// Each object is a separate position over shared Bytes, so data written through one clone is
// visible to the others while their positions move independently. Plain and carrying streams are
// the same class; only the carrier flag tells them apart.
class CMemoryStream final : public Object<CMemoryStream, IStream, IMarshaledInterface> {
public:
    explicit CMemoryStream(std::shared_ptr<Bytes> bytes, uint64_t position = 0)
        : bytes_(std::move(bytes)), position_(position) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(bytes_->mutex);
        const uint64_t size = bytes_->data.size();
        // The position may lie past the end after a Seek or after a clone shrank the data, so it
        // is compared first to keep the subtraction from wrapping. With 10 bytes and position 8, a
        // request for 5 gives 2; at position 12 it gives 0, still with S_OK.
        const ULONG n = position_ >= size ? 0 : static_cast<ULONG>(std::min<uint64_t>(cb, size - position_));
        if (n) std::memcpy(pv, bytes_->data.data() + position_, n);
        position_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(bytes_->mutex);
        // Subtracting from kMaxSize instead of adding to position_ keeps the check itself from
        // overflowing.
        if (position_ > kMaxSize - cb) return STG_E_MEDIUMFULL;
        const uint64_t end = position_ + cb;
        try {
            // Writing past the end fills the gap with zeros: with 4 bytes and position 10, writing
            // 3 makes 13 bytes, of which 4 to 9 are zero. resize can throw length_error as well as
            // bad_alloc, hence the wide catch.
            if (end > bytes_->data.size()) bytes_->data.resize(static_cast<size_t>(end));
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
        if (cb) std::memcpy(bytes_->data.data() + position_, pv, cb);
        position_ = end;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard lock(bytes_->mutex);
        int64_t base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<int64_t>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<int64_t>(bytes_->data.size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        int64_t target;
        // A target past the end is allowed and does not grow the data until something is written
        // there. From the end of 10 bytes, a move of -3 gives 7 and a move of -11 is refused,
        // leaving the position as it was.
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
        std::lock_guard lock(bytes_->mutex);
        try {
            // Positions stay where they are, in this stream and its clones, even if the data now
            // ends before them. Added bytes are zero.
            bytes_->data.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Copies from the current position until cb bytes, the end of the data or a failure. With
    // 100000 bytes left and cb at 70000, it moves chunks of 65536 and 4464. The lock is taken per
    // chunk, so a concurrent writer can change the data in between.
    HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!dest) return STG_E_INVALIDPOINTER;
        uint64_t read = 0, written = 0;
        BYTE chunk[65536];
        HRESULT hr = S_OK;
        while (read < cb.QuadPart) {
            ULONG got = 0;
            // The destination may share these bytes (a clone): no lock is held while it writes.
            Read(chunk, static_cast<ULONG>(std::min<uint64_t>(sizeof chunk, cb.QuadPart - read)), &got);
            // Read cannot fail here because chunk is not null, so zero bytes is the only sign of
            // the end.
            if (got == 0) break;
            read += got;
            ULONG put = 0;
            hr = dest->Write(chunk, got, &put);
            written += put;
            if (FAILED(hr)) break;
            // A destination that reports success but takes less than offered would otherwise lose
            // data silently. The read count still includes the whole chunk, as this stream has
            // already moved past it.
            if (put < got) {
                hr = STG_E_MEDIUMFULL;
                break;
            }
        }
        if (pcbRead) pcbRead->QuadPart = read;
        if (pcbWritten) pcbWritten->QuadPart = written;
        return hr;
    }

    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }  // every write is direct: nothing to undo
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        // Clearing the structure also leaves the name null, whatever the flags ask for, so the
        // caller has no name to free.
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        std::lock_guard lock(bytes_->mutex);
        st->cbSize.QuadPart = bytes_->data.size();
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        uint64_t position;
        {
            std::lock_guard lock(bytes_->mutex);
            position = position_;
        }
        // The clone shares the bytes and also any carried interface, which can therefore be taken
        // once among all clones together.
        return CreateObject<CMemoryStream>(nullptr, IID_IStream, reinterpret_cast<void**>(out), bytes_, position);
    }

    // IMarshaledInterface
    HRESULT TakeInterface(REFIID iid, void** ppv) override {
        // Declared outside the locked block so that the object's QueryInterface and Release run
        // without the lock.
        ComPtr<IUnknown> held;
        {
            std::lock_guard lock(bytes_->mutex);
            if (!bytes_->carrier) return E_INVALIDARG;  // a plain memory stream carries nothing
            // The stream gives up its reference before the query, so a failed QueryInterface also
            // uses it up and a second attempt gets E_UNEXPECTED.
            held = std::move(bytes_->marshaled);
        }
        if (!held) return E_UNEXPECTED;  // already taken: a marshalled reference is taken once
        return held->QueryInterface(iid, ppv);
    }

    static HRESULT Create(std::span<const BYTE> initial, ComPtr<IUnknown> marshaled, IStream** out) {
        try {
            auto bytes = std::make_shared<Bytes>();
            bytes->data.assign(initial.begin(), initial.end());
            // Must come before the move below, which leaves marshaled null.
            bytes->carrier = marshaled != nullptr;
            bytes->marshaled = std::move(marshaled);
            return CreateObject<CMemoryStream>(nullptr, IID_IStream, reinterpret_cast<void**>(out), std::move(bytes));
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
    }

private:
    std::shared_ptr<Bytes> bytes_;
    uint64_t position_;  // guarded by bytes_->mutex
};

HRESULT CreateMarshalStream(IUnknown* held, IStream** out) {
    // The stream takes its own reference to held; the caller keeps its own.
    return CMemoryStream::Create({}, held, out);
}

}  // namespace comrt::detail

namespace comrt {

HRESULT CreateMemoryStream(std::span<const BYTE> initial, IStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    // With no interface to carry, the carrier flag stays false and TakeInterface refuses the
    // stream.
    return detail::CMemoryStream::Create(initial, nullptr, stream);
}

// Works with any IStream, not just the one above. The stream is rewound first and left at its end,
// the old position is not restored, and after a failure bytes may hold the part read so far.
HRESULT ReadWholeStream(IStream* stream, std::vector<BYTE>* bytes) {
    if (!stream || !bytes) return E_POINTER;
    bytes->clear();
    HRESULT hr = stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    BYTE chunk[65536];
    for (;;) {
        ULONG got = 0;
        hr = stream->Read(chunk, sizeof chunk, &got);
        if (FAILED(hr)) return hr;
        // Only an empty read ends the loop, since a stream may return less than asked before its
        // end. 100000 bytes from a memory stream arrive as 65536, 34464 and 0.
        if (got == 0) return S_OK;
        try {
            bytes->insert(bytes->end(), chunk, chunk + got);
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
    }
}

}  // namespace comrt
