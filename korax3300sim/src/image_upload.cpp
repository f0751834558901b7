// Incremental walk of the image record stream; see image_upload.h.
#include "image_upload.h"

#include <cstdio>

namespace korax3300sim {

namespace {
// Collects firmware blocks into one buffer and walks the records in it as far as they have
// arrived. Append adds bytes and calls Walk, which resumes at next_record_ and ends in Complete or
// Broken; after either, Append only counts blocks. LE32 reads header fields without needing
// alignment.
uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

void ImageUpload::Append(std::span<const uint8_t> bytes) {
    ++blocks_;
    if (state_ != State::Receiving) return;
    if (bytes_.size() + bytes.size() > kMaxImageBytes) {
        Break("the stream passed " + std::to_string(kMaxImageBytes / (1024 * 1024)) +
              " MiB without an End record");
        return;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    Walk();
}

void ImageUpload::Break(std::string why) {
    state_ = State::Broken;
    problem_ = std::move(why);
}

void ImageUpload::Walk() {
    while (state_ == State::Receiving && bytes_.size() - next_record_ >= 12) {
        const uint8_t* r = bytes_.data() + next_record_;
        uint32_t type = LE32(r), address = LE32(r + 4), length = LE32(r + 8);
        char where[64];
        std::snprintf(where, sizeof where, "record %zu at offset %zu", records_ + 1, next_record_);
        if (type == kRecordEnd) {
            ++records_;
            if (address != kEndMark) {
                char why[128];
                std::snprintf(why, sizeof why, "%s is an End record without the mark 0x%08X (0x%08X)", where,
                              kEndMark, address);
                Break(why);
                return;
            }
            // Cuts off the block padding behind the End record, so Bytes() is exactly the image.
            bytes_.resize(next_record_ + 12);
            state_ = State::Complete;
            return;
        }
        if (type > kRecordVersion) {
            char why[128];
            std::snprintf(why, sizeof why, "%s has the unknown type %u", where, type);
            Break(why);
            return;
        }
        // Refused at once, rather than waiting for data that could never fit.
        if (uint64_t(length) > kMaxImageBytes) {
            char why[128];
            std::snprintf(why, sizeof why, "%s claims %u data bytes", where, length);
            Break(why);
            return;
        }
        // With length 100 and 40 bytes present, next_record_ stays put and the next Append reads
        // this header again.
        if (bytes_.size() - next_record_ - 12 < length) return;  // its data has not all arrived
        // Taken only once the record is whole; a later Version record replaces it.
        if (type == kRecordVersion) version_ = address;
        ++records_;
        next_record_ += 12 + size_t(length);
    }
}

}  // namespace korax3300sim
