// CMultiFileArray and the part-size limit; see multi_file_array.h.
#include "engine/multi_file_array.h"

#include "engine/file_array.h"
#include "engine/vss_codes.h"

#include <os/volume.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vss {

namespace {

// Keeps one byte array in several numbered files and picks a part's size limit from the file
// system of its volume. Reads, writes and size changes take the object's lock and pass to the base
// class; the functions that take a part name open, measure or remove a single file. Deleting the
// array only sets a mark, which the destructor acts on once the parts are released. The volume
// query is shared by the whole process and has its own mutex.
std::mutex g_queryMutex;
VolumeNameQuery g_query;

bool RealVolumeName(const std::string& path, std::string* fileSystem) {
    std::string root;
    if (FAILED(os::GetVolumeRoot(path, &root))) return false;
    return SUCCEEDED(os::GetVolumeFileSystemName(root, fileSystem));
}

}  // namespace

// An empty query brings back the real volume lookup, since MaxPartSize tests the query before
// using it.
void SetVolumeNameQuery(VolumeNameQuery query) {
    std::lock_guard guard(g_queryMutex);
    g_query = std::move(query);
}

int64_t MaxPartSize(const std::string& path) {
    VolumeNameQuery query;
    {
        // The query is copied out and called after the mutex is released, so a slow query blocks
        // nobody and one that calls SetVolumeNameQuery does not deadlock.
        std::lock_guard guard(g_queryMutex);
        query = g_query;
    }
    std::string fileSystem;
    const bool known = query ? query(path, &fileSystem) : RealVolumeName(path, &fileSystem);
    if (!known) return kPartLimitOther;
    // Case is ignored, so "fat32" gets the FAT32 limit too; a failed lookup or a different name
    // ends at kPartLimitOther.
    if (strcasecmp(fileSystem.c_str(), "FAT32") == 0) return kPartLimitFat32;
    if (strcasecmp(fileSystem.c_str(), "NTFS") == 0) return kPartLimitNtfs;
    return kPartLimitOther;
}

CMultiFileArray::~CMultiFileArray() {
    // Must come before the deletion: DeletePart refuses a file that still has an open descriptor
    // with lock marks, even one of this process.
    ReleaseParts();
    // The qualified call reaches the base version; the override here would only set the mark
    // again.
    if (deleteOnRelease_) CMultiPhysicalByteArray::DeleteParts();
}

HRESULT CMultiFileArray::Flush() {
    // The lock is re-entrant, so base code that calls back into an override that locks does not
    // block itself.
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::Flush();
}
HRESULT CMultiFileArray::ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::ReadAt(offset, buffer, count, read);
}
HRESULT CMultiFileArray::ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::ReadPieces(offset, pieces, count, read);
}
HRESULT CMultiFileArray::WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::WritePieces(offset, pieces, count, written);
}
HRESULT CMultiFileArray::WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::WriteAt(offset, data, count, written);
}
HRESULT CMultiFileArray::GetSize(int64_t* size) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::GetSize(size);
}
HRESULT CMultiFileArray::SetSize(int64_t size) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::SetSize(size);
}
HRESULT CMultiFileArray::SetFileTime(int64_t fileTime) {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::SetFileTime(fileTime);
}
// A new array over an old, larger one must not pick up the old parts 2, 3, ... when it is
// opened again; they are removed. Only making part 1 clears the delete-on-release mark, so an
// array marked for deletion stays marked however far it grows.
HRESULT CMultiFileArray::CreateParts() {
    CAutoLock guard(lock_);
    HRESULT hr = CMultiPhysicalByteArray::CreateParts();
    // Cleared before the result is checked, so a failed creation also drops the mark.
    deleteOnRelease_ = false;
    if (FAILED(hr)) return hr;
    // Stops at the first part that cannot be removed, usually the first missing number: with parts
    // 2, 3 and 5 on disk, 2 and 3 go and 5 stays. The result is still S_OK.
    for (int n = 2; n <= kMaxParts; ++n)
        if (FAILED(DeletePart(PartName(baseName_, n)))) break;
    return S_OK;
}
HRESULT CMultiFileArray::OpenParts() {
    CAutoLock guard(lock_);
    return CMultiPhysicalByteArray::OpenParts();
}

HRESULT CMultiFileArray::DeleteParts() {
    deleteOnRelease_ = true;
    return S_OK;
}

HRESULT CMultiFileArray::CreatePart(const std::string& name, CRef<CPhysicalByteArray>* part) {
    int fd = -1;
    HRESULT hr = OpenSharedFile(name, access_, share_, Disposition::CreateAlways, &fd);
    if (FAILED(hr)) return hr;
    // Linux has no hidden attribute that leaves the name alone; attributes_ is not applied.
    auto* array = new (std::nothrow) CFileArray(fd, SoleWriter());
    // The array owns fd only once it exists, so a failed allocation has to close it here.
    if (!array) {
        close(fd);
        return VSS_E_OUTOFMEMORY;
    }
    *part = CRef<CPhysicalByteArray>(array);
    return S_OK;
}

HRESULT CMultiFileArray::OpenPart(const std::string& name, CRef<CPhysicalByteArray>* part) {
    int fd = -1;
    // OpenExisting neither creates nor truncates, so a missing part comes back as an error.
    HRESULT hr = OpenSharedFile(name, access_, share_, Disposition::OpenExisting, &fd);
    if (FAILED(hr)) return hr;
    auto* array = new (std::nothrow) CFileArray(fd, SoleWriter());
    if (!array) {
        close(fd);
        return VSS_E_OUTOFMEMORY;
    }
    *part = CRef<CPhysicalByteArray>(array);
    return S_OK;
}

// Windows refuses to delete a file that is open; so do we, for holders that use this library.
HRESULT CMultiFileArray::DeletePart(const std::string& name) {
    // A missing file counts as not held, so the error then comes from unlink.
    if (IsFileHeld(name)) return kSharingViolation;
    return unlink(name.c_str()) == 0 ? S_OK : HRESULT_FROM_ERRNO(errno);
}

HRESULT CMultiFileArray::GetPartSize(const std::string& name, int64_t* size) {
    struct stat st {};
    // Asks by name without opening, so it takes no lock marks and cannot cause a sharing conflict.
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return E_FAIL;
    *size = st.st_size;
    return S_OK;
}

}  // namespace vss
