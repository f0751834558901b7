// CRecordBuffer growth and CImageRecordReader.
#include "image_records.h"

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>

namespace flashwright {

namespace {

// Buffers from this size on are large: they are aligned to 2 MiB, and a large reserve is
// faulted in by a helper thread while the decoder fills it, so that the kernel's zeroing of the
// fresh pages runs beside the decoder's work. How depends on the filling (CRecordBuffer::Filling):
//  - a buffer that grows, or that a parse fills slowly (the text decoders), is offered huge
//    pages, so that its first touch costs a few page faults instead of one per 4 KiB (on a busy
//    machine that is about a millisecond per MiB); the helper runs ahead of the parse;
//  - a buffer that file bytes are copied into (the raw decoder) keeps 4 KiB pages: a fresh huge
//    page is zeroed whole before the copy overwrites it, twice the memory traffic of a small
//    page zeroed and overwritten in the cache, and on a loaded machine its allocation can stall
//    for many milliseconds. The helper faults it in from the end while the copy runs from the
//    front; they meet about half-way.
constexpr uint64_t kLargeBuffer = 4u << 20;
constexpr size_t kHugePage = 2u << 20;

void FaultIn(uint8_t* data, size_t length, bool fromTheEnd) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(page - 1);
    // Faults the pages in for writing without touching their contents, so the decoder may write
    // them at the same time (a page it has faulted in already costs nothing here). Only a hint:
    // a kernel without it answers EINVAL. One huge page at a time, because the call holds the
    // process's memory map lock: over the whole buffer it kept the decoder's other threads from
    // allocating for up to a tenth of a second.
    for (uintptr_t done = 0; done < end - begin && end > begin;) {
        const uintptr_t n = std::min<uintptr_t>(kHugePage, end - begin - done);
        const uintptr_t at = fromTheEnd ? end - done - n : begin + done;
        if (madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
        done += n;
    }
}

}  // namespace

void FreeImageBytes::operator()(uint8_t* p) const {
    std::free(p);
}

ImageBytes AllocateImageBytes(size_t n, bool hugePages) {
    if (n < kLargeBuffer) return ImageBytes(static_cast<uint8_t*>(std::malloc(n ? n : 1)));
    const size_t rounded = (n + kHugePage - 1) & ~(kHugePage - 1);
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
    if (p && hugePages) madvise(p, rounded, MADV_HUGEPAGE);  // only a hint
    return ImageBytes(p);
}

CRecordBuffer::CRecordBuffer(uint64_t limit) : limit_(std::min(limit, kMaxImageStreamSize)) {}

CRecordBuffer::~CRecordBuffer() {
    JoinPrefault();
}

void CRecordBuffer::JoinPrefault() {
    if (prefault_.joinable()) prefault_.join();
}

bool CRecordBuffer::Reallocate(uint64_t capacity, Filling filling) {
    JoinPrefault();
    ImageBytes bigger = AllocateImageBytes(static_cast<size_t>(capacity), filling != Filling::CopiedIn);
    if (!bigger) return false;
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
    if (filling != Filling::Growing && capacity_ - size_ >= kLargeBuffer) {
        try {
            prefault_ = std::thread(FaultIn, data_.get() + size_, capacity_ - size_, filling == Filling::CopiedIn);
        } catch (const std::system_error&) {
            // no thread: the decoder faults the pages in itself
        }
    }
    return true;
}

void CRecordBuffer::Reserve(uint64_t bytes, Filling filling) {
    bytes = std::min(bytes, limit_);
    if (bytes > capacity_) Reallocate(bytes, filling);  // only a hint; Append reports a real shortage
}

uint8_t* CRecordBuffer::Grow(size_t n) {
    if (failure_ != S_OK) return nullptr;
    if (n > limit_ - size_) {
        failure_ = FW_E_IMAGE_TOO_LARGE;
        return nullptr;
    }
    const uint64_t needed = size_ + n;
    const uint64_t doubled = std::max<uint64_t>(uint64_t{capacity_} * 2, 4096);
    if (!Reallocate(std::min(std::max(needed, doubled), limit_), Filling::Growing)) {
        failure_ = E_OUTOFMEMORY;
        return nullptr;
    }
    uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
}

ImageBytes CRecordBuffer::Release(size_t* size) {
    JoinPrefault();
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

HRESULT CheckRecordStream(std::span<const uint8_t> stream, std::string* error) {
    CImageRecordReader reader(stream);
    ImageRecord record;
    while (reader.Next(&record)) {
    }
    const size_t at = reader.Position();
    const size_t left = stream.size() - at;
    const std::string where = "the record at offset " + std::to_string(at);
    if (left < kRecordHeaderSize) {
        *error = left == 0 ? "the stream ends at offset " + std::to_string(at) + " without an End record"
                           : where + " has only " + std::to_string(left) + " of its 12 header bytes";
        return FW_E_BAD_IMAGE;
    }
    const uint32_t type = LoadLe32(stream.data() + at);
    if (type == static_cast<uint32_t>(ImageRecordType::End)) return S_OK;
    if (type > 3) {
        *error = where + " has type " + std::to_string(type) +
                 ", at which readers stop: the stream has no End record before it";
    } else {
        *error = where + " (type " + std::to_string(type) + ") has " +
                 std::to_string(LoadLe32(stream.data() + at + 8)) + " data bytes, but only " +
                 std::to_string(left - kRecordHeaderSize) + " follow its header";
    }
    return FW_E_BAD_IMAGE;
}

}  // namespace flashwright
