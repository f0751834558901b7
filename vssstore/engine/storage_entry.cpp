// CStorageEntry: record coding and change tracking; see storage_entry.h.
#include "engine/storage_entry.h"

#include "engine/le.h"

#include <atomic>
#include <cstring>

namespace vss {

namespace {
// Starts at 1 because CStorage::onFile_ uses 0 for a slot with no record on file. Relaxed order is
// enough: only uniqueness matters.
std::atomic<uint64_t> g_nextSerial{1};
}

CStorageEntry::CStorageEntry() : serial_(g_nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

// Leaves the dirty mark as it was and ignores bytes 72 to 79. A name without a NUL ends after
// kNameUnits units.
void CStorageEntry::Decode(const uint8_t record[kEntrySize]) {
    std::lock_guard guard(mutex_);
    name_.clear();
    for (int i = 0; i < kNameUnits; ++i) {
        // Low byte first: bytes 0x41 0x01 give 0x0141.
        const auto unit = static_cast<char16_t>(record[2 * i] | record[2 * i + 1] << 8);
        if (unit == 0) break;
        name_.push_back(unit);
    }
    flags_ = GetLE32(record + 64);
    identifier_ = GetLE32(record + 68);
    firstBlock_ = GetLE64(record + 80);
    size_ = GetLE64(record + 88);
    discarded_ = GetLE64(record + 96);
    std::memcpy(properties_.data(), record + 104, kPropertyBytes);
}

// The caller must hold mutex_, which is not recursive; Encode and Snapshot take it first.
void CStorageEntry::EncodeLocked(uint8_t record[kEntrySize]) const {
    // Supplies the NUL and padding after a short name and the unused bytes at 72, so no stale
    // buffer content reaches the record.
    std::memset(record, 0, kEntrySize);
    const std::u16string_view name = StoredName(name_);
    for (size_t i = 0; i < name.size(); ++i) {
        record[2 * i] = static_cast<uint8_t>(name[i]);
        record[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    PutLE32(record + 64, flags_);
    PutLE32(record + 68, Identifier());
    PutLE64(record + 80, FirstBlock());
    PutLE64(record + 88, Size());
    PutLE64(record + 96, Discarded());
    std::memcpy(record + 104, properties_.data(), kPropertyBytes);
}

void CStorageEntry::Encode(uint8_t record[kEntrySize]) const {
    std::lock_guard guard(mutex_);
    EncodeLocked(record);
}

void CStorageEntry::Snapshot(uint8_t record[kEntrySize]) {
    std::lock_guard guard(mutex_);
    EncodeLocked(record);
    dirty_ = false;
}

void CStorageEntry::MarkDirty() {
    std::lock_guard guard(mutex_);
    dirty_ = true;
}

void CStorageEntry::SetName(std::u16string_view name) {
    std::lock_guard guard(mutex_);
    // Cut before storing, so a 40-unit name is held as its first 31 units and look-ups compare
    // against the stored form.
    name_ = StoredName(name);
    dirty_ = true;
}

void CStorageEntry::SetFlags(int32_t flags) {
    std::lock_guard guard(mutex_);
    flags_ = flags;
    dirty_ = true;
}

void CStorageEntry::SetIdentifier(int32_t id) {
    std::lock_guard guard(mutex_);
    // exchange returns the previous value, so setting an equal one leaves the mark alone and
    // causes no directory write.
    if (identifier_.exchange(id) != id) dirty_ = true;
}

void CStorageEntry::SetFirstBlock(int64_t block) {
    std::lock_guard guard(mutex_);
    if (firstBlock_.exchange(block) != block) dirty_ = true;
}

void CStorageEntry::SetSize(int64_t size) {
    std::lock_guard guard(mutex_);
    if (size_.exchange(size) != size) dirty_ = true;
}

void CStorageEntry::SetDiscarded(int64_t discarded) {
    std::lock_guard guard(mutex_);
    if (discarded_.exchange(discarded) != discarded) dirty_ = true;
}

// Returns a copy made under the lock, since the array is not atomic and SetProperties could
// otherwise change it midway.
std::array<uint8_t, kPropertyBytes> CStorageEntry::Properties() const {
    std::lock_guard guard(mutex_);
    return properties_;
}

// Marks the entry dirty even when the bytes are equal. The pointer must not be null;
// CStream::SetProperties checks that first.
void CStorageEntry::SetProperties(const uint8_t properties[kPropertyBytes]) {
    std::lock_guard guard(mutex_);
    std::memcpy(properties_.data(), properties, kPropertyBytes);
    dirty_ = true;
}

// With no element open the access bits come back as zero, whatever the stored flags or readOnly
// hold.
int32_t CStorageEntry::ReportedFlags() const {
    int32_t flags = flags_ & ~vssFlags_AccessMask;
    if (open) flags |= readOnly ? vssFlags_AccessReadOnly : vssFlags_AccessReadWrite;
    return flags;
}

}  // namespace vss
