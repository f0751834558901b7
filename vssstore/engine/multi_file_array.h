// CMultiFileArray: a CMultiPhysicalByteArray whose parts are files (CFileArray), the array
// behind every storage file and byte array opened by name.
//
// The part-size limit is chosen from the file system of the volume that holds the path
// (MaxPartSize); tests give a small limit directly. Operations run under the array's lock.
// When marked delete-on-release, destruction closes the parts and then deletes part files 1,
// 2, ... until one deletion fails.
#pragma once

#include "engine/lock.h"
#include "engine/multi_physical_byte_array.h"
#include "engine/vss_codes.h"

#include <functional>
#include <string>

namespace vss {

inline constexpr int64_t kPartLimitFat32 = 0x80000000LL;
inline constexpr int64_t kPartLimitNtfs = 0x200000000LL;
inline constexpr int64_t kPartLimitOther = 0x40000000LL;

// File-system name of the volume that holds a path ("FAT32", "NTFS", "ext4" ...); false when
// it cannot be told. Replaceable so that tests can place a path on any kind of volume.
using VolumeNameQuery = std::function<bool(const std::string& path, std::string* fileSystem)>;
// Installs a query for the whole process; an empty function restores the real one.
void SetVolumeNameQuery(VolumeNameQuery query);

// Largest part file for a path: 2 GiB on FAT32 (any case), 8 GiB on NTFS, otherwise 1 GiB.
int64_t MaxPartSize(const std::string& path);

class CMultiFileArray : public CMultiPhysicalByteArray {
public:
    explicit CMultiFileArray(const std::string& baseName) : CMultiFileArray(baseName, MaxPartSize(baseName)) {}
    CMultiFileArray(const std::string& baseName, int64_t partLimit) : CMultiPhysicalByteArray(baseName, partLimit) {}
    ~CMultiFileArray() override;

    HRESULT Flush() override;
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override;
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override;
    HRESULT GetSize(int64_t* size) override;
    HRESULT SetSize(int64_t size) override;
    HRESULT SetFileTime(int64_t fileTime) override;
    HRESULT ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) override;
    HRESULT WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) override;
    HRESULT CreateParts() override;
    HRESULT OpenParts() override;

    // Takes the place of DeleteParts: the part files are deleted when the array is destroyed.
    HRESULT DeleteParts() override;
    HRESULT MarkDeleteOnRelease() { return DeleteParts(); }

protected:
    HRESULT CreatePart(const std::string& name, CRef<CPhysicalByteArray>* part) override;
    HRESULT OpenPart(const std::string& name, CRef<CPhysicalByteArray>* part) override;
    HRESULT DeletePart(const std::string& name) override;
    HRESULT GetPartSize(const std::string& name, int64_t* size) override;

private:
    // Parts opened for writing without write sharing: no other writer can change their size.
    bool SoleWriter() const { return (access_ & kAccessWrite) != 0 && (share_ & kShareWrite) == 0; }

    CLock lock_;
};

}  // namespace vss
