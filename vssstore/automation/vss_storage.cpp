// CVSSStorage and CVSSRootStorage: the storage objects. IVSSStorage runs the engine storage's
// operations; IStorage maps the system's storage calls onto them for callers that copy trees.
// The root object of a file also keeps the name the file was opened with, its byte array and a
// file time to stamp on it when the object goes.
#include "automation.h"

#include "engine/stream_byte_array.h"

#include <comrt/activation.h>
#include <comrt/dispatch_impl.h>

#include <cstring>

namespace vssauto {

namespace {

// The four create and open methods answer S_OK under vssFlags_NoErrorReturn, whatever happened.
HRESULT FlagsResult(HRESULT hr, LONG flags) { return (flags & vss::vssFlags_NoErrorReturn) ? S_OK : hr; }

// grfMode of IStorage as flags: read-write when either of its two low bits asks for writing.
vssFlags ModeFlags(DWORD grfMode) {
    // Only the access bits count; sharing and creation bits are dropped. STGM_READWRITE |
    // STGM_SHARE_EXCLUSIVE is 0x12, and 0x12 & 3 = 2 gives read-write, while STGM_SHARE_EXCLUSIVE
    // alone (0x10) gives 0.
    return static_cast<vssFlags>((grfMode & 3) ? vss::vssFlags_AccessReadWrite : 0);
}

// The copy comes from the COM task allocator because the caller of Stat frees pwcsName with
// CoTaskMemFree.
HRESULT CopyName(const std::u16string& name, LPOLESTR* out) {
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (!*out) return E_OUTOFMEMORY;
    // The extra character is the terminator, which c_str() guarantees: a name of 3 characters
    // copies 4, or 8 bytes.
    std::memcpy(*out, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
    return S_OK;
}

}  // namespace

// Derived is the concrete class itself and has to supply RememberFileTime and OpenedName, which
// SetElementTimes and Stat reach by static_cast instead of virtual calls. The IStorage methods
// that create, open, destroy and rename convert their arguments and then call the IVSSStorage
// overload of the same name, so the engine is driven from one place.
template <class Derived>
class CVSSStorageImpl : public comrt::Object<Derived, comrt::DispatchImpl<IVSSStorage>, ISupportErrorInfo, IStorage> {
public:
    explicit CVSSStorageImpl(vss::CStorage* storage) : storage_(storage) {}

    // The marshaler is tied to the object's controlling unknown, so it is set up here, after
    // construction, and its failure can be returned as a result.
    HRESULT FinalConstruct() { return ftm_.Create(this->ControllingUnknown()); }
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return ftm_.Query(riid, ppv); }
    // The pointer is borrowed: it is good only as long as this object or another holder keeps the
    // engine storage.
    vss::CStorage* Engine() const { return storage_.Get(); }

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IVSSStorage ? S_OK : S_FALSE; }

