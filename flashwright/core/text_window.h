// CTextWindow: a text image file read through a window that slides along it, for the Intel
// HEX and S-record decoders.
//
// A large file never needs a buffer of its own size, and the next piece of the file is read on
// a helper thread while the current one is parsed (a file that fits one piece needs no thread).
//
// Guarantees to the parser:
//  1. Find returns a mark with at least kLookahead characters after it inside the window (more
//     than the longest record needs), or with the rest of the file after it; end() is then
//     followed by a NUL, so a field read that stops at any non-digit never passes the window.
//  2. Pointers into the window stay valid until the next Find; Find slides the window only to
//     reach a mark, and never drops text at or after the position it was given.
//  3. Only one thread reads the source at a time: the helper while a read-ahead is in flight,
//     the caller otherwise (LineOf first waits for the helper).
#pragma once

#include "image_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace flashwright {

class CTextWindow {
public:
    // A record needs at most 1 + 2 + 8 + 500 characters (S3) or 1 + 8 + 510 (HEX).
    static constexpr size_t kLookahead = 544;
    static constexpr size_t kDefaultPiece = 256 * 1024;

    // piece: how much is read at a time (at least kLookahead; tests use small pieces).
    explicit CTextWindow(CImageSource& source, size_t piece = kDefaultPiece);
    ~CTextWindow();
    CTextWindow(const CTextWindow&) = delete;
    CTextWindow& operator=(const CTextWindow&) = delete;

    // The next `mark` at or after p (a position in the window), null when the text has no more;
    // *hr fails when a read fails.
    const char* Find(const char* p, char mark, HRESULT* hr);

    const char* begin() const { return begin_; }
    const char* end() const { return end_; }
    // File offset of a position in the window.
    uint64_t OffsetOf(const char* at) const { return windowOffset_ + static_cast<uint64_t>(at - begin_); }
    // The 1-based line of a file offset, for error texts (reads the file again up to it).
    size_t LineOf(uint64_t offset);

private:
    struct Reader;

    bool AtEnd() const { return windowOffset_ + static_cast<uint64_t>(end_ - begin_) >= source_.Size(); }
    // Makes [keep, end) followed by the next piece of the file the window.
    HRESULT Slide(const char* keep);
    void ReadAhead();

    CImageSource& source_;
    const size_t piece_;
    std::unique_ptr<char[]> buffers_[2];  // each kLookahead + piece + 1: kept text, piece, NUL
    int current_ = 0;
    const char* begin_;
    char* end_;
    uint64_t windowOffset_ = 0;  // file offset of begin_
    std::unique_ptr<Reader> reader_;
    bool pending_ = false;  // a read-ahead of the piece after end_ into the other buffer
};

}  // namespace flashwright
