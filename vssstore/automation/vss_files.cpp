// CVSSFiles: the one creatable class. It opens and creates storage files and byte arrays by
// name (or on a caller's byte array) and hands out the objects that work on them. It holds no
// state; any number may exist.
//
// Errors: every method that takes Flags ends in Finish, which answers S_OK under
// vssFlags_NoErrorReturn (outputs stay null), and otherwise sets the thread's error information
// (IVSSFiles, the VSSFiles ProgID, the message text of the result) before returning a failure.
#include "automation.h"
#include "com_physical_byte_array.h"
#include "vss_messages.h"

#include "engine/multi_file_array.h"

#include <comrt/dispatch_impl.h>

namespace vssauto {

namespace {

using vss::CMultiFileArray;
using vss::CRef;

// Turns names and flags into open storages and byte arrays. A storage call checks its flags,
// builds a CMultiFileArray for the path, opens or creates its parts, opens a CRootStorage on the
// array and wraps that in an automation object; the byte-array calls stop at the array. The
// OnInterface pair puts the caller's own array in place of the files. Methods with Flags clear
// their output first and do the work in a lambda, whose result passes through Finish; the others
// return their result directly.
HRESULT Finish(HRESULT hr, LONG flags) {
    if (flags & vss::vssFlags_NoErrorReturn) return S_OK;
    if (hr == S_OK) return hr;
    comrt::SetErrorInfo(IID_IVSSFiles, VssFilesProgId(), MessageFor(hr));
    return hr;
}

// File access of the access nibble: reading, or reading and writing; nothing else.
HRESULT TranslateAccess(LONG flags, uint32_t* access) {
    // The masked value is compared as a whole, so flags without access bits fall to the default
    // too. On failure *access is left unset.
    switch (flags & vss::vssFlags_AccessMask) {
        case vss::vssFlags_AccessReadOnly: *access = vss::kAccessRead; return S_OK;
        case vss::vssFlags_AccessReadWrite: *access = vss::kAccessRead | vss::kAccessWrite; return S_OK;
        default: return E_INVALIDARG;
    }
}

// Creation needs an access mode, a block size and a table kind; the root's type becomes 1.
HRESULT CreationFlags(LONG flags, LONG* adjusted, uint32_t* access) {
    // Each of the three groups must have at least one bit set; which access values are valid is
    // left to TranslateAccess at the end.
    if (!(flags & vss::vssFlags_AccessMask) || !(flags & vss::vssFlags_BlockSizeMask) || !(flags & vss::vssFlags_BATMask))
        return E_INVALIDARG;
    // One-byte table entries are not supported; refuse before any file is made.
    if ((flags & vss::vssFlags_BATMask) == vss::vssFlags_BAT8) return E_INVALIDARG;
    *adjusted = (flags & ~0xE) | vss::vssFlags_TypeStorage;
    // *adjusted is already written when this fails, so callers use it only after a success.
    return TranslateAccess(flags, access);
}

uint32_t Attributes(LONG flags) { return (flags & vss::vssFlags_Hidden) ? vss::kAttributeHidden : vss::kAttributeNormal; }

// Opens the parts of an existing file for reading with read sharing, or for reading and writing.
// A read-only open that meets a writer tries again allowing write sharing, and goes on with the
// parts not open yet.
HRESULT OpenArray(BSTR name, uint32_t access, CRef<CMultiFileArray>* out) {
    auto array = vss::MakeRef<CMultiFileArray>(PathOf(name));
    array->SetOpenMode(access, vss::kShareRead, vss::kAttributeNormal);
    HRESULT hr = array->OpenParts();
    // Only a sharing violation on a read-only open gets the second try. An open for writing keeps
    // refusing other writers and returns the failure.
    if (array->LastOpenError() == vss::kSharingViolation && access == vss::kAccessRead) {
        array->SetOpenMode(access, vss::kShareRead | vss::kShareWrite, vss::kAttributeNormal);
        hr = array->OpenParts();
    }
    // The output is set only on success, so on failure the caller's reference stays empty and the
    // array goes away here.
    if (FAILED(hr)) return hr;
    *out = array;
    return S_OK;
}

}  // namespace

class CVSSFiles final : public comrt::Object<CVSSFiles, comrt::DispatchImpl<IVSSFiles>, ISupportErrorInfo> {
public:
    // Lets an outer object aggregate this one; CreateVssFiles passes the outer unknown through.
    static constexpr bool kAggregatable = true;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IVSSFiles ? S_OK : S_FALSE; }

