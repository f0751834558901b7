// Per-user single-instance shared memory with a liveness lock; see os/single_instance.h.
//
// Invariants:
//  1. The instance is the one process holding the exclusive flock on the object currently
//     linked under the name; only it truncates, resets or unlinks the object (Create, Close).
//  2. A process that takes the lock of an object it did not create checks that the name still
//     leads to that object before it acts as the instance; otherwise the object was unlinked
//     by an ending instance and it starts over.
#include "os/single_instance.h"

#include "object_name.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

constexpr off_t kSize = sizeof(uint32_t);
constexpr int kAttempts = 5;

// True when `fd` is the object the name leads to now.
bool IsLinked(const std::string& objectName, int fd) {
    const int again = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (again < 0)
        return false;
    struct stat a {}, b {};
    const bool same = fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    close(again);
    return same;
}

}  // namespace

std::string SingleInstanceMemory::ObjectName(std::string_view name) {
    return "/" + detail::EncodeObjectName(name) + "." + std::to_string(geteuid());
}

SingleInstanceMemory::~SingleInstanceMemory() { Close(); }

HRESULT SingleInstanceMemory::Create(std::string_view name, Status* status) {
    Status dummy;
    Status& result = status != nullptr ? *status : dummy;
    result = Status::Failed;
    Close();
    if (name.empty())
        return E_INVALIDARG;
    const std::string objectName = ObjectName(name);
    if (objectName.size() - 1 > detail::kMaxObjectFileName)
        return HRESULT_FROM_ERRNO(ENAMETOOLONG);

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = true;
        int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0 && errno == ENOENT)
                continue;  // an ending instance removed it just now
        }
        if (fd < 0) {
            const int err = errno;
            if (err == EACCES) {
                result = Status::AccessDenied;
                return E_ACCESSDENIED;
            }
            return HRESULT_FROM_ERRNO(err);
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return HRESULT_FROM_ERRNO(err);
        }
        if (st.st_uid != geteuid()) {  // root opens anything; the owner still tells
            close(fd);
            result = Status::AccessDenied;
            return E_ACCESSDENIED;
        }

        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                const int err = errno;
                close(fd);
                return HRESULT_FROM_ERRNO(err);
            }
            // A live instance. Until it has sized the object there is nothing to map; its value
            // then reads as 0, as before it has published anything.
            fd_ = fd;
            objectName_ = objectName;
            if (st.st_size >= kSize) {
                void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                view_ = view == MAP_FAILED ? nullptr : view;
            }
            result = Status::AlreadyExists;
            return S_OK;
        }

        // This process holds the liveness lock: it is the instance, of a new object or of one
        // whose creator died.
        if (!created && !IsLinked(objectName, fd)) {
            close(fd);
            continue;
        }
        if (ftruncate(fd, kSize) != 0 || fchmod(fd, 0600) != 0) {
            const int err = errno;
            close(fd);
            return HRESULT_FROM_ERRNO(err);
        }
        void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            const int err = errno;
            close(fd);
            return HRESULT_FROM_ERRNO(err);
        }
        fd_ = fd;
        view_ = view;
        instance_ = true;
        objectName_ = objectName;
        Write(0);  // a taken-over object still holds the dead instance's value
        result = Status::Created;
        return S_OK;
    }
    return HRESULT_FROM_ERRNO(EAGAIN);
}

uint32_t SingleInstanceMemory::Read() const {
    if (view_ == nullptr)
        return 0;
    return __atomic_load_n(static_cast<const uint32_t*>(view_), __ATOMIC_ACQUIRE);
}

void SingleInstanceMemory::Write(uint32_t value) {
    if (view_ != nullptr)
        __atomic_store_n(static_cast<uint32_t*>(view_), value, __ATOMIC_RELEASE);
}

void SingleInstanceMemory::Close() {
    if (view_ != nullptr)
        munmap(view_, kSize);
    view_ = nullptr;
    if (instance_)
        shm_unlink(objectName_.c_str());  // still under the lock (invariant 1)
    instance_ = false;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    objectName_.clear();
}

}  // namespace os
