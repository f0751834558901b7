// CStorageEntry: one element's 128-byte entry record (its name, flags, chain and size) and the
// marks the open element objects keep on it.
//
// Record layout: name (64 bytes, UTF-16LE, at most 31 code units and a NUL), flags (int32 at
// 64), property identifier (int32 at 68), 8 zero bytes, first block (int64 at 80), size (int64
// at 88), discarded (int64 at 96), 24 property bytes (at 104).
//
// Entries are shared by a storage's directory and the element object open on them, without a
// lock of their own: they change only under the lock of the storage that owns the directory or
// of the element itself. The fields an open element changes (first block, size, discarded,
// identifier, the marks) are atomic, so that the parent may write its directory on another
// thread meanwhile. Every real change sets `dirty`; the owning directory writes it.
#pragma once

#include "engine/ref_counted_object.h"
#include "engine/vss_codes.h"

#include <array>
#include <atomic>
#include <cstdint>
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
    void Encode(uint8_t record[kEntrySize]) const;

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
    const std::array<uint8_t, kPropertyBytes>& Properties() const { return properties_; }
    void SetProperties(const uint8_t properties[kPropertyBytes]);

    // Flags as reported: stored flags without the access nibble, plus the access of the open
    // element object (read-only or read-write) while one is open.
    int32_t ReportedFlags() const;
    int32_t Type() const { return flags_ & vssFlags_TypeMask; }
    bool CanOpenAsStorage() const { return (flags_ & vssFlags_TypeStorage) != 0; }
    bool CanOpenAsStream() const { return (flags_ & vssFlags_TypeStream) != 0; }

    std::atomic<bool> dirty{false};
    std::atomic<bool> open{false};
    std::atomic<bool> readOnly{false};

private:
    uint64_t serial_;
    std::u16string name_;
    int32_t flags_ = 0;
    std::atomic<int32_t> identifier_{0};
    std::atomic<int64_t> firstBlock_{END_OF_CHAIN};
    std::atomic<int64_t> size_{0};
    std::atomic<int64_t> discarded_{0};
    std::array<uint8_t, kPropertyBytes> properties_{};
};

}  // namespace vss
