// One firmware image as the mainframe receives it: the bytes of consecutive 0x1075 blocks,
// read as the image record stream (12-byte records: type, address, length, data; Load 1,
// Entry 2, Version 3, End 0 with the mark 0x5555AAAA) while it grows.
//
// States, and what moves between them (all in Append):
//   1. Receiving: no End record yet; the bytes may still be cut anywhere.
//   2. Complete: the End record arrived; bytes after it (the padding of the last block) are
//      not part of the image. Further blocks belong to the next image.
//   3. Broken: a record that cannot be right (unknown type, End without its mark, image past
//      the size limit); further blocks of the same upload are absorbed and not kept.
// An upload that is still Receiving when the session ends was cut short and takes no effect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korax3300sim {

inline constexpr uint32_t kRecordEnd = 0, kRecordLoad = 1, kRecordEntry = 2, kRecordVersion = 3;
inline constexpr uint32_t kEndMark = 0x5555AAAA;
// Far above any Korax3300 image; a stream that gets there is not an image.
inline constexpr size_t kMaxImageBytes = 64u * 1024u * 1024u;

class ImageUpload {
public:
    enum class State { Receiving, Complete, Broken };

    void Append(std::span<const uint8_t> bytes);

    State GetState() const { return state_; }
    // Why a Broken image is broken, for the log.
    const std::string& Problem() const { return problem_; }
    // The address field of the last Version record seen (packed version).
    std::optional<uint32_t> PackedVersion() const { return version_; }
    // The image bytes kept (up to and including the End record once Complete).
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    size_t Blocks() const { return blocks_; }
    size_t Records() const { return records_; }

private:
    void Walk();
    void Break(std::string why);

    State state_ = State::Receiving;
    std::vector<uint8_t> bytes_;
    size_t next_record_ = 0;  // offset of the first record not yet walked
    size_t records_ = 0;
    size_t blocks_ = 0;
    std::optional<uint32_t> version_;
    std::string problem_;
};

}  // namespace korax3300sim
