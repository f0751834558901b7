// CRecordBuffer growth and CImageRecordReader.
#include "image_records.h"

#include <algorithm>
#include <new>

namespace flashwright {

CRecordBuffer::CRecordBuffer(uint64_t limit) : limit_(std::min(limit, kMaxImageStreamSize)) {}

void CRecordBuffer::Reserve(uint64_t bytes) {
    bytes = std::min(bytes, limit_);
    if (bytes <= capacity_) return;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[bytes]);
    if (!bigger) return;  // only a hint; Append reports a real shortage
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = bytes;
}

uint8_t* CRecordBuffer::Grow(size_t n) {
    if (failure_ != S_OK) return nullptr;
    if (n > limit_ - size_) {
        failure_ = FW_E_IMAGE_TOO_LARGE;
        return nullptr;
    }
    const uint64_t needed = size_ + n;
    const uint64_t doubled = std::max<uint64_t>(uint64_t{capacity_} * 2, 4096);
    const uint64_t target = std::min(std::max(needed, doubled), limit_);
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[target]);
    if (!bigger) {
        failure_ = E_OUTOFMEMORY;
        return nullptr;
    }
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = target;
    uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
}

std::unique_ptr<uint8_t[]> CRecordBuffer::Release(size_t* size) {
    *size = size_;
    size_ = capacity_ = 0;
    return std::move(data_);
}

bool CImageRecordReader::Next(ImageRecord* record) {
    const size_t left = stream_.size() - position_;
    if (left < kRecordHeaderSize) return false;
    const uint8_t* p = stream_.data() + position_;
    const uint32_t type = LoadLe32(p);
    const uint32_t length = LoadLe32(p + 8);
    if (type == 0 || type > 3 || length > left - kRecordHeaderSize) return false;
    record->type = type;
    record->address = LoadLe32(p + 4);
    record->data = stream_.subspan(position_ + kRecordHeaderSize, length);
    position_ += kRecordHeaderSize + length;
    return true;
}

}  // namespace flashwright
