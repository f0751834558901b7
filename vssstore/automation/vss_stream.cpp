// CVSSStream: the stream object, IVSSStream one to one over the engine stream, and IStream for
// callers that copy data with the system's stream interface.
#include "automation.h"

#include <comrt/activation.h>

#include <cstring>
#include <vector>

namespace vssauto {

namespace {

HRESULT CopyName(const std::u16string& name, LPOLESTR* out) {
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    // Stat passes this result on, so a failed allocation reaches its caller with a null pwcsName.
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
    return S_OK;
}

}  // namespace

// Both stream interfaces have methods called Read, Write, Seek and SetSize, told apart only by
// argument types. The IStream versions convert their arguments and call the IVSSStream ones, so
// the casts in them also choose the overload; without an exact match a method could call itself.
class CVSSStream final : public comrt::Object<CVSSStream, IVSSStream, ISupportErrorInfo, IStream> {
public:
    explicit CVSSStream(vss::CStream* stream) : stream_(stream) {}

    HRESULT FinalConstruct() { return ftm_.Create(ControllingUnknown()); }
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IVSSStream ? S_OK : S_FALSE; }

    // IVSSStream
    HRESULT Read(BYTE* Data, LONG BytesToRead, LONG* BytesProcessed) override {
        // Unlike the storage object, this class does not test its engine pointer: it must be
        // created with a stream that is not null.
        return Guarded([&] { return stream_->Read(Data, BytesToRead, BytesProcessed); });
    }
    HRESULT Write(BYTE* Data, LONG BytesToWrite, LONG* BytesProcessed) override {
        return Guarded([&] { return stream_->Write(Data, BytesToWrite, BytesProcessed); });
    }
    HRESULT Seek(LONGLONG Position, vssSeekFlags Flags, LONGLONG* NewPosition) override {
        return Guarded([&] { return stream_->Seek(Position, Flags, NewPosition); });
    }
    HRESULT SetSize(LONGLONG Size) override {
        return Guarded([&] { return stream_->SetSize(Size); });
    }
    HRESULT Discard(LONGLONG BytesToDiscard) override {
        return Guarded([&] { return stream_->Discard(BytesToDiscard); });
    }
    HRESULT GetInfo(BSTR* Name, vssFlags* Flags, LONGLONG* Size, LONGLONG* Discarded) override {
        return Guarded([&] {
            std::u16string name;
            int32_t flags = 0;
            int64_t size = 0, discarded = 0;
            // Results are handed out whatever hr says, with an empty name and zeros where the
            // engine filled nothing in.
            HRESULT hr = stream_->GetInfo(&name, &flags, &size, &discarded);
            if (Name) *Name = comrt::AllocBstr(name);
            if (Flags) *Flags = static_cast<vssFlags>(flags);
            if (Size) *Size = size;
            if (Discarded) *Discarded = discarded;
            return hr;
        });
    }
    HRESULT GetProperties(LONG* Identifier, BYTE Properties[24]) override {
        return Guarded([&] { return stream_->GetProperties(Identifier, Properties); });
    }
    HRESULT SetProperties(LONG Identifier, BYTE Properties[24]) override {
        return Guarded([&] { return stream_->SetProperties(Identifier, Properties); });
    }

    // IStream
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        LONG n = 0;
        // The engine counts in signed 32 bits, so a request above 2147483647 bytes is cut to that
        // and ends as a short read, which the count in pcbRead shows.
        const HRESULT hr = Read(static_cast<BYTE*>(pv), static_cast<LONG>(std::min<ULONG>(cb, INT32_MAX)), &n);
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return hr;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        LONG n = 0;
        // The const is cast away only because IVSSStream declares Data as a plain pointer. Long
        // requests are cut as in Read.
        const HRESULT hr = Write(static_cast<BYTE*>(const_cast<void*>(pv)), static_cast<LONG>(std::min<ULONG>(cb, INT32_MAX)), &n);
        if (pcbWritten) *pcbWritten = static_cast<ULONG>(n);
        return hr;
    }
    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        // The origins 0, 1 and 2 (start, current, end) are cast straight to vssSeekFlags, so both
        // numberings have to agree; other values are refused before they can act as other flag
        // bits.
        if (dwOrigin > STREAM_SEEK_END) return E_INVALIDARG;
        LONGLONG position = 0;
        const HRESULT hr = Seek(dlibMove.QuadPart, static_cast<vssSeekFlags>(dwOrigin), &position);
        if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(position);
        return hr;
    }
    // The cast to a signed value selects the IVSSStream overload.
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override { return SetSize(static_cast<LONGLONG>(libNewSize.QuadPart)); }
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        return Guarded([&] {
            // Both counts are cleared first, so they are defined even when a null target ends the
            // call.
            if (pcbRead) pcbRead->QuadPart = 0;
            if (pcbWritten) pcbWritten->QuadPart = 0;
            if (!pstm) return E_POINTER;
            constexpr ULONG kChunk = 65536;
            std::vector<BYTE> buffer(kChunk);
            ULONGLONG readTotal = 0, writtenTotal = 0;
            HRESULT hr = S_OK;
            while (readTotal < cb.QuadPart) {
                // Copies at most 64 KiB a round: for cb = 150000 the rounds ask for 65536, 65536
                // and 18928 bytes.
                const auto want = static_cast<LONG>(std::min<ULONGLONG>(cb.QuadPart - readTotal, kChunk));
                LONG got = 0;
                // Reads from the current position and leaves it after the last byte read; nothing
                // is rewound before or after.
                hr = Read(buffer.data(), want, &got);
                // A successful read of 0 bytes is the end of the stream: hr is still a success
                // then, and a cb beyond the end just copies less.
                if (FAILED(hr) || got == 0) break;
                readTotal += static_cast<ULONG>(got);
                ULONG put = 0;
                hr = pstm->Write(buffer.data(), static_cast<ULONG>(got), &put);
                writtenTotal += put;
                // A short write ends the copy even if it reports success. The bytes read but not
                // written then show as the difference between the two totals.
                if (FAILED(hr) || put == 0 || put < static_cast<ULONG>(got)) break;
            }
            if (pcbRead) pcbRead->QuadPart = readTotal;
            if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
            return hr;
        });
    }
    // Nothing is held back here for a commit, and Revert accordingly has nothing to go back to.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
        if (!pstatstg) return E_POINTER;
        return Guarded([&] {
            *pstatstg = STATSTG{};
            std::u16string name;
            int64_t size = 0;
            stream_->GetInfo(&name, nullptr, &size, nullptr);
            pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size);
            // STGM_READ is 0, so a read-only stream shows only the sharing bits.
            pstatstg->grfMode = stream_->IsReadOnly() ? STGM_SHARE_EXCLUSIVE : STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
            if (!(grfStatFlag & STATFLAG_NONAME)) return CopyName(name, &pstatstg->pwcsName);
            return S_OK;
        });
    }
    HRESULT Clone(IStream** ppstm) override {
        // Cleared so that a caller that overlooks E_NOTIMPL does not use a stale pointer.
        if (ppstm) *ppstm = nullptr;
        return E_NOTIMPL;
    }

private:
    vss::CRef<vss::CStream> stream_;
    comrt::FreeThreadedMarshaler ftm_;
};

HRESULT MakeStreamObject(vss::CStream* stream, IVSSStream** out) {
    // Created without an outer object; the stream goes to the constructor, and the storage object
    // calls this only after the engine reported success.
    return comrt::CreateObject<CVSSStream>(nullptr, IID_IVSSStream, reinterpret_cast<void**>(out), stream);
}

}  // namespace vssauto
