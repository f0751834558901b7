// CMultiPhysicalByteArray: one logical byte array laid over numbered parts of bounded size.
//
// Logical offset x lies in part x / limit (0-based) at offset x % limit; every part but the
// last is exactly `limit` bytes long. Parts are created on demand when the array grows and
// emptied (not deleted) when it shrinks. Part 1 is the base name itself, part n >= 2 the base
// name followed by ".F" and n as four digits (PartName). CMultiFileArray makes the parts files.
#pragma once

#include "engine/physical_byte_array.h"

#include <string>
#include <vector>

namespace vss {

// Part n (1-based) of an array with this base name.
std::string PartName(const std::string& baseName, int n);

// Part numbers are four digits; beyond 9999 a new part would take an existing part's name.
inline constexpr int kMaxParts = 9999;

class CMultiPhysicalByteArray : public CPhysicalByteArray {
public:
    CMultiPhysicalByteArray(std::string baseName, int64_t partLimit)
        : limit_(partLimit > 0 ? partLimit : 1), baseName_(std::move(baseName)) {}
    ~CMultiPhysicalByteArray() override;

    HRESULT Flush() override;
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override;
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override;
    HRESULT GetSize(int64_t* size) override;
    HRESULT SetSize(int64_t size) override;
    HRESULT SetFileTime(int64_t fileTime) override;
    // Within one part, that part's gathered read; across parts, piece by piece.
    HRESULT ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) override;
    // Within one part that exists, that part's gathered write; otherwise piece by piece (which
    // makes the parts the write needs).
    HRESULT WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) override;

    // Deletes part files 1, 2, ... by name until a deletion fails; always S_OK.
    virtual HRESULT DeleteParts();
    // DeleteParts, then creates part 1: the array then has exactly one, empty part.
    virtual HRESULT CreateParts();
    // Opens part 1, 2, ... until one does not exist (continuing after parts already open).
    // VSS_E_NOTFOUND when no part at all is open; any other failure to open a part fails the
    // whole open with that error (the parts opened so far stay, so that a caller may retry the
    // rest with other sharing). With more than one part, or one part longer than the limit,
    // the limit becomes the size of part 1.
    virtual HRESULT OpenParts();
    // Sum of the sizes of the part files that exist, 0 when there are none.
    int64_t GetTotalPartSize();

    void SetOpenMode(uint32_t access, uint32_t share, uint32_t attributes) {
        access_ = access;
        share_ = share;
        attributes_ = attributes;
    }
    // The error with which the last OpenPart failed (OpenParts stops there).
    HRESULT LastOpenError() const { return lastOpenError_; }
    int64_t PartLimit() const { return limit_; }
    int PartCount() const { return static_cast<int>(parts_.size()); }
    const std::string& BaseName() const { return baseName_; }

protected:
    virtual HRESULT CreatePart(const std::string& name, CRef<CPhysicalByteArray>* part) = 0;
    virtual HRESULT OpenPart(const std::string& name, CRef<CPhysicalByteArray>* part) = 0;
    virtual HRESULT DeletePart(const std::string& name) = 0;
    virtual HRESULT GetPartSize(const std::string& name, int64_t* size) = 0;

    // Closes every part (the destructor of a derived class runs this before deleting files).
    void ReleaseParts() { parts_.clear(); }
    template <class Piece>
    int64_t OnePart(int64_t offset, const Piece* pieces, int count) const;

    int64_t limit_;
    std::vector<CRef<CPhysicalByteArray>> parts_;
    std::string baseName_;
    uint32_t access_ = 0;
    uint32_t share_ = 0;
    uint32_t attributes_ = 0;
    bool deleteOnRelease_ = false;
    HRESULT lastOpenError_ = S_OK;
};

}  // namespace vss
