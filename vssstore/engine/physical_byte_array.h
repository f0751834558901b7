// CPhysicalByteArray: the random-access byte array a storage file is written onto.
//
// Kinds: CFileArray (one open file), CMultiFileArray (one logical array over numbered part
// files; what every file opened by name is), CStreamByteArray (a stream of another storage
// file, for storages nested in streams) and, in the automation layer, an array over a caller's
// IPhysicalByteArray object.
//
// Output counts may be null; when present they are set to 0 first. Success is S_OK, failures
// are negative HRESULTs; system errors are HRESULT_FROM_ERRNO.
#pragma once

#include "engine/ref_counted_object.h"

#include <comrt/types.h>

#include <cstdint>

namespace vss {

class CPhysicalByteArray : public CRefCountedObject {
public:
    virtual HRESULT Flush() = 0;
    virtual HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) = 0;
    virtual HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) = 0;
    virtual HRESULT GetSize(int64_t* size) = 0;
    virtual HRESULT SetSize(int64_t size) = 0;
    // A Windows FILETIME (100 ns since 1601); 0 means none.
    virtual HRESULT SetFileTime(int64_t fileTime) = 0;

    // One buffer of a gathered read.
    struct ReadPiece {
        void* data;
        int32_t count;
    };
    // One buffer of a gathered write.
    struct WritePiece {
        const void* data;
        int32_t count;
    };
    // Reads consecutive bytes from `offset` into the pieces in turn, with one system call where
    // the array can; *read is the total delivered. This one reads piece by piece and stops at
    // the first short or failed read.
    virtual HRESULT ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) {
        *read = 0;
        HRESULT hr = S_OK;
        for (int i = 0; i < count; ++i) {
            int32_t got = 0;
            hr = ReadAt(offset + *read, pieces[i].data, pieces[i].count, &got);
            *read += got;
            if (FAILED(hr) || got < pieces[i].count) break;
        }
        return hr;
    }
    // Writes the pieces in turn as consecutive bytes from `offset`, with one system call where
    // the array can; *written is the total taken. This one writes piece by piece and stops at
    // the first short or failed write.
    virtual HRESULT WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) {
        *written = 0;
        HRESULT hr = S_OK;
        for (int i = 0; i < count; ++i) {
            int32_t put = 0;
            hr = WriteAt(offset + *written, pieces[i].data, pieces[i].count, &put);
            *written += put;
            if (FAILED(hr) || put < pieces[i].count) break;
        }
        return hr;
    }
};

}  // namespace vss
