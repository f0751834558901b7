// CWriteBehindArray: a byte array that keeps what is written to it in memory and hands it to
// the array below in large pieces, in the order of their offsets.
//
// For a writer that needs the array below to be sound only at the end: vsstool pack builds a
// package in a private temporary file that takes the target's place only when it is complete,
// so the small writes of making each element (its data block, its directory record, its table
// entry) need not reach the file one by one. Every other writer writes through to the file,
// which is then sound after every flush; this array gives that up until WriteOut.
//
// What it holds: pages of `pageSize` bytes at offsets that are multiples of it, `capacity`
// bytes of them at most. A page is made when a write first touches it, holding what the array
// below holds there and zeros beyond its end (what the array below reads after growing). When
// no room is left for a new page, the half of the pages written least recently goes down in
// order of offset, adjacent pages in one gathered write; pages written again and again (the
// table block being filled, the tail of a directory) stay. A write of at least four pages that
// meets no page held goes straight down.
//
// Reads see everything written; GetSize is the size with everything written. WriteOut takes
// everything down and gives the array below that size. A write below that failed while pages
// went down is kept: every later write and WriteOut return it, so that no loss goes unnoticed.
//
// Like CFileArray it has no lock of its own: the table's lock serialises every use of the
// array a file lies on.
#pragma once

#include "engine/physical_byte_array.h"

#include <map>
#include <memory>
#include <vector>

namespace vss {

class CWriteBehindArray : public CPhysicalByteArray {
public:
    static constexpr int64_t kDefaultPageSize = 64 * 1024;
    static constexpr int64_t kDefaultCapacity = 2 * 1024 * 1024;

    // Holds a reference on `below`. `capacity` is rounded down to whole pages, at least two.
    explicit CWriteBehindArray(CPhysicalByteArray* below, int64_t capacity = kDefaultCapacity,
                               int64_t pageSize = kDefaultPageSize);
    // Writes out what is still held; the result is lost, so owners call WriteOut first.
    ~CWriteBehindArray() override;

    // WriteOut, then the array below's Flush.
    HRESULT Flush() override;
    HRESULT ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) override;
    HRESULT WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) override;
    HRESULT GetSize(int64_t* size) override;
    HRESULT SetSize(int64_t size) override;
    HRESULT SetFileTime(int64_t fileTime) override;

    // Writes every page held down and sets the size of the array below; the first failure of
    // a write below since the array was made, if any.
    HRESULT WriteOut();
    // Bytes of pages held now (never more than the capacity).
    int64_t HeldBytes();

private:
    struct Page {
        std::unique_ptr<uint8_t[]> data;
        int64_t filled = 0;  // bytes from here on are zeros, not stored yet
        int64_t lo = 0;      // bytes lo .. hi - 1 differ from the array below (lo >= hi: none)
        int64_t hi = 0;
        uint64_t stamp = 0;  // when it was last written
    };

    Page* Find(int64_t index);
    HRESULT MakePage(int64_t index, Page** page);
    HRESULT WriteDown(const std::vector<int64_t>& indices);
    void Drop(std::map<int64_t, Page>::iterator it);

    CRef<CPhysicalByteArray> below_;
    int64_t pageSize_;
    int64_t capacity_;
    int64_t size_ = 0;       // with everything written
    int64_t belowSize_ = 0;  // of the array below
    std::map<int64_t, Page> pages_;
    std::vector<std::unique_ptr<uint8_t[]>> spare_;  // buffers of pages written down, for reuse
    // Pages found lately, by index modulo their number: the few pages a writer goes back and
    // forth between are found without a search.
    struct Hint {
        int64_t index = -1;
        Page* page = nullptr;
    };
    Hint hints_[8];
    uint64_t clock_ = 0;
    HRESULT failed_ = S_OK;
};

}  // namespace vss