    // IVSSStorage
    HRESULT CreateStream(BSTR Name, vssFlags Flags, IVSSStream** Stream) override {
        // Cleared before anything can fail: under vssFlags_NoErrorReturn a failed call still
        // answers S_OK, and the null pointer is then the caller's only sign of it.
        if (Stream) *Stream = nullptr;
        // FlagsResult stands outermost so that the flag also covers the early returns inside, such
        // as E_FAIL and VSS_E_NULLOUTPUT.
        return FlagsResult(Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            if (Flags & vss::vssFlags_TypeStorage) return E_INVALIDARG;
            // Tested before the engine is called, so no element is created that could not be
            // handed out.
            if (!Stream) return vss::VSS_E_NULLOUTPUT;
            // The converted name is kept in a local so that it outlives the engine call that
            // NameArg's result goes to.
            const std::u16string name = NameOf(Name);
            vss::CRef<vss::CStream> created;
            HRESULT hr = storage_->CreateStream(NameArg(Name, name), Flags, &created);
            return SUCCEEDED(hr) ? MakeStreamObject(created.Get(), Stream) : hr;
        }), Flags);
    }
    HRESULT OpenStream(BSTR Name, vssFlags Flags, IVSSStream** Stream) override {
        if (Stream) *Stream = nullptr;
        return FlagsResult(Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            // As in CreateStream, a missing result pointer is refused before the engine opens
            // anything.
            if (!Stream) return vss::VSS_E_NULLOUTPUT;
            const std::u16string name = NameOf(Name);
            vss::CRef<vss::CStream> opened;
            HRESULT hr = storage_->OpenStream(NameArg(Name, name), Flags, &opened);
            return SUCCEEDED(hr) ? MakeStreamObject(opened.Get(), Stream) : hr;
        }), Flags);
    }
    HRESULT CreateStorage(BSTR Name, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return FlagsResult(Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            if (!Storage) return vss::VSS_E_NULLOUTPUT;
            const std::u16string name = NameOf(Name);
            vss::CRef<vss::CStorage> created;
            HRESULT hr = storage_->CreateStorage(NameArg(Name, name), Flags, &created);
            // The wrapper is made only on success; created is a local reference that goes when the
            // lambda returns, so from then on the new object's storage_ has to keep the engine
            // storage.
            return SUCCEEDED(hr) ? MakeStorageObject(created.Get(), Storage) : hr;
        }), Flags);
    }
    HRESULT OpenStorage(BSTR Name, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return FlagsResult(Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            if (!Storage) return vss::VSS_E_NULLOUTPUT;
            const std::u16string name = NameOf(Name);
            vss::CRef<vss::CStorage> opened;
            HRESULT hr = storage_->OpenStorage(NameArg(Name, name), Flags, &opened);
            return SUCCEEDED(hr) ? MakeStorageObject(opened.Get(), Storage) : hr;
        }), Flags);
    }
    HRESULT DestroyElement(BSTR Name) override {
        return Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            const std::u16string name = NameOf(Name);
            return storage_->DestroyElement(NameArg(Name, name));
        });
    }
    HRESULT RenameElement(BSTR Name, BSTR NewName) override {
        return Guarded([&]() -> HRESULT {
            if (!storage_) return E_FAIL;
            const std::u16string name = NameOf(Name), newName = NameOf(NewName);
            // Both names are converted before the engine sees either, and each is passed with its
            // original BSTR.
            return storage_->RenameElement(NameArg(Name, name), NameArg(NewName, newName));
        });
    }
    HRESULT GetElementCount(LONG* Count) override {
        if (!storage_) return E_FAIL;
        if (!Count) return E_POINTER;
        return storage_->GetElementCount(Count);
    }
    HRESULT GetElementInfo(LONG ElementIndex, BSTR* Name, vssFlags* Flags, LONGLONG* Size, LONGLONG* Discarded) override {
        return Guarded([&]() -> HRESULT {
            // Cleared ahead of the storage_ test so that the caller never frees a stale string
            // after E_FAIL; the other results keep their old values in that case.
            if (Name) *Name = nullptr;
            if (!storage_) return E_FAIL;
            std::u16string name;
            int32_t flags = 0;
            int64_t size = 0, discarded = 0;
            // The results below are handed out whatever hr says. The locals start empty and zero,
            // so a call that fills nothing in yields an empty name and zeros.
            const HRESULT hr = storage_->GetElementInfo(ElementIndex, &name, &flags, &size, &discarded);
            if (Name) *Name = comrt::AllocBstr(name);  // empty for a bad index
            if (Flags) *Flags = static_cast<vssFlags>(flags);
            if (Size) *Size = size;
            if (Discarded) *Discarded = discarded;
            return hr;
        });
    }
    HRESULT GetInfo(BSTR* Name, vssFlags* Flags) override {
        return Guarded([&]() -> HRESULT {
            if (Name) *Name = nullptr;
            if (!storage_) return E_FAIL;
            std::u16string name;
            int32_t flags = 0;
            // The last two arguments are null because this interface has no size or discarded
            // count to return for a storage.
            const HRESULT hr = storage_->GetInfo(&name, &flags, nullptr, nullptr);
            if (Name) *Name = comrt::AllocBstr(name);
            if (Flags) *Flags = static_cast<vssFlags>(flags);
            return hr;
        });
    }
    // The array bound is not enforced by the language: Properties is a plain pointer here, and the
    // caller has to supply room for 24 bytes. The same holds for the three methods that follow.
    HRESULT GetElementProperties(LONG ElementIndex, LONG* Identifier, BYTE Properties[24]) override {
        if (!storage_) return E_FAIL;
        return storage_->GetElementProperties(ElementIndex, Identifier, Properties);
    }
    HRESULT SetElementProperties(LONG ElementIndex, LONG Identifier, BYTE Properties[24]) override {
        if (!storage_) return E_FAIL;
        return storage_->SetElementProperties(ElementIndex, Identifier, Properties);
    }
    HRESULT GetProperties(LONG* Identifier, BYTE Properties[24]) override {
        if (!storage_) return E_FAIL;
        return storage_->GetProperties(Identifier, Properties);
    }
    HRESULT SetProperties(LONG Identifier, BYTE Properties[24]) override {
        if (!storage_) return E_FAIL;
        return storage_->SetProperties(Identifier, Properties);
    }
    HRESULT Flush() override {
        if (!storage_) return E_FAIL;
        return Guarded([&] { return storage_->Flush(); });
    }

    // IStorage
    HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD, DWORD, IStream** ppstm) override {
        // The three arguments select the IVSSStorage overload. ModeFlags never sets
        // vssFlags_NoErrorReturn, so a failure comes back as an error here. The Bstr temporary
        // lives until the inner call has returned.
        return Query<IStream>([&](IVSSStream** s) { return CreateStream(Bstr(pwcsName), ModeFlags(grfMode), s); }, ppstm);
    }
    HRESULT OpenStream(const OLECHAR* pwcsName, void*, DWORD grfMode, DWORD, IStream** ppstm) override {
        return Query<IStream>([&](IVSSStream** s) { return OpenStream(Bstr(pwcsName), ModeFlags(grfMode), s); }, ppstm);
    }
    HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD, DWORD, IStorage** ppstg) override {
        return Query<IStorage>([&](IVSSStorage** s) { return CreateStorage(Bstr(pwcsName), ModeFlags(grfMode), s); }, ppstg);
    }
    // The priority storage and the exclusion list are ignored; only the name and the access bits
    // of grfMode have an effect.
    HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage*, DWORD grfMode, SNB, DWORD, IStorage** ppstg) override {
        return Query<IStorage>([&](IVSSStorage** s) { return OpenStorage(Bstr(pwcsName), ModeFlags(grfMode), s); }, ppstg);
    }
    // Exclusions are not honoured. Every element is copied (storages with their contents); the
    // end of the walk answers E_NOTIMPL, a source or destination element that cannot be had
    // E_POINTER.
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage* pstgDest) override {
        return Guarded([&]() -> HRESULT {
            if (!storage_ || !pstgDest) return E_POINTER;
            ComPtr<IVSSStorage> vssDest;
            // The result is not needed: vssDest stays null for a destination of another
            // implementation, and that decides below how storages are created.
            pstgDest->QueryInterface(IID_IVSSStorage, reinterpret_cast<void**>(vssDest.GetAddressOf()));
            LONG count = 0;
            storage_->GetElementCount(&count);
            // Element indexes start at 1. As count starts at 0, a count that cannot be had means
            // an empty walk.
            for (LONG i = 1; i <= count; ++i) {
                std::u16string name;
                int32_t flags = 0;
                int64_t size = 0;
                storage_->GetElementInfo(i, &name, &flags, &size, nullptr);
                comrt::BStr bname(name);
                if (flags & vss::vssFlags_TypeStorage) {
                    ComPtr<IStorage> target;
                    if (vssDest) {
                        ComPtr<IVSSStorage> made;
                        // A destination of this library gets the source's flags apart from the
                        // access bits, which describe how an element is opened. The plain IStorage
                        // branch below has no way to pass them on.
                        if (FAILED(vssDest->CreateStorage(bname.Get(), static_cast<vssFlags>(flags & ~vss::vssFlags_AccessMask) , made.GetAddressOf())) ||
                            FAILED(made.As(target)))
                            return E_POINTER;
                    } else if (FAILED(pstgDest->CreateStorage(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, target.GetAddressOf()))) {
                        return E_POINTER;
                    }
                    ComPtr<IVSSStorage> source;
                    ComPtr<IStorage> sourceStorage;
                    // The BSTR overload returns an IVSSStorage, so its IStorage side has to be
                    // asked for before CopyTo can be called on it.
                    if (FAILED(OpenStorage(bname.Get(), static_cast<vssFlags>(vss::vssFlags_OpenStorageReadOnly), source.GetAddressOf())) ||
                        FAILED(source.As(sourceStorage)))
                        return E_POINTER;
                    // The nested result is dropped because even a complete walk answers E_NOTIMPL;
                    // testing it for failure would stop the copy after the first storage.
                    sourceStorage->CopyTo(0, nullptr, nullptr, target.Get());
                } else {
                    ComPtr<IStream> target;
                    // Streams are created through IStorage for either kind of destination, so the
                    // source stream's flags are not carried over.
                    if (FAILED(pstgDest->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, target.GetAddressOf())))
                        return E_POINTER;
                    ComPtr<IVSSStream> source;
                    ComPtr<IStream> sourceStream;
                    // Opened for reading only, since the copy does not change the source.
                    if (FAILED(OpenStream(bname.Get(), static_cast<vssFlags>(vss::vssFlags_OpenStreamReadOnly), source.GetAddressOf())) ||
                        FAILED(source.As(sourceStream)))
                        return E_POINTER;
                    ULARGE_INTEGER n{static_cast<ULONGLONG>(size)};
                    sourceStream->CopyTo(target.Get(), n, nullptr, nullptr);
                }
            }
            return E_NOTIMPL;
        });
    }
    HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
    // Answers S_OK without calling Flush; a caller that wants the engine storage flushed uses
    // Flush of IVSSStorage.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) override {
        if (ppenum) *ppenum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DestroyElement(const OLECHAR* pwcsName) override {
        // The Bstr wrapper matters: its conversion yields a BSTR, which picks the BSTR overload.
        // Passing pwcsName directly would pick this method again and recurse without end.
        DestroyElement(Bstr(pwcsName));
        return S_OK;
    }
    HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override {
        comrt::BStr oldName = comrt::BStr(ViewOf(pwcsOldName)), newName = comrt::BStr(ViewOf(pwcsNewName));
        // Get() yields BSTRs, so this reaches the BSTR overload and not this method. A null name
        // is passed on as null, not as an empty string.
        RenameElement(pwcsOldName ? oldName.Get() : nullptr, pwcsNewName ? newName.Get() : nullptr);
        return S_OK;
    }
    HRESULT SetElementTimes(const OLECHAR*, const FILETIME* pctime, const FILETIME*, const FILETIME*) override {
        // Only the creation time is used, and the element name is not looked at. The root object
        // keeps the time for its file; other storage objects ignore it.
        static_cast<Derived*>(this)->RememberFileTime(pctime);
        return S_OK;
    }
    HRESULT SetClass(REFCLSID) override { return S_OK; }
    HRESULT SetStateBits(DWORD, DWORD) override { return S_OK; }
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
        if (!pstatstg) return E_POINTER;
        return Guarded([&]() -> HRESULT {
            *pstatstg = STATSTG{};
            if (!storage_) return E_FAIL;
            std::u16string name;
            storage_->GetInfo(&name, nullptr, nullptr, nullptr);
            // Empty for a storage below the root, in which case the engine's own name is reported
            // further down.
            const std::u16string& openedAs = static_cast<Derived*>(this)->OpenedName();
            // Only the root has a size to report, that of the whole byte array; for other storages
            // cbSize stays 0 from the reset above.
            if (auto* root = dynamic_cast<vss::CRootStorage*>(storage_.Get())) {
                int64_t size = 0;
                root->ByteArray()->GetSize(&size);
                pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size);
            }
            // STGM_READ is 0, so a read-only storage shows the sharing bits alone.
            pstatstg->grfMode = storage_->IsReadOnly() ? STGM_SHARE_EXCLUSIVE : STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
            // With STATFLAG_NONAME nothing is allocated and pwcsName stays null; otherwise the
            // caller owns the string.
            if (!(grfStatFlag & STATFLAG_NONAME)) return CopyName(openedAs.empty() ? name : openedAs, &pstatstg->pwcsName);
            return S_OK;
        });
    }

