// CMultiPhysicalByteArray: the part arithmetic; see multi_physical_byte_array.h.
#include "engine/multi_physical_byte_array.h"

#include "engine/vss_codes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vss {

// Splits byte ranges of one logical array into ranges of its parts and keeps the list of open
// parts in step with the array's size. Reads and writes divide the offset by limit_ to pick the
// first part and walk on from there; a write that needs a part beyond the list goes through
// SetSize, which adds it with CreatePart. CreateParts or OpenParts must have filled parts_ before
// the array can grow. OpenParts may replace limit_, and the offset arithmetic holds only while
// that value matches the layout of the parts.
std::string PartName(const std::string& baseName, int n) {
    if (n <= 1) return baseName;
    char suffix[16];
    // Part 2 gives ".F0002". The remainder bounds the suffix to four digits; 10000 would give
    // ".F0000", so callers stay within kMaxParts.
    std::snprintf(suffix, sizeof suffix, ".F%04d", n % 10000);
    return baseName + suffix;
}

CMultiPhysicalByteArray::~CMultiPhysicalByteArray() = default;

HRESULT CMultiPhysicalByteArray::Flush() {
    HRESULT hr = S_OK;
    for (auto& part : parts_) hr = part->Flush();
    return hr;
}

HRESULT CMultiPhysicalByteArray::SetFileTime(int64_t fileTime) {
    HRESULT hr = S_OK;
    for (auto& part : parts_) hr = part->SetFileTime(fileTime);
    return hr;
}

// Asks only the last part and counts the others as full: with a limit of 100 and three parts, the
// last holding 50, the size is 2 * 100 + 50 = 250.
HRESULT CMultiPhysicalByteArray::GetSize(int64_t* size) {
    *size = 0;
    if (parts_.empty()) return S_OK;
    int64_t last = 0;
    parts_.back()->GetSize(&last);
    *size = static_cast<int64_t>(parts_.size() - 1) * limit_ + last;
    return S_OK;
}

HRESULT CMultiPhysicalByteArray::ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) {
    if (read) *read = 0;
    if (offset < 0) return E_INVALIDARG;
    auto* out = static_cast<char*>(buffer);
    int64_t index = offset / limit_;
    int64_t at = offset % limit_;
    int32_t done = 0;
    HRESULT hr = S_OK;
    // An offset beyond the last part skips the loop and returns S_OK with 0 bytes read.
    while (done < count && index < static_cast<int64_t>(parts_.size())) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(count - done, limit_ - at));
        int32_t got = 0;
        hr = parts_[index]->ReadAt(at, out + done, want, &got);
        done += got;
        if (FAILED(hr) || got == 0) break;
        ++index;
        at = 0;
    }
    if (read) *read = done;
    return hr;
}

// The part that holds all of `count` pieces from `offset`; -1 when they reach beyond one part
// that exists.
template <class Piece>
int64_t CMultiPhysicalByteArray::OnePart(int64_t offset, const Piece* pieces, int count) const {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].count;
    const int64_t index = offset >= 0 ? offset / limit_ : -1;
    // Tests the last byte, not the end: with a limit of 100, 10 bytes at 90 end at byte 99 and
    // stay in part 0, while 11 bytes reach byte 100 and give -1. Empty totals and negative offsets
    // also take the piecewise path.
    if (total <= 0 || index < 0 || index >= static_cast<int64_t>(parts_.size()) || (offset + total - 1) / limit_ != index) return -1;
    return index;
}

HRESULT CMultiPhysicalByteArray::ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) {
    *read = 0;
    const int64_t index = OnePart(offset, pieces, count);
    // The base version calls the virtual ReadAt for each piece, and ReadAt does the splitting
    // across parts.
    if (index < 0) return CPhysicalByteArray::ReadPieces(offset, pieces, count, read);
    return parts_[static_cast<size_t>(index)]->ReadPieces(offset % limit_, pieces, count, read);
}

HRESULT CMultiPhysicalByteArray::WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) {
    *written = 0;
    const int64_t index = OnePart(offset, pieces, count);
    if (index < 0) return CPhysicalByteArray::WritePieces(offset, pieces, count, written);
    return parts_[static_cast<size_t>(index)]->WritePieces(offset % limit_, pieces, count, written);
}

HRESULT CMultiPhysicalByteArray::WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) {
    if (written) *written = 0;
    if (offset < 0) return E_INVALIDARG;
    if (count <= 0) return S_OK;
    // Parts the write needs are made first; within the last part the write itself extends it.
    const bool needsParts = parts_.empty() || (offset + count - 1) / limit_ >= static_cast<int64_t>(parts_.size());
    // A failure is kept, not returned at once, so bytes that fit the existing parts are still
    // written and counted before the error is reported.
    const HRESULT grown = needsParts ? SetSize(offset + count) : S_OK;
    const auto* in = static_cast<const char*>(data);
    int64_t index = offset / limit_;
    int64_t at = offset % limit_;
    int32_t done = 0;
    HRESULT hr = S_OK;
    while (done < count && index < static_cast<int64_t>(parts_.size())) {
        // With a limit of 100, 20 bytes at 90 become 10 bytes at 90 in the first part and 10 at 0
        // in the next.
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(count - done, limit_ - at));
        int32_t put = 0;
        hr = parts_[index]->WriteAt(at, in + done, want, &put);
        done += put;
        if (FAILED(hr) || put == 0) break;
        ++index;
        at = 0;
    }
    // The write ran past the parts: growth failed to make the part it needed.
    if (SUCCEEDED(hr) && done < count) hr = FAILED(grown) ? grown : E_FAIL;
    if (written) *written = done;
    return hr;
}

