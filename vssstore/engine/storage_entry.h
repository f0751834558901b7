// CStorageEntry: one element's 128-byte entry record (its name, flags, chain and size) and the
// marks the open element objects keep on it.
//
// Record layout: name (64 bytes, UTF-16LE, at most 31 code units and a NUL), flags (int32 at
// 64), property identifier (int32 at 68), 8 zero bytes, first block (int64 at 80), size (int64
// at 88), discarded (int64 at 96), 24 property bytes (at 104).
//
// Entries are shared by a storage's directory and the element object open on them. The fields
// an open element changes (first block, size, discarded, identifier, properties) change under
// that element's lock, while its parent writes the record into the directory under the
// parent's lock, on another thread. The two meet in the entry's own small lock, a leaf under
// which nothing else is taken: every change stores its field and sets the dirty mark inside it,
// and Snapshot encodes the record and clears the mark inside it. A change therefore either
// lies in a snapshot or leaves the mark set for the next directory write; it is never lost to
// a mark cleared after a record that did not hold it. Name and flags change only while no
// element is open on the entry, under the owning storage's lock, and are read without the lock;
// the numeric fields are atomic, so that their getters need no lock either.
#pragma once

#include "engine/ref_counted_object.h"
#include "engine/vss_codes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vss {

// A name as it is stored: at most 31 code units. Longer names are cut there, the same way at
// creation, look-up and renaming.
inline std::u16string_view StoredName(std::u16string_view name) { return name.substr(0, kNameUnits); }

class CStorageEntry : public CRefCountedObject {
public:
    CStorageEntry();

    // Unique for the life of the process; tells entry objects apart when addresses are reused.
    uint64_t Serial() const { return serial_; }

    void Decode(const uint8_t record[kEntrySize]);
    // The record as it stands; the dirty mark is left as it is.
    void Encode(uint8_t record[kEntrySize]) const;
    // The record as it stands, for writing it where it lives: clears the dirty mark in the same
    // step. When the write then fails, MarkDirty puts the mark back.
    void Snapshot(uint8_t record[kEntrySize]);

    const std::u16string& Name() const { return name_; }
    void SetName(std::u16string_view name);
    int32_t Flags() const { return flags_; }
    void SetFlags(int32_t flags);
    int32_t Identifier() const { return identifier_.load(std::memory_order_relaxed); }
    void SetIdentifier(int32_t id);
    int64_t FirstBlock() const { return firstBlock_.load(std::memory_order_relaxed); }
    void SetFirstBlock(int64_t block);
    int64_t Size() const { return size_.load(std::memory_order_relaxed); }
    void SetSize(int64_t size);
    int64_t Discarded() const { return discarded_.load(std::memory_order_relaxed); }
    void SetDiscarded(int64_t discarded);
    std::array<uint8_t, kPropertyBytes> Properties() const;
    void SetProperties(const uint8_t properties[kPropertyBytes]);

    // The record differs from what its directory (or, for the root, the header) holds.
    bool IsDirty() const { return dirty_.load(); }
    void MarkDirty();

    // Flags as reported: stored flags without the access nibble, plus the access of the open
    // element object (read-only or read-write) while one is open.
    int32_t ReportedFlags() const;
    int32_t Type() const { return flags_ & vssFlags_TypeMask; }
    bool CanOpenAsStorage() const { return (flags_ & vssFlags_TypeStorage) != 0; }
    bool CanOpenAsStream() const { return (flags_ & vssFlags_TypeStream) != 0; }

    std::atomic<bool> open{false};
    std::atomic<bool> readOnly{false};
    // Slot of the record in the parent's directory; kept by the parent, under its lock.
    int32_t slot = -1;

private:
    void EncodeLocked(uint8_t record[kEntrySize]) const;

    uint64_t serial_;
    mutable std::mutex mutex_;  // couples each change with the dirty mark; see above
    std::atomic<bool> dirty_{false};
    std::u16string name_;
    int32_t flags_ = 0;
    std::atomic<int32_t> identifier_{0};
    std::atomic<int64_t> firstBlock_{END_OF_CHAIN};
    std::atomic<int64_t> size_{0};
    std::atomic<int64_t> discarded_{0};
    std::array<uint8_t, kPropertyBytes> properties_{};
};

}  // namespace vss
