// COutputFile (see os/output_file.h for what a path means).
#include <os/output_file.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace os {
namespace {

// The descriptor a name stands for, as a shell's redirection reads it; -1 for any other name.
int DescriptorOf(const std::string& path) {
    if (path == "-" || path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (path.size() <= n || path.compare(0, n, prefix) != 0 || path.size() - n > 6) continue;
        if (path.find_first_not_of("0123456789", n) != std::string::npos) return -1;
        return std::atoi(path.c_str() + n);
    }
    return -1;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Six characters for a temporary name, from the kernel's random source (or the clock when it
// has nothing to give: a taken name is only tried again).
std::string RandomSuffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(getpid());
        for (uint8_t& b : bytes) {
            b = uint8_t(t >> 33);
            t = t * 6364136223846793005u + 1442695040888963407u;
        }
    }
    std::string suffix;
    for (uint8_t b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
    return suffix;
}

HRESULT Refuse(const std::string& path, const std::string& reason, int err, std::string* why) {
    if (why) *why = "cannot write " + path + ": " + reason;
    return HRESULT_FROM_ERRNO(err);
}

}  // namespace

int CreateBeside(const std::string& path, std::string* temporary) {
    temporary->clear();
    const size_t name = path.rfind('/') + 1;  // 0 without a folder
    std::string prefix(path, 0, name);
    prefix += '.';
    prefix.append(path, name, 200);
    prefix += '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + RandomSuffix();
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temporary = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int PutInPlace(const std::string& temporary, const std::string& path) {
    // A folder standing at the name is never exchanged (the rename below then fails on it).
    struct stat old;
    if (lstat(path.c_str(), &old) == 0 && !S_ISDIR(old.st_mode) &&
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        if (unlink(temporary.c_str()) != 0 && errno == EISDIR) {
            // A folder took the old file's place in the meantime: it goes back where it was.
            const int err = errno;
            renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
            return err;
        }
        return 0;
    }
    return rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
}

COutputFile::Kind COutputFile::KindOf(const std::string& path) {
    if (DescriptorOf(path) >= 0) return Kind::Descriptor;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Kind::NewFile;
    return Kind::InPlace;
}

HRESULT COutputFile::Check(const std::string& path, std::string* why) {
    if (path.empty()) return Refuse("\"\"", "no file named", ENOENT, why);
    if (int fd = DescriptorOf(path); fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return Refuse(path, "descriptor " + std::to_string(fd) + " is not open", EBADF, why);
        if ((flags & O_ACCMODE) == O_RDONLY)
            return Refuse(path, "descriptor " + std::to_string(fd) + " is open for reading only", EBADF, why);
        return S_OK;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode) || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return Refuse(path, "it is a folder", EISDIR, why);
        if (access(path.c_str(), W_OK) != 0) return Refuse(path, std::strerror(errno), errno, why);
        return S_OK;
    }
    const std::string folder = FolderOf(path);
    if (stat(folder.c_str(), &st) != 0)
        return Refuse(path, "its folder " + folder + ": " + std::strerror(errno), errno, why);
    if (!S_ISDIR(st.st_mode)) return Refuse(path, folder + " is not a folder", ENOTDIR, why);
    // An unnamed file is what tells, permissions, ACLs and read-only mounts included; without
    // them (some file systems) the folder's access rights are asked.
    int probe = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        close(probe);
        return S_OK;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Refuse(path, "no file can be made in " + folder + ": " + std::strerror(errno), errno, why);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return Refuse(path, "no file can be made in " + folder + ": " + std::strerror(errno), errno, why);
    return S_OK;
}

COutputFile::~COutputFile() {
    Abandon();
}

void COutputFile::Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

HRESULT COutputFile::Fail(const char* what, int err, std::string* why) {
    Abandon();
    if (why) *why = std::string(what) + " " + path_ + ": " + std::strerror(err);
    return HRESULT_FROM_ERRNO(err);
}

HRESULT COutputFile::Open(const std::string& path, std::string* why) {
    Abandon();
    path_ = path;
    kind_ = KindOf(path);
    if (kind_ == Kind::Descriptor) {
        const int source = DescriptorOf(path);
        fd_ = fcntl(source, F_DUPFD_CLOEXEC, 3);
        return fd_ >= 0 ? S_OK : Fail("cannot write", errno, why);
    }
    if (kind_ == Kind::InPlace) {
        fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return Fail("cannot write", errno, why);
        struct stat st;
        if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd_, 0) != 0)
            return Fail("cannot write", errno, why);
        return S_OK;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail("cannot write", EISDIR, why);
    fd_ = CreateBeside(path, &temporary_);
    return fd_ >= 0 ? S_OK : Fail("cannot create a file beside", errno, why);
}

HRESULT COutputFile::Write(std::span<const char> bytes, std::string* why) {
    if (fd_ < 0) return E_UNEXPECTED;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail("cannot write", n < 0 ? errno : EIO, why);
        p += n;
        left -= size_t(n);
    }
    return S_OK;
}

HRESULT COutputFile::Commit(std::string* why) {
    if (fd_ < 0) return E_UNEXPECTED;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return Fail("cannot write", errno, why);  // a late error (NFS, quota)
    if (kind_ != Kind::NewFile) return S_OK;
    if (const int err = PutInPlace(temporary_, path_)) return Fail("cannot write", err, why);
    temporary_.clear();
    return S_OK;
}

}  // namespace os