HRESULT CMultiPhysicalByteArray::SetSize(int64_t size) {
    if (size < 0) return E_INVALIDARG;
    int64_t current = 0;
    GetSize(&current);
    // Comes before the test for no parts, so setting size 0 on an array without parts succeeds;
    // any other size there fails.
    if (size == current) return S_OK;
    if (parts_.empty()) return E_FAIL;
    if (size > current) {
        const int64_t lastNeeded = (size - 1) / limit_;
        // Checked before any part is touched, so a size that is too large leaves the array as it
        // was.
        if (lastNeeded >= kMaxParts) return HRESULT_FROM_ERRNO(EFBIG);
        while (static_cast<int64_t>(parts_.size()) <= lastNeeded) {
            // The last part is filled to the limit before another follows it, which GetSize and
            // the offset arithmetic rely on. Growing from 30 to 250 with a limit of 100 sets parts
            // 1 and 2 to 100 and part 3 to 50.
            HRESULT hr = parts_.back()->SetSize(limit_);
            if (FAILED(hr)) return hr;
            CRef<CPhysicalByteArray> part;
            hr = CreatePart(PartName(baseName_, static_cast<int>(parts_.size()) + 1), &part);
            if (FAILED(hr)) return hr;
            parts_.push_back(part);
        }
        return parts_.back()->SetSize(size - lastNeeded * limit_);
    }
    int64_t cut = current - size;
    // Cuts from the back. From 250 to 100 with a limit of 100, cut is 150: part 3 (50) and part 2
    // (100) are emptied and dropped, and part 1 stays full.
    while (cut > 0) {
        int64_t partSize = 0;
        parts_.back()->GetSize(&partSize);
        // Part 1 is the file itself and stays open, however small it gets.
        if (partSize > cut || parts_.size() == 1) return parts_.back()->SetSize(std::max<int64_t>(partSize - cut, 0));
        // Emptied before it leaves the list, since OpenParts finds parts by name and would count
        // leftover bytes as the array's tail.
        HRESULT hr = parts_.back()->SetSize(0);
        if (FAILED(hr)) return hr;
        parts_.pop_back();
        cut -= partSize;
    }
    return S_OK;
}

HRESULT CMultiPhysicalByteArray::DeleteParts() {
    for (int n = 1; n <= kMaxParts; ++n)
        if (FAILED(DeletePart(PartName(baseName_, n)))) break;
    return S_OK;
}

HRESULT CMultiPhysicalByteArray::CreateParts() {
    // Leftover higher parts would be taken for this array's tail by a later OpenParts. The call is
    // virtual, so a derived class's own DeleteParts runs here.
    DeleteParts();
    parts_.clear();
    CRef<CPhysicalByteArray> part;
    HRESULT hr = CreatePart(baseName_, &part);
    if (FAILED(hr)) return hr;
    parts_.push_back(part);
    return S_OK;
}

HRESULT CMultiPhysicalByteArray::OpenParts() {
    lastOpenError_ = S_OK;
    // Starting after the parts already open lets a retry go on where the last attempt stopped
    // without opening a part twice.
    for (int n = static_cast<int>(parts_.size()) + 1; n <= kMaxParts; ++n) {
        CRef<CPhysicalByteArray> part;
        HRESULT hr = OpenPart(PartName(baseName_, n), &part);
        if (FAILED(hr)) {
            lastOpenError_ = hr;
            break;
        }
        parts_.push_back(part);
    }
    if (parts_.empty()) return lastOpenError_ == HRESULT_FROM_ERRNO(ENOENT) ? VSS_E_NOTFOUND : lastOpenError_;
    // Only a missing part ends the file. A part that exists but cannot be opened (held by
    // another program, no access) would make the file look shorter than it is, and a writer
    // would then cut it there.
    if (lastOpenError_ != HRESULT_FROM_ERRNO(ENOENT)) return lastOpenError_;
    // Parts emptied by a shrink stay on disk; they hold no bytes and must not fix the limit.
    while (parts_.size() > 1) {
        int64_t tail = 0;
        parts_.back()->GetSize(&tail);
        // Sizes 100, 40, 0, 0 leave two parts; part 1 is kept even when empty.
        if (tail != 0) break;
        parts_.pop_back();
    }
    int64_t first = 0;
    parts_.front()->GetSize(&first);
    // The parts may have been laid out with another limit. Parts of 100 and 40 opened with limit
    // 150 need 100, or offset 120 would be sought in part 1 instead of at 20 in part 2. A single
    // part within the limit says nothing about it and leaves it alone. The minimum of 1 keeps the
    // divisions by limit_ valid.
    if (parts_.size() > 1 || first > limit_) limit_ = std::max<int64_t>(first, 1);
    return S_OK;
}

// Goes by name rather than through parts_, so it needs no open parts; the first part whose size
// cannot be had ends the sum.
int64_t CMultiPhysicalByteArray::GetTotalPartSize() {
    int64_t total = 0;
    for (int n = 1; n <= kMaxParts; ++n) {
        int64_t size = 0;
        if (FAILED(GetPartSize(PartName(baseName_, n), &size))) break;
        total += size;
    }
    return total;
}

}  // namespace vss
