// CWriteBehindArray: pages held, written down in order; see write_behind_array.h.
#include "engine/write_behind_array.h"

#include "engine/vss_codes.h"

#include <algorithm>
#include <cstring>

namespace vss {

namespace {

// Pieces of one gathered write below, and the bytes they hold at most. Larger writes gain
// little in calls, and the system caches them in larger pages, which are dear to come by where
// free memory goes back to a host (measured on such a virtual machine: 800 MB written in 4 MiB
// pieces took 1.8 s, in 256 KiB pieces 0.14 s).
constexpr int kMaxPieces = 64;
constexpr int64_t kMaxWriteBytes = 256 * 1024;

}  // namespace

CWriteBehindArray::CWriteBehindArray(CPhysicalByteArray* below, int64_t capacity, int64_t pageSize)
    : below_(below), pageSize_(std::max<int64_t>(pageSize, 1)) {
    capacity_ = std::max<int64_t>(capacity / pageSize_, 2) * pageSize_;
    below_->GetSize(&belowSize_);
    size_ = belowSize_;
}

CWriteBehindArray::~CWriteBehindArray() { WriteOut(); }

HRESULT CWriteBehindArray::Flush() {
    const HRESULT hr = WriteOut();
    below_->Flush();
    return hr;
}

int64_t CWriteBehindArray::HeldBytes() {
    return static_cast<int64_t>(pages_.size()) * pageSize_;
}

CWriteBehindArray::Page* CWriteBehindArray::Find(int64_t index) {
    Hint& hint = hints_[static_cast<size_t>(index) % std::size(hints_)];
    if (hint.index == index) return hint.page;
    const auto it = pages_.find(index);
    if (it == pages_.end()) return nullptr;
    hint = {index, &it->second};
    return hint.page;
}

void CWriteBehindArray::Drop(std::map<int64_t, Page>::iterator it) {
    Hint& hint = hints_[static_cast<size_t>(it->first) % std::size(hints_)];
    if (hint.index == it->first) hint = Hint{};
    spare_.push_back(std::move(it->second.data));
    pages_.erase(it);
}

// A page for `index`, holding what the array below holds there. With no room left, the half
// of the pages written least recently goes down first.
HRESULT CWriteBehindArray::MakePage(int64_t index, Page** page) {
    if (static_cast<int64_t>(pages_.size() + 1) * pageSize_ > capacity_) {
        std::vector<std::pair<uint64_t, int64_t>> byAge;
        byAge.reserve(pages_.size());
        for (const auto& [i, p] : pages_) byAge.emplace_back(p.stamp, i);
        const size_t half = std::max<size_t>(byAge.size() / 2, 1);
        std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(half - 1), byAge.end());
        std::vector<int64_t> oldest;
        oldest.reserve(half);
        for (size_t i = 0; i < half; ++i) oldest.push_back(byAge[i].second);
        std::sort(oldest.begin(), oldest.end());
        const HRESULT hr = WriteDown(oldest);
        if (FAILED(hr)) return hr;
    }
    Page fresh;
    if (!spare_.empty()) {
        fresh.data = std::move(spare_.back());
        spare_.pop_back();
    } else {
        fresh.data.reset(new uint8_t[static_cast<size_t>(pageSize_)]);
    }
    const int64_t start = index * pageSize_;
    const int64_t held = std::clamp<int64_t>(belowSize_ - start, 0, pageSize_);
    int32_t got = 0;
    if (held > 0) {
        const HRESULT hr = below_->ReadAt(start, fresh.data.get(), static_cast<int32_t>(held), &got);
        if (FAILED(hr)) {
            spare_.push_back(std::move(fresh.data));
            return hr;
        }
    }
    fresh.filled = got;
    auto it = pages_.emplace(index, std::move(fresh)).first;
    hints_[static_cast<size_t>(index) % std::size(hints_)] = {index, &it->second};
    *page = &it->second;
    return S_OK;
}

// Writes the pages `indices` (ascending) down and lets them go. Pages that follow each other go
// as one gathered write, from the first one's first changed byte to the last one's last: the
// bytes in between that did not change are what the array below holds there (or the zeros it
// reads beyond its end), so writing them again changes nothing. A failure is kept in failed_.
HRESULT CWriteBehindArray::WriteDown(const std::vector<int64_t>& indices) {
    WritePiece pieces[kMaxPieces];
    for (size_t at = 0; at < indices.size();) {
        Page& head = pages_.find(indices[at])->second;
        if (head.lo >= head.hi) {
            Drop(pages_.find(indices[at++]));
            continue;
        }
        const int64_t offset = indices[at] * pageSize_ + head.lo;
        int n = 0;
        int64_t bytes = 0;
        size_t end = at;
        while (end < indices.size() && n < kMaxPieces && (n == 0 || bytes + pageSize_ <= kMaxWriteBytes)) {
            if (n > 0 && indices[end] != indices[end - 1] + 1) break;
            Page& p = pages_.find(indices[end])->second;
            if (p.lo >= p.hi) break;
            const bool last = end + 1 == indices.size() || indices[end + 1] != indices[end] + 1;
            const int64_t from = n == 0 ? p.lo : 0;
            const int64_t to = last ? p.hi : std::min(pageSize_, size_ - indices[end] * pageSize_);
            if (to > p.filled) {
                std::memset(p.data.get() + p.filled, 0, static_cast<size_t>(to - p.filled));
                p.filled = to;
            }
            pieces[n++] = {p.data.get() + from, static_cast<int32_t>(to - from)};
            bytes += to - from;
            ++end;
        }
        int32_t written = 0;
        HRESULT hr = below_->WritePieces(offset, pieces, n, &written);
        if (SUCCEEDED(hr) && written < bytes) hr = HRESULT_FROM_ERRNO(ENOSPC);
        belowSize_ = std::max(belowSize_, offset + written);
        if (FAILED(hr) && SUCCEEDED(failed_)) failed_ = hr;
        for (; at < end; ++at) Drop(pages_.find(indices[at]));
    }
    return failed_;
}

