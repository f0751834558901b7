// CFileArray and the shared-open protocol; see file_array.h.
#include "engine/file_array.h"

#include "engine/vss_codes.h"

#include <os/clock.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vss {

namespace {

// The four lock bytes: who has read or write access, who refuses to share reading or writing.
constexpr off_t kLockBase = off_t{1} << 62;
constexpr off_t kHasRead = kLockBase + 0;
constexpr off_t kHasWrite = kLockBase + 1;
constexpr off_t kDeniesRead = kLockBase + 2;
constexpr off_t kDeniesWrite = kLockBase + 3;

bool TakeMark(int fd, off_t at) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open file description holds a mark on the byte(s).
bool OthersHold(int fd, off_t at, off_t len = 1) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

HRESULT LastError() { return HRESULT_FROM_ERRNO(errno ? errno : EIO); }

// Pieces of one gathered read or write, at most (the system takes up to IOV_MAX).
constexpr int kMaxPieces = 64;

}  // namespace

HRESULT OpenSharedFile(const std::string& path, uint32_t access, uint32_t share, Disposition disposition, int* fd) {
    *fd = -1;
    const bool wantWrite = (access & kAccessWrite) != 0;
    int flags = O_CLOEXEC | (wantWrite ? O_RDWR : O_RDONLY);
    if (disposition == Disposition::CreateAlways) flags |= O_CREAT;
    int f = open(path.c_str(), flags, 0666);
    if (f < 0) return LastError();
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        const HRESULT hr = S_ISDIR(st.st_mode) ? HRESULT_FROM_ERRNO(EISDIR) : LastError();
        close(f);
        return hr;
    }
    const bool shareRead = (share & kShareRead) != 0;
    const bool shareWrite = (share & kShareWrite) != 0;
    bool ok = TakeMark(f, kHasRead) && (!wantWrite || TakeMark(f, kHasWrite)) &&
              (shareRead || TakeMark(f, kDeniesRead)) && (shareWrite || TakeMark(f, kDeniesWrite));
    if (!ok) {
        const HRESULT hr = LastError();
        close(f);
        return hr;
    }
    const bool conflict = OthersHold(f, kDeniesRead) || (wantWrite && OthersHold(f, kDeniesWrite)) ||
                          (!shareRead && OthersHold(f, kHasRead)) || (!shareWrite && OthersHold(f, kHasWrite));
    if (conflict) {
        close(f);
        return kSharingViolation;
    }
    // An empty file is left alone: truncating it to 0 changes nothing, but some file systems
    // take it as a sign of a rewrite and force its data out when it is closed.
    if (disposition == Disposition::CreateAlways && st.st_size != 0 && ftruncate(f, 0) != 0) {
        const HRESULT hr = LastError();
        close(f);
        return hr;
    }
    *fd = f;
    return S_OK;
}

bool IsFileHeld(const std::string& path) {
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    const bool held = OthersHold(f, kLockBase, 4);
    close(f);
    return held;
}

CFileArray::~CFileArray() {
    if (fd_ >= 0) {
        // The last writes must not leave their own time on the file.
        if (fileTime_ != 0) StampTime(fileTime_);
        close(fd_);
    }
}

HRESULT CFileArray::Flush() {
    if (fd_ >= 0) fsync(fd_);
    return S_OK;
}

HRESULT CFileArray::ReadAt(int64_t offset, void* buffer, int32_t count, int32_t* read) {
    if (read) *read = 0;
    if (count <= 0) return S_OK;
    if (!buffer) return E_POINTER;
    if (offset < 0) return E_INVALIDARG;
    auto* out = static_cast<char*>(buffer);
    int32_t done = 0;
    HRESULT hr = S_OK;
    while (done < count) {
        const ssize_t n = pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            hr = LastError();
            break;
        }
        if (n == 0) {
            // Nothing at all at the offset means it lies at or beyond the end of the file.
            if (done == 0) hr = E_INVALIDARG;
            break;
        }
        done += static_cast<int32_t>(n);
    }
    if (read) *read = done;
    return hr;
}