protected:
    // A string_view must not be built from a null pointer, so null becomes an empty view.
    static std::u16string_view ViewOf(const OLECHAR* s) { return s ? std::u16string_view(s) : std::u16string_view(); }
    // A name of IStorage as a BSTR argument; null stays null.
    struct Bstr {
        // Null is remembered separately because the empty view made from it looks just like an
        // empty name.
        explicit Bstr(const OLECHAR* s) : b(ViewOf(s)), null(s == nullptr) {}
        // The BSTR belongs to this object and must not be used after it is gone.
        operator BSTR() const { return null ? nullptr : b.Get(); }
        comrt::BStr b;
        bool null;
    };
    // Runs a call that yields a Got and hands out the same object's Want interface instead. The
    // local reference is released on return, so the caller is left with the one from
    // QueryInterface.
    template <class Want, class Got, class F>
    static HRESULT Query(F&& call, Want** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<Got> got;
        HRESULT hr = call(got.GetAddressOf());
        // A call that reports success without an object becomes E_FAIL, so that null is never
        // dereferenced below.
        if (FAILED(hr) || !got) return FAILED(hr) ? hr : E_FAIL;
        return got->QueryInterface(uuidof<Want>(), reinterpret_cast<void**>(out));
    }
    template <class Want, class F>
    HRESULT Query(F&& call, Want** out) {
        using Got = std::conditional_t<std::is_same_v<Want, IStream>, IVSSStream, IVSSStorage>;
        // Want alone decides the interface asked for first: IStream goes through IVSSStream,
        // anything else through IVSSStorage. Naming both types selects the static overload above;
        // Got cannot be deduced, so calls that name only Want come here.
        return Query<Want, Got>(std::forward<F>(call), out);
    }

    // Protected, not private, because CVSSRootStorage has to release it early in its destructor.
    vss::CRef<vss::CStorage> storage_;
    comrt::FreeThreadedMarshaler ftm_;

};