HRESULT CWriteBehindArray::WriteOut() {
    std::vector<int64_t> all;
    all.reserve(pages_.size());
    for (const auto& entry : pages_) all.push_back(entry.first);
    WriteDown(all);
    spare_.clear();
    if (belowSize_ < size_) {
        const HRESULT hr = below_->SetSize(size_);
        if (SUCCEEDED(hr)) belowSize_ = size_;
        else if (SUCCEEDED(failed_)) failed_ = hr;
    }
    return failed_;
}

HRESULT CWriteBehindArray::WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) {
    if (written) *written = 0;
    if (count <= 0) return S_OK;
    if (!data) return E_POINTER;
    if (offset < 0) return E_INVALIDARG;
    if (FAILED(failed_)) return failed_;
    const auto* in = static_cast<const uint8_t*>(data);
    const int64_t end = offset + count;
    int64_t pos = offset;
    HRESULT hr = S_OK;
    while (pos < end) {
        const int64_t index = pos / pageSize_;
        Page* page = Find(index);
        if (!page) {
            // The stretch up to the next page held: large enough, it goes straight down.
            const auto next = pages_.lower_bound(index);
            const int64_t stop = next == pages_.end() ? end : std::min(end, next->first * pageSize_);
            if (stop - pos >= 4 * pageSize_) {
                int32_t put = 0;
                hr = below_->WriteAt(pos, in + (pos - offset), static_cast<int32_t>(stop - pos), &put);
                belowSize_ = std::max(belowSize_, pos + put);
                size_ = std::max(size_, pos + put);
                pos += put;
                if (FAILED(hr)) break;
                continue;
            }
            hr = MakePage(index, &page);
            if (FAILED(hr)) break;
        }
        const int64_t at = pos - index * pageSize_;
        const int64_t n = std::min(end - pos, pageSize_ - at);
        if (at > page->filled) std::memset(page->data.get() + page->filled, 0, static_cast<size_t>(at - page->filled));
        std::memcpy(page->data.get() + at, in + (pos - offset), static_cast<size_t>(n));
        page->filled = std::max(page->filled, at + n);
        if (page->lo >= page->hi) {
            page->lo = at;
            page->hi = at + n;
        } else {
            page->lo = std::min(page->lo, at);
            page->hi = std::max(page->hi, at + n);
        }
        page->stamp = ++clock_;
        pos += n;
        size_ = std::max(size_, pos);
    }
    if (written) *written = static_cast<int32_t>(pos - offset);
    return hr;
}

HRESULT CWriteBehindArray::ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) {
    if (read) *read = 0;
    if (count <= 0) return S_OK;
    if (!buffer) return E_POINTER;
    if (offset < 0 || offset >= size_) return E_INVALIDARG;
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t end = offset + std::min<int64_t>(count, size_ - offset);
    int64_t pos = offset;
    HRESULT hr = S_OK;
    while (pos < end) {
        const int64_t index = pos / pageSize_;
        if (const Page* page = Find(index)) {
            const int64_t at = pos - index * pageSize_;
            const int64_t n = std::min(end - pos, pageSize_ - at);
            const int64_t stored = std::clamp<int64_t>(page->filled - at, 0, n);
            std::memcpy(out + (pos - offset), page->data.get() + at, static_cast<size_t>(stored));
            std::memset(out + (pos - offset) + stored, 0, static_cast<size_t>(n - stored));
            pos += n;
            continue;
        }
        const auto next = pages_.lower_bound(index);
        const int64_t stop = next == pages_.end() ? end : std::min(end, next->first * pageSize_);
        // Below, as far as it reaches; zeros after that, up to the size with everything written.
        const int64_t fromBelow = std::clamp<int64_t>(belowSize_ - pos, 0, stop - pos);
        if (fromBelow > 0) {
            int32_t got = 0;
            hr = below_->ReadAt(pos, out + (pos - offset), static_cast<int32_t>(fromBelow), &got);
            pos += got;
            if (FAILED(hr)) break;
        }
        std::memset(out + (pos - offset), 0, static_cast<size_t>(stop - pos));
        pos = stop;
    }
    if (read) *read = static_cast<int32_t>(pos - offset);
    return hr;
}

HRESULT CWriteBehindArray::GetSize(int64_t* size) {
    *size = size_;
    return S_OK;
}

// Growing only moves the size; the zeros come with WriteOut. Shrinking lets the pages beyond
// the end go, clears the tail of the last one and cuts the array below now, so that it holds
// zeros there if the array grows again.
HRESULT CWriteBehindArray::SetSize(int64_t size) {
    if (size < 0) return E_INVALIDARG;
    if (size < size_) {
        const int64_t keep = (size + pageSize_ - 1) / pageSize_;
        for (auto it = pages_.lower_bound(keep); it != pages_.end();) Drop(it++);
        if (size % pageSize_ != 0) {
            if (Page* page = Find(size / pageSize_)) {
                const int64_t at = size % pageSize_;
                page->filled = std::min(page->filled, at);
                page->hi = std::min(page->hi, at);
            }
        }
        if (size < belowSize_) {
            const HRESULT hr = below_->SetSize(size);
            if (FAILED(hr)) return hr;
            belowSize_ = size;
        }
    }
    size_ = size;
    return S_OK;
}

HRESULT CWriteBehindArray::SetFileTime(int64_t fileTime) {
    return below_->SetFileTime(fileTime);
}

}  // namespace vss
