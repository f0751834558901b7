// CFileArray: a byte array over one open file, and the way files are opened with Windows-style
// access and sharing rules.
//
// Sharing on Linux. Windows refuses an open whose access another open handle does not share, or
// whose share mode does not admit another handle's access. Linux has no such rule, so every file
// this library opens carries open-file-description (OFD) read locks on four lock bytes far beyond
// any data: "has read access", "has write access", "does not share reading", "does not share
// writing". An open first takes its own bytes, then tests the opposite bytes for other holders:
//   - it wants read access and someone does not share reading, or
//   - it wants write access and someone does not share writing, or
//   - it does not share reading and someone has read access, or
//   - it does not share writing and someone has write access
// and then fails with kSharingViolation before anything is changed (a file to be created anew
// is truncated only after the test). The locks are advisory: they bind every program that uses
// this library, not others. The lock bytes lie at 2^62 and up, where no data reaches; fcntl locks
// need no bytes to exist there. Two opens racing each other may both see the other and both fail;
// neither then changes anything.
#pragma once

#include "engine/physical_byte_array.h"

#include <string>

namespace vss {

enum class Disposition { CreateAlways, OpenExisting };

// Opens `path` with access kAccessRead [| kAccessWrite] and share mode kShareRead/kShareWrite
// bits. On success *fd is the open descriptor. Errors: HRESULT_FROM_ERRNO of the system call,
// kSharingViolation for a conflict with another holder.
HRESULT OpenSharedFile(const std::string& path, uint32_t access, uint32_t share, Disposition disposition, int* fd);

// Whether another holder has the file at `path` open (through OpenSharedFile). A file that
// cannot be opened counts as not held.
bool IsFileHeld(const std::string& path);

class CFileArray : public CPhysicalByteArray {
public:
    // Takes ownership of `fd` (closed on destruction); -1 for none. `soleWriter`: this handle
    // writes and admits no other writer, so the file's size changes only through it and is
    // kept here instead of being asked of the system on every call.
    explicit CFileArray(int fd, bool soleWriter = false) : fd_(fd), soleWriter_(soleWriter) {}
    ~CFileArray() override;

    HRESULT Flush() override;
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override;
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override;
    HRESULT GetSize(int64_t* size) override;
    HRESULT SetSize(int64_t size) override;
    HRESULT SetFileTime(int64_t fileTime) override;
    HRESULT ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) override;
    HRESULT WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) override;

private:
    HRESULT StampTime(int64_t fileTime);

    int fd_ = -1;
    int64_t fileTime_ = 0;  // remembered for the stamp at closing; 0 = none
    bool soleWriter_ = false;
    int64_t size_ = -1;  // the file's size when soleWriter_ (-1: not asked yet)
};

}  // namespace vss