class CVSSStorage final : public CVSSStorageImpl<CVSSStorage> {
public:
    using CVSSStorageImpl::CVSSStorageImpl;
    void RememberFileTime(const FILETIME*) {}
    // Returns a reference, so the empty string has to be a member and not a temporary.
    const std::u16string& OpenedName() const { return noName_; }

private:
    std::u16string noName_;
};

class CVSSRootStorage final : public CVSSStorageImpl<CVSSRootStorage> {
public:
    CVSSRootStorage(vss::CRootStorage* root, std::u16string name, vss::CPhysicalByteArray* array)
        : CVSSStorageImpl(root), name_(std::move(name)), array_(array) {}
    // The file is closed (directory, root entry, table written) before the time is stamped on
    // it; then the array goes, which closes the files when nothing else holds them.
    ~CVSSRootStorage() override {
        // The reset must be explicit: members of the base class are destroyed only after this body
        // and after array_, which would be too late for the order needed here.
        storage_.Reset();
        // 0 stands for no time remembered, so nothing is stamped unless SetElementTimes gave a
        // creation time.
        if (fileTime_ != 0 && array_) array_->SetFileTime(fileTime_);
        array_.Reset();
    }
    void RememberFileTime(const FILETIME* creation) {
        // The high half is widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. High 1 and low 2 give 0x100000002. A null time keeps the earlier one;
        // otherwise the last call wins.
        if (creation) fileTime_ = static_cast<int64_t>(uint64_t{creation->dwHighDateTime} << 32 | creation->dwLowDateTime);
    }
    const std::u16string& OpenedName() const { return name_; }

private:
    std::u16string name_;
    vss::CRef<vss::CPhysicalByteArray> array_;
    int64_t fileTime_ = 0;
};

HRESULT MakeStorageObject(vss::CStorage* storage, IVSSStorage** out) {
    // The null first argument means no aggregation; storage is passed on to the constructor.
    return comrt::CreateObject<CVSSStorage>(nullptr, IID_IVSSStorage, reinterpret_cast<void**>(out), storage);
}

HRESULT MakeRootStorageObject(vss::CRootStorage* root, std::u16string name, vss::CPhysicalByteArray* array,
                              IVSSStorage** out) {
    // The name is moved through to the object, which keeps it for Stat.
    return comrt::CreateObject<CVSSRootStorage>(nullptr, IID_IVSSStorage, reinterpret_cast<void**>(out), root,
                                               std::move(name), array);
}

}  // namespace vssauto