    HRESULT OpenStorage(BSTR StorageName, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            // Tested inside the lambda so that E_POINTER also passes through Finish: it sets error
            // information, or becomes S_OK under vssFlags_NoErrorReturn.
            if (!Storage) return E_POINTER;
            uint32_t access = 0;
            HRESULT hr = TranslateAccess(Flags, &access);
            if (FAILED(hr)) return hr;
            CRef<CMultiFileArray> array;
            hr = OpenArray(StorageName, access, &array);
            if (FAILED(hr)) return hr;
            if (Flags & vss::vssFlags_DeleteOnRelease) array->MarkDeleteOnRelease();
            CRef<vss::CRootStorage> root;
            hr = vss::CRootStorage::Open(array.Get(), (Flags & vss::vssFlags_AccessReadOnly) != 0, &root);
            // Whatever made the root fail to open, the caller sees the one result for a bad
            // format. Failures to open the file itself were returned earlier with their own codes.
            if (FAILED(hr)) return vss::VSS_E_INVALIDFORMAT;
            // The object gets both the root and the array, since the local references to them end
            // with this lambda.
            return MakeRootStorageObject(root.Get(), NameOf(StorageName), array.Get(), Storage);
        }), Flags);
    }

    HRESULT CreateStorage(BSTR StorageName, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            if (!Storage) return E_POINTER;
            LONG flags = 0;
            uint32_t access = 0;
            HRESULT hr = CreationFlags(Flags, &flags, &access);
            if (FAILED(hr)) return hr;
            auto array = vss::MakeRef<CMultiFileArray>(PathOf(StorageName));
            // No sharing at all: until the new storage is released, nobody else can open its
            // parts.
            array->SetOpenMode(access, 0, Attributes(Flags));
            hr = array->CreateParts();
            if (FAILED(hr)) return hr;
            // Comes after CreateParts has succeeded, so a failed creation leaves the array
            // unmarked and deletes nothing of that name.
            if (Flags & vss::vssFlags_DeleteOnRelease) array->MarkDeleteOnRelease();
            vss::CBlockAllocationTable::CreateStorageFile(array.Get(), flags, vss::kHeaderSize);
            CRef<vss::CRootStorage> root;
            // The new storage is read back through the same path as an existing one, always
            // writable, from the structure just written.
            hr = vss::CRootStorage::Open(array.Get(), false, &root);
            if (FAILED(hr)) return vss::VSS_E_INVALIDFORMAT;
            return MakeRootStorageObject(root.Get(), NameOf(StorageName), array.Get(), Storage);
        }), Flags);
    }

    HRESULT DeleteStorage(BSTR StorageName) override {
        return Guarded([&]() -> HRESULT {
            auto array = vss::MakeRef<CMultiFileArray>(PathOf(StorageName));
            // Nothing is opened here. The deletion happens when the array's only reference ends
            // with the lambda, so its outcome does not reach the caller, who gets S_OK.
            array->MarkDeleteOnRelease();
            return S_OK;
        });
    }

    HRESULT GetStorageSize(BSTR StorageName, LONGLONG* Size) override {
        if (!Size) return E_POINTER;
        *Size = 0;
        return Guarded([&]() -> HRESULT {
            *Size = vss::MakeRef<CMultiFileArray>(PathOf(StorageName))->GetTotalPartSize();
            return S_OK;
        });
    }

    HRESULT GetStorageSize32(BSTR StorageName, LONG* SizeLow, LONG* SizeHigh) override {
        // Starts at 0, so both halves are 0 when the size cannot be found.
        LONGLONG size = 0;
        const HRESULT hr = GetStorageSize(StorageName, &size);
        // Either output may be null. The low half is a bit pattern in a signed LONG: a size of
        // 0x180000000 gives a high half of 1 and a low half of -2147483648, so callers must read
        // the low half as unsigned.
        if (SizeLow) *SizeLow = static_cast<LONG>(static_cast<uint64_t>(size) & 0xFFFFFFFFu);
        if (SizeHigh) *SizeHigh = static_cast<LONG>(static_cast<uint64_t>(size) >> 32);
        return hr;
    }

    // vssFlags_DeleteOnRelease is not honoured for byte arrays.
    HRESULT OpenByteArray(BSTR ByteArrayName, vssFlags Flags, IPhysicalByteArray** PhysicalByteArray) override {
        if (PhysicalByteArray) *PhysicalByteArray = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            if (!PhysicalByteArray) return E_POINTER;
            uint32_t access = 0;
            HRESULT hr = TranslateAccess(Flags, &access);
            if (FAILED(hr)) return hr;
            CRef<CMultiFileArray> array;
            hr = OpenArray(ByteArrayName, access, &array);
            if (FAILED(hr)) return hr;
            return MakeByteArrayObject(array.Get(), PhysicalByteArray);
        }), Flags);
    }

    HRESULT CreateByteArray(BSTR ByteArrayName, vssFlags Flags, IPhysicalByteArray** PhysicalByteArray) override {
        if (PhysicalByteArray) *PhysicalByteArray = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            if (!PhysicalByteArray) return E_POINTER;
            uint32_t access = 0;
            // A byte array has no blocks or table, so only the access mode is checked, not the
            // creation flags a storage needs.
            HRESULT hr = TranslateAccess(Flags, &access);
            if (FAILED(hr)) return hr;
            auto array = vss::MakeRef<CMultiFileArray>(PathOf(ByteArrayName));
            // Other programs may read and write the new file while it is open, unlike a new
            // storage, which shares nothing.
            array->SetOpenMode(access, vss::kShareRead | vss::kShareWrite, Attributes(Flags));
            hr = array->CreateParts();
            if (FAILED(hr)) return hr;
            return MakeByteArrayObject(array.Get(), PhysicalByteArray);
        }), Flags);
    }

    HRESULT SetFileTime(BSTR FileName, LONGLONG FileTime) override {
        return Guarded([&]() -> HRESULT {
            auto array = vss::MakeRef<CMultiFileArray>(PathOf(FileName));
            // Setting the time needs write access, and with no sharing the call fails while
            // someone else has the file open.
            array->SetOpenMode(vss::kAccessRead | vss::kAccessWrite, 0, vss::kAttributeNormal);
            HRESULT hr = array->OpenParts();
            if (FAILED(hr)) return hr;
            return array->SetFileTime(FileTime);  // and once more as the parts close
        });
    }

    HRESULT CreateStorageOnInterface(IUnknown* ByteArray, BSTR Name, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            if (!Storage) return E_POINTER;
            ComPtr<IPhysicalByteArray> caller;
            // A null pointer and an object without IPhysicalByteArray give the same result, and
            // both are refused before the flags are looked at.
            if (!ByteArray || FAILED(ByteArray->QueryInterface(IID_IPhysicalByteArray, reinterpret_cast<void**>(caller.GetAddressOf()))))
                return E_NOINTERFACE;
            LONG flags = 0;
            uint32_t access = 0;
            HRESULT hr = CreationFlags(Flags, &flags, &access);
            if (FAILED(hr)) return hr;
            // The wrapper lets the engine work on the caller's array as it does on files. No path
            // is opened, so the sharing and hidden settings do not apply.
            auto array = vss::MakeRef<CComPhysicalByteArray>(caller.Get());
            vss::CBlockAllocationTable::CreateStorageFile(array.Get(), flags, vss::kHeaderSize);
            CRef<vss::CRootStorage> root;
            if (FAILED(vss::CRootStorage::Open(array.Get(), false, &root))) return vss::VSS_E_INVALIDFORMAT;
            // Name only labels the root object here; it does not locate anything.
            return MakeRootStorageObject(root.Get(), NameOf(Name), array.Get(), Storage);
        }), Flags);
    }

    HRESULT OpenStorageOnInterface(IUnknown* ByteArray, BSTR Name, vssFlags Flags, IVSSStorage** Storage) override {
        if (Storage) *Storage = nullptr;
        return Finish(Guarded([&]() -> HRESULT {
            if (!Storage) return E_POINTER;
            ComPtr<IPhysicalByteArray> caller;
            if (!ByteArray || FAILED(ByteArray->QueryInterface(IID_IPhysicalByteArray, reinterpret_cast<void**>(caller.GetAddressOf()))))
                return E_NOINTERFACE;
            uint32_t access = 0;
            HRESULT hr = TranslateAccess(Flags, &access);
            if (FAILED(hr)) return hr;
            auto array = vss::MakeRef<CComPhysicalByteArray>(caller.Get());
            CRef<vss::CRootStorage> root;
            // A root that cannot be opened is E_FAIL here, where OpenStorage and
            // CreateStorageOnInterface answer VSS_E_INVALIDFORMAT. Callers can tell these apart,
            // so keep the difference when sharing code.
            if (FAILED(vss::CRootStorage::Open(array.Get(), (Flags & vss::vssFlags_AccessReadOnly) != 0, &root))) return E_FAIL;
            // Failures to make the object are folded into E_FAIL as well.
            return FAILED(MakeRootStorageObject(root.Get(), NameOf(Name), array.Get(), Storage)) ? E_FAIL : S_OK;
        }), Flags);
    }
};

HRESULT CreateVssFiles(IUnknown* outer, REFIID riid, void** ppv) { return comrt::CreateObject<CVSSFiles>(outer, riid, ppv); }

}  // namespace vssauto
