// CTextWindow: sliding, the read-ahead thread and line numbers.
#include "text_window.h"

#include <os/thread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace flashwright {

// The helper thread: one read at a time, on request.
struct CTextWindow::Reader {
    explicit Reader(CImageSource& source) : source(source) {
        // Started in the body, once the members that Run uses are initialized.
        thread = os::StartThread("FwTextRead", [this] { Run(); });
    }
    ~Reader() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    void Request(uint64_t offset, char* destination, size_t size) {
        {
            std::lock_guard lock(mutex);
            request = {offset, destination, size};
            requested = true;
            // Cleared together with the new request, or Wait would return at once with the result
            // of the read before.
            done = false;
        }
        wake.notify_all();
    }
    HRESULT Wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return done; });
        return result;
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return requested || quit; });
            if (quit) return;
            const Piece piece = request;
            requested = false;
            // The mutex is free during the read, which works from its own copy of the request.
            lock.unlock();
            const HRESULT hr = source.ReadAt(piece.offset, {reinterpret_cast<uint8_t*>(piece.destination), piece.size});
            lock.lock();
            result = hr;
            done = true;
            finished.notify_all();
        }
    }

    struct Piece {
        uint64_t offset;
        char* destination;
        size_t size;
    };
    CImageSource& source;
    std::mutex mutex;
    std::condition_variable wake, finished;
    Piece request{};
    bool requested = false, done = false, quit = false;
    HRESULT result = S_OK;
    std::thread thread;
};

CTextWindow::CTextWindow(CImageSource& source, size_t piece) : source_(source), piece_(std::max(piece, kLookahead)) {
    // Each piece is read to the fixed place kLookahead, and Slide puts the kept text right before
    // it. So a piece can be read ahead before it is known how much text will be kept.
    for (auto& b : buffers_) b.reset(new char[kLookahead + piece_ + 1]);
    // The window starts empty at file offset 0; the first Find makes Slide read the first piece.
    begin_ = end_ = buffers_[0].get() + kLookahead;
    *end_ = '\0';
}

CTextWindow::~CTextWindow() {
    if (pending_) reader_->Wait();
}

// *hr is written only when the window slides, so the caller sets it to S_OK first; null with
// success then means that no mark is left.
const char* CTextWindow::Find(const char* p, char mark, HRESULT* hr) {
    // In a sound file the next mark follows a checksum and a line end.
    for (const char* q = p; q < end_ && q - p < 8; ++q)
        if (*q == mark && static_cast<size_t>(end_ - q) >= kLookahead) return q;
    for (;;) {
        if (const void* at = std::memchr(p, mark, static_cast<size_t>(end_ - p))) {
            const char* found = static_cast<const char*>(at);
            // A mark with 100 characters after it, in a file that goes on, is moved to begin_ with
            // those 100 kept. As piece_ is at least kLookahead, one slide gives it enough text or
            // reaches the file's end.
            if (static_cast<size_t>(end_ - found) >= kLookahead || AtEnd()) return found;
            if (FAILED(*hr = Slide(found))) return nullptr;  // found is now begin_
        } else {
            if (AtEnd()) return nullptr;
            if (FAILED(*hr = Slide(end_))) return nullptr;
        }
        p = begin_;
    }
}

HRESULT CTextWindow::Slide(const char* keep) {
    const size_t kept = static_cast<size_t>(end_ - keep);  // below kLookahead (guarantee 1)
    const uint64_t next = windowOffset_ + static_cast<uint64_t>(end_ - begin_);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_, source_.Size() - next));
    char* const other = buffers_[current_ ^ 1].get();
    HRESULT hr;
    if (pending_) {
        pending_ = false;
        hr = reader_->Wait();  // it read exactly this piece into `other`
    } else {
        hr = source_.ReadAt(next, {reinterpret_cast<uint8_t*>(other + kLookahead), n});
    }
    // The window members are still unchanged here, so a failed read leaves the old window in
    // place.
    if (FAILED(hr)) return hr;
    std::memcpy(other + kLookahead - kept, keep, kept);
    begin_ = other + kLookahead - kept;
    end_ = other + kLookahead + n;
    *end_ = '\0';
    // With 100 characters kept and the next piece at offset 262144, the window starts at 262044.
    windowOffset_ = next - kept;
    current_ ^= 1;
    // This comes after the switch because it reads into the buffer just left, which ends the life
    // of pointers into the old window.
    ReadAhead();
    return S_OK;
}

void CTextWindow::ReadAhead() {
    const uint64_t next = windowOffset_ + static_cast<uint64_t>(end_ - begin_);
    if (next >= source_.Size()) return;
    if (!reader_) {
        try {
            reader_ = std::make_unique<Reader>(source_);
        } catch (const std::system_error&) {
            return;  // no thread: Slide reads itself
        }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_, source_.Size() - next));
    reader_->Request(next, buffers_[current_ ^ 1].get() + kLookahead, n);
    pending_ = true;
}

size_t CTextWindow::LineOf(uint64_t offset) {
    if (pending_) {
        pending_ = false;
        reader_->Wait();  // the source is read here now; the window ends where it is
    }
    size_t line = 1;
    char chunk[65536];
    for (uint64_t at = 0; at < offset;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, offset - at));
        // A failed read ends the count, and the line reached so far is returned.
        if (FAILED(source_.ReadAt(at, {reinterpret_cast<uint8_t*>(chunk), n}))) break;
        line += static_cast<size_t>(std::count(chunk, chunk + n, '\n'));
        at += n;
    }
    return line;
}

}  // namespace flashwright