// One preadv for all pieces; a short transfer is reported as it is (the caller then reads the
// pieces one by one if it needs to know why).
HRESULT CFileArray::ReadPieces(int64_t offset, const ReadPiece* pieces, int count, int32_t* read) {
    *read = 0;
    if (offset < 0 || count <= 0 || count > kMaxPieces) return CPhysicalByteArray::ReadPieces(offset, pieces, count, read);
    iovec iov[kMaxPieces];
    for (int i = 0; i < count; ++i) iov[i] = {pieces[i].data, static_cast<size_t>(pieces[i].count)};
    ssize_t n;
    do {
        n = preadv(fd_, iov, count, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    if (n == 0) return E_INVALIDARG;
    *read = static_cast<int32_t>(n);
    return S_OK;
}

// pwritev until every piece is taken, going on after a short transfer as WriteAt does.
HRESULT CFileArray::WritePieces(int64_t offset, const WritePiece* pieces, int count, int32_t* written) {
    *written = 0;
    if (offset < 0 || count <= 0 || count > kMaxPieces) return CPhysicalByteArray::WritePieces(offset, pieces, count, written);
    iovec iov[kMaxPieces];
    for (int i = 0; i < count; ++i) iov[i] = {const_cast<void*>(pieces[i].data), static_cast<size_t>(pieces[i].count)};
    int first = 0;
    int64_t done = 0;
    HRESULT hr = S_OK;
    while (first < count) {
        const ssize_t n = pwritev(fd_, iov + first, count - first, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            hr = n < 0 ? LastError() : HRESULT_FROM_ERRNO(ENOSPC);
            break;
        }
        done += n;
        // Past the pieces taken whole; the next one is taken in part.
        auto left = static_cast<size_t>(n);
        while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    if (soleWriter_ && size_ >= 0) size_ = std::max(size_, offset + done);
    *written = static_cast<int32_t>(done);
    return hr;
}

HRESULT CFileArray::WriteAt(int64_t offset, const void* data, int32_t count, int32_t* written) {
    if (written) *written = 0;
    if (count <= 0) return S_OK;
    if (!data) return E_POINTER;
    if (offset < 0) return E_INVALIDARG;
    const auto* in = static_cast<const char*>(data);
    int32_t done = 0;
    HRESULT hr = S_OK;
    while (done < count) {
        const ssize_t n = pwrite(fd_, in + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            hr = LastError();
            break;
        }
        if (n == 0) {
            hr = HRESULT_FROM_ERRNO(ENOSPC);
            break;
        }
        done += static_cast<int32_t>(n);
    }
    if (soleWriter_ && size_ >= 0) size_ = std::max(size_, offset + done);
    if (written) *written = done;
    return hr;
}

HRESULT CFileArray::GetSize(int64_t* size) {
    if (soleWriter_ && size_ >= 0) {
        *size = size_;
        return S_OK;
    }
    struct stat st {};
    *size = fd_ >= 0 && fstat(fd_, &st) == 0 ? st.st_size : 0;
    if (soleWriter_ && fd_ >= 0) size_ = *size;
    return S_OK;
}

HRESULT CFileArray::SetSize(int64_t size) {
    if (size < 0) return E_INVALIDARG;
    if (soleWriter_ && size_ == size) return S_OK;
    if (ftruncate(fd_, size) != 0) {
        size_ = -1;  // ask the system again
        return LastError();
    }
    if (soleWriter_) size_ = size;
    return S_OK;
}

HRESULT CFileArray::SetFileTime(int64_t fileTime) {
    fileTime_ = fileTime;
    return fileTime != 0 ? StampTime(fileTime) : S_OK;
}

// Linux keeps no creation time that a program may set; access and modification time get it.
HRESULT CFileArray::StampTime(int64_t fileTime) {
    const timespec t = os::FileTimeToTimespec(fileTime);
    const timespec times[2] = {t, t};
    return futimens(fd_, times) == 0 ? S_OK : LastError();
}

}  // namespace vss
