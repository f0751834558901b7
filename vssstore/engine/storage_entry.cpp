// CStorageEntry: record coding and change tracking; see storage_entry.h.
#include "engine/storage_entry.h"

#include "engine/le.h"

#include <atomic>
#include <cstring>

namespace vss {

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}

CStorageEntry::CStorageEntry() : serial_(g_nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

void CStorageEntry::Decode(const uint8_t record[kEntrySize]) {
    name_.clear();
    for (int i = 0; i < kNameUnits; ++i) {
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

void CStorageEntry::Encode(uint8_t record[kEntrySize]) const {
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

void CStorageEntry::SetName(std::u16string_view name) {
    name_ = StoredName(name);
    dirty = true;
}

void CStorageEntry::SetFlags(int32_t flags) {
    flags_ = flags;
    dirty = true;
}

void CStorageEntry::SetIdentifier(int32_t id) {
    if (identifier_.exchange(id, std::memory_order_relaxed) != id) dirty = true;
}

void CStorageEntry::SetFirstBlock(int64_t block) {
    if (firstBlock_.exchange(block, std::memory_order_relaxed) != block) dirty = true;
}

void CStorageEntry::SetSize(int64_t size) {
    if (size_.exchange(size, std::memory_order_relaxed) != size) dirty = true;
}

void CStorageEntry::SetDiscarded(int64_t discarded) {
    if (discarded_.exchange(discarded, std::memory_order_relaxed) != discarded) dirty = true;
}

void CStorageEntry::SetProperties(const uint8_t properties[kPropertyBytes]) {
    std::memcpy(properties_.data(), properties, kPropertyBytes);
    dirty = true;
}

int32_t CStorageEntry::ReportedFlags() const {
    int32_t flags = flags_ & ~vssFlags_AccessMask;
    if (open) flags |= readOnly ? vssFlags_AccessReadOnly : vssFlags_AccessReadWrite;
    return flags;
}

}  // namespace vss
