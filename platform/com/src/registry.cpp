// The registry file: where it is, reading it (with a cache), and changing it safely.
//
// Write rules, kept by Edit::Commit:
//   1. Every change holds an exclusive flock on "<file>.lock" from reading the file until the
//      new file is in place, so two writers (threads or processes) never both start from the
//      same old content: no registration is lost.
//   2. The new content goes to a temporary file in the same folder, is flushed to disk, and
//      replaces the file with rename(); a reader sees the old file or the new one, never a part.
//   3. A file that cannot be read or parsed is never replaced: the change fails and says where
//      the file is broken, so a hand edit is not thrown away.
// Trust rules, kept by ReadText and Edit::Commit (the file names libraries that every program
// of the suite loads, so whoever can change it can run code as the user who reads it):
//   4. Only a regular file of at most kMaxFileBytes is read (no device, FIFO or socket).
//   5. The file and every folder above it must belong to the user running or to root, and
//      nobody else may write to them: not every user, and through the group only when the group
//      has no other member than the owner and root (a private group, as with a umask of 002). A
//      folder with the sticky bit (/tmp) may be writable by all, since nobody can rename or
//      remove another's entries in it. These are the rules sudo and ssh apply to their files.
//      The default machine-wide file is read by every user, so it and its folders must belong
//      to root, and only root may change it.
//   6. A rewritten file keeps its mode; a new file is 0600 when it is the per-user default,
//      0644 (in folders of 0755) when it is machine-wide, else 0644 less the umask.
// Layers: reads merge the machine-wide file under the per-user one (values of the per-user
// file win, keys of both are seen); each file is read, cached and trusted on its own, and a
// change goes to one file only (Scope).
// Readers take no lock (rule 2 makes that safe) and reuse the parsed tree while the file's
// identity, size and times are unchanged. File times advance in coarse steps and inode numbers
// are reused, so a file changed within a second of when it was read is compared by content
// before its tree is reused.
#include <comrt/registry.h>

#include "internal.h"
#include "registry_format.h"
#include "registry_hooks.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace comrt::registry {

namespace {

using detail::Key;

thread_local std::string t_lastError;

HRESULT Fail(HRESULT hr, std::string text) {
    t_lastError = std::move(text);
    return hr;
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// "text" in quotes. (Built by appending: GCC 12 at -O3 warns falsely about "literal" + string.)
std::string Quote(std::string_view text) {
    std::string q;
    q.reserve(text.size() + 2);
    q += '"';
    q += text;
    q += '"';
    return q;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/tmp";
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write goes to: symbolic links are followed (also to a file that does not exist
// yet), so that a link stays a link.
std::string WriteTarget(std::string path) {
    for (int depth = 0; depth < 16; ++depth) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char buf[4096];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        std::string target(buf, static_cast<size_t>(n));
        path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
    }
    return path;
}

HRESULT MakeFolders(const std::string& folder, mode_t mode) {
    // The missing folders from the top down.
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        const std::string part = folder.substr(0, pos);
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return Fail(REGDB_E_WRITEREGDB, "cannot create the registry file: " + part + " is not a folder");
            continue;
        }
        if (mkdir(part.c_str(), mode) != 0) {
            if (errno == EEXIST) continue;
            return Fail(REGDB_E_WRITEREGDB, "cannot create the registry folder " + part + ": " + ErrnoText(errno));
        }
        // The umask must not take away what every user needs to read a machine-wide file.
        if (chmod(part.c_str(), mode) != 0)
            return Fail(REGDB_E_WRITEREGDB, "cannot create the registry folder " + part + ": " + ErrnoText(errno));
    }
    return S_OK;
}

// Runs lookup with a buffer that grows until the entry fits; false when there is none.
template <class Entry, class Lookup>
bool LookUp(Entry* entry, std::vector<char>* buf, Lookup lookup) {
    buf->resize(4096);
    for (;;) {
        Entry* result = nullptr;
        const int err = lookup(entry, buf->data(), buf->size(), &result);
        if (err == ERANGE && buf->size() < (1u << 20)) {
            buf->resize(buf->size() * 2);
            continue;
        }
        return err == 0 && result;
    }
}

std::string UserText(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    struct passwd pw;
    std::vector<char> buf;
    if (LookUp(&pw, &buf, [uid](passwd* p, char* b, size_t n, passwd** r) { return getpwuid_r(uid, p, b, n, r); }))
        text += std::string(" (") + pw.pw_name + ")";
    return text;
}

std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

std::mutex g_passwdWalk;  // getpwent_r walks one list per process

// Whether a user other than owner and root may write through group gid: a member by name or by
// primary group. A group without any member is not trusted either (it serves setgid programs).
bool GroupHasOthers(gid_t gid, uid_t owner) {
    struct group gr;
    std::vector<char> grBuf, pwBuf;
    if (!LookUp(&gr, &grBuf, [gid](group* g, char* b, size_t n, group** r) { return getgrgid_r(gid, g, b, n, r); }))
        return true;
    bool members = false;
    for (char** name = gr.gr_mem; name && *name; ++name) {
        struct passwd pw;
        const char* n = *name;
        if (!LookUp(&pw, &pwBuf,
                    [n](passwd* p, char* b, size_t len, passwd** r) { return getpwnam_r(n, p, b, len, r); }))
            return true;
        if (pw.pw_uid != owner && pw.pw_uid != 0) return true;
        members = true;
    }
    std::lock_guard lock(g_passwdWalk);
    setpwent();
    bool others = false;
    struct passwd pw;
    pwBuf.resize(16384);
    struct passwd* result = nullptr;
    for (;;) {
        const int err = getpwent_r(&pw, pwBuf.data(), pwBuf.size(), &result);
        if (err != 0 || !result) {
            others = others || (err != 0 && err != ENOENT);  // a list that cannot be read is no proof
            break;
        }
        if (pw.pw_gid != gid) continue;
        members = true;
        if (pw.pw_uid != owner && pw.pw_uid != 0) {
            others = true;
            break;
        }
    }
    endpwent();
    return others || !members;
}

// Whose files a layer trusts (rule 5).
enum class Owners {
    kUserOrRoot,  // the per-user file, and any file the environment names
    kRoot,        // the default machine-wide file, which every user reads
};

// Why a file or folder may not be trusted (rule 5); empty when it may.
std::string Distrust(const struct stat& st, Owners owners) {
    const uid_t me = geteuid();
    if (owners == Owners::kRoot && st.st_uid != 0)
        return "it belongs to " + UserText(st.st_uid) + ", not to root, as the machine-wide registry must";
    if (st.st_uid != me && st.st_uid != 0)
        return "it belongs to " + UserText(st.st_uid) + ", not to " + UserText(me) + " running this program or to root";
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return {};
    if (st.st_mode & 002) return "every user may write to it (mode " + ModeText(st.st_mode) + ")";
    if ((st.st_mode & 020) && GroupHasOthers(st.st_gid, st.st_uid))
        return "other users may write to it through its group " + std::to_string(st.st_gid) + " (mode " +
               ModeText(st.st_mode) + ")";
    return {};
}

// Rule 5 for `folder` (a path without symbolic links) and every folder above it.
std::string DistrustFolders(std::string folder, Owners owners) {
    for (;;) {
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0) return "cannot check the folder " + folder + ": " + ErrnoText(errno);
        if (std::string why = Distrust(st, owners); !why.empty()) return "its folder " + folder + " is not safe: " + why;
        if (folder == "/" || folder == ".") return {};
        folder = FolderOf(folder);
    }
}

}  // namespace

std::string WhyNotTrusted(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return "cannot check " + path + ": " + ErrnoText(errno);
    const std::string real = resolved.get();
    if (real != "/")
        if (std::string why = DistrustFolders(FolderOf(real), Owners::kUserOrRoot); !why.empty()) return why;
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) return "cannot check " + path + ": " + ErrnoText(errno);
    return Distrust(st, Owners::kUserOrRoot);
}

namespace {

std::string Refused(const std::string& path, const std::string& why) {
    return "refused the registry file " + path + ": " + why;
}

// The file's text; a missing file is an empty registry. Keeps rules 4 and 5.
HRESULT ReadText(const std::string& path, Owners owners, std::string* out) {
    out->clear();
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        if (errno == ENOENT) return S_OK;
        return Fail(REGDB_E_READREGDB, "cannot read the registry file " + path + ": " + ErrnoText(errno));
    }
    const std::string real = resolved.get();
    // The folders first: once they are safe, nobody else can change what the path names.
    if (std::string why = DistrustFolders(FolderOf(real), owners); !why.empty())
        return Fail(REGDB_E_READREGDB, Refused(path, why));
    // Not blocking: a FIFO would wait for a writer in open() itself.
    const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return S_OK;
        return Fail(REGDB_E_READREGDB, "cannot read the registry file " + path + ": " + ErrnoText(errno));
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Fail(REGDB_E_READREGDB, "cannot read the registry file " + path + ": " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Fail(REGDB_E_READREGDB, Refused(path, "it is not a regular file"));
    if (std::string why = Distrust(st, owners); !why.empty()) return Fail(REGDB_E_READREGDB, Refused(path, why));
    const std::string tooLarge =
        "it is larger than the " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB a registry file may have";
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return Fail(REGDB_E_READREGDB, Refused(path, tooLarge));
    std::string& text = *out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            text.clear();
            return Fail(REGDB_E_READREGDB, "cannot read the registry file " + path + ": " + ErrnoText(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxFileBytes) {  // it grew while read
            text.clear();
            return Fail(REGDB_E_READREGDB, Refused(path, tooLarge));
        }
    }
    return S_OK;
}

HRESULT Parse(const std::string& path, const std::string& text, Key* root) {
    size_t line = 0;
    std::string error;
    if (!detail::Parse(text, root, &line, &error))
        return Fail(REGDB_E_INVALIDVALUE,
                    "the registry file " + path + " is damaged at line " + std::to_string(line) + ": " + error);
    return S_OK;
}

// Reads and parses the file.
HRESULT Load(const std::string& path, Owners owners, Key* root) {
    std::string text;
    HRESULT hr = ReadText(path, owners, &text);
    if (FAILED(hr)) return hr;
    return Parse(path, text, root);
}

// ---- Layers ---------------------------------------------------------------------------------

std::atomic<Scope> g_scope{Scope::kUser};

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::mutex g_defaultSystemMutex;
std::string g_defaultSystemFile = COMRT_SYSTEM_REGISTRY_DEFAULT;

// One file of the registry and how it is trusted and made.
struct Layer {
    std::string path;  // empty: the layer is not in use
    Owners owners = Owners::kUserOrRoot;
    bool machineWide = false;  // made readable by all
    bool perUserDefault = false;
};

Layer UserLayer() {
    Layer layer;
    layer.path = FilePath();
    layer.perUserDefault = !Environment("COMRT_REGISTRY");
    return layer;
}

Layer SystemLayer() {
    Layer layer;
    layer.path = SystemFilePath();
    layer.machineWide = true;
    layer.owners = Environment("COMRT_SYSTEM_REGISTRY") ? Owners::kUserOrRoot : Owners::kRoot;
    return layer;
}

// Copies every value and key of src into dst; a value dst already has is replaced. Without
// recursion, like the tree's own destruction.
void Overlay(Key& dst, const Key& src) {
    std::vector<std::pair<Key*, const Key*>> work{{&dst, &src}};
    while (!work.empty()) {
        auto [to, from] = work.back();
        work.pop_back();
        for (const auto& [name, value] : from->values) to->values[name] = value;
        for (const auto& [name, sub] : from->subkeys) {
            auto it = to->subkeys.find(name);
            if (it == to->subkeys.end()) it = to->subkeys.emplace(name, std::make_unique<Key>()).first;
            work.emplace_back(it->second.get(), sub.get());
        }
    }
}

// ---- Reading, with a cache ------------------------------------------------------------------

struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileIdentity Identify(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

struct Cache {
    std::string path;
    FileIdentity identity;
    std::string text;
    timespec readAt{};  // when text was read
    std::shared_ptr<const Key> tree;
};
std::mutex g_cacheMutex;
Cache g_userCache, g_systemCache;
// The last merge of the two layers' trees, reused while both are.
struct Merged {
    std::shared_ptr<const Key> user, system, tree;
} g_merged;

timespec Now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Could the file change again without its identity changing? Yes while its time is within a
// second of when it was read (the steps of file times are far shorter).
bool Racy(const FileIdentity& id, const timespec& readAt) {
    return id.exists && id.mtime.tv_sec + 1 >= readAt.tv_sec;
}

// The tree of one layer's file, from its cache while the file is unchanged.
HRESULT LayerSnapshot(const Layer& layer, Cache& cache, std::shared_ptr<const Key>* out) {
    const std::string& path = layer.path;
    // The identity is taken before reading: if the file changes in between, the next read
    // sees another identity and reads again.
    const FileIdentity id = Identify(path);
    {
        std::lock_guard lock(g_cacheMutex);
        if (cache.tree && cache.path == path && cache.identity == id && !Racy(id, cache.readAt)) {
            *out = cache.tree;
            return S_OK;
        }
    }
    const timespec readAt = Now();
    std::string text;
    HRESULT hr = ReadText(path, layer.owners, &text);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(g_cacheMutex);
        if (cache.tree && cache.path == path && cache.text == text) {
            cache.identity = id;
            cache.readAt = readAt;
            *out = cache.tree;
            return S_OK;
        }
    }
    auto tree = std::make_shared<Key>();
    if (FAILED(hr = Parse(path, text, tree.get()))) return hr;
    std::lock_guard lock(g_cacheMutex);
    cache = {path, id, std::move(text), readAt, tree};
    *out = std::move(tree);
    return S_OK;
}

bool KeyIsEmpty(const Key& k) {
    return k.values.empty() && k.subkeys.empty();
}

// What reads see in the current scope.
HRESULT Snapshot(std::shared_ptr<const Key>* out) {
    std::shared_ptr<const Key> user, system;
    HRESULT hr;
    if (g_scope.load() == Scope::kUser && FAILED(hr = LayerSnapshot(UserLayer(), g_userCache, &user))) return hr;
    if (const Layer layer = SystemLayer(); !layer.path.empty())
        if (FAILED(hr = LayerSnapshot(layer, g_systemCache, &system))) return hr;
    if (!user || !system || KeyIsEmpty(*system)) {
        *out = user ? user : system ? system : std::make_shared<const Key>();
        return S_OK;
    }
    if (KeyIsEmpty(*user)) {
        *out = system;
        return S_OK;
    }
    {
        std::lock_guard lock(g_cacheMutex);
        if (g_merged.tree && g_merged.user == user && g_merged.system == system) {
            *out = g_merged.tree;
            return S_OK;
        }
    }
    auto merged = std::make_shared<Key>();
    Overlay(*merged, *system);
    Overlay(*merged, *user);
    std::lock_guard lock(g_cacheMutex);
    g_merged = {user, system, merged};
    *out = std::move(merged);
    return S_OK;
}

std::string NotAKeyPath(std::string_view key, const std::string& why) {
    const bool cut = key.size() > 200;
    return Quote(cut ? std::string(key.substr(0, 200)) + "..." : std::string(key)) +
           " is not a registry key path: " + why;
}

HRESULT FindKey(std::string_view key, std::shared_ptr<const Key>* tree, const Key** found) {
    std::vector<std::string_view> names;
    std::string why;
    if (!detail::SplitPath(key, &names, &why)) return Fail(E_INVALIDARG, NotAKeyPath(key, why));
    HRESULT hr = Snapshot(tree);
    if (FAILED(hr)) return hr;
    *found = detail::Find(**tree, names);
    return S_OK;
}

// ---- Writing --------------------------------------------------------------------------------

enum OpKind { kSetValue, kDeleteValue, kDeleteKey, kDeleteKeyIfEmpty, kCreateKey, kDeleteKeyIfValue };

// Holds the exclusive lock of one registry file.
constexpr int kLockPatienceSeconds = 60;

class WriteLock {
public:
    ~WriteLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the flock
    }
    HRESULT Acquire(const std::string& path) {
        const std::string lockPath = path + ".lock";
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return Fail(REGDB_E_WRITEREGDB, "cannot open the registry lock file " + lockPath + ": " + ErrnoText(errno));
        // A writer holds the lock for one read, write and flush; on a loaded machine with many
        // writers queued (a registration of the whole suite) a turn can take seconds, so only a
        // minute without it means the holder hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockPatienceSeconds);
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return Fail(REGDB_E_WRITEREGDB, "cannot lock the registry file " + lockPath + ": " + ErrnoText(errno));
            if (std::chrono::steady_clock::now() >= deadline)
                return Fail(
                    REGDB_E_WRITEREGDB,
                    "the registry file " + path + " stayed locked by another writer for " +
                        std::to_string(kLockPatienceSeconds) + " seconds (" + lockPath + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return S_OK;
    }

private:
    int fd_ = -1;
};

HRESULT WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_ERRNO(errno);
        }
        done += static_cast<size_t>(n);
    }
    return S_OK;
}

// A new file beside path, created with `mode` less the umask; -1 with errno on failure.
int CreateTemporary(const std::string& path, mode_t mode, std::string* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random)
            random = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) + uint64_t(attempt);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%012llx", static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
        *name = path + suffix;
        const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes text as the file's new content (rule 2). A new file is made with newFileMode less the
// umask, or exactly newFileMode when exactMode.
HRESULT Replace(const std::string& path, const std::string& text, mode_t newFileMode, bool exactMode) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    std::string tmp;
    const int fd = CreateTemporary(path, exists ? 0600 : newFileMode, &tmp);
    if (fd < 0)
        return Fail(REGDB_E_WRITEREGDB, "cannot create a temporary file beside " + path + ": " + ErrnoText(errno));
    const bool setMode = exists || exactMode;
    const mode_t mode = exists ? (st.st_mode & 07777) : newFileMode;
    HRESULT hr = WriteAll(fd, text);
    int err = 0;
    if (SUCCEEDED(hr) && ((setMode && fchmod(fd, mode) != 0) || fsync(fd) != 0)) err = errno;
    if (close(fd) != 0 && !err && SUCCEEDED(hr)) err = errno;
    if (FAILED(hr) || err) {
        unlink(tmp.c_str());
        return Fail(REGDB_E_WRITEREGDB, "cannot write the registry file " + path + ": " +
                                            ErrnoText(err ? err : ErrnoFromHResult(hr)));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        unlink(tmp.c_str());
        return Fail(REGDB_E_WRITEREGDB, "cannot replace the registry file " + path + ": " + ErrnoText(err));
    }
    // The rename itself is durable only once the folder is flushed.
    const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return S_OK;
}

}  // namespace

namespace detail {

void SetDefaultSystemFile(std::string path) {
    std::lock_guard lock(g_defaultSystemMutex);
    g_defaultSystemFile = std::move(path);
}

}  // namespace detail

std::string DefaultSystemFilePath() {
    std::lock_guard lock(g_defaultSystemMutex);
    return g_defaultSystemFile;
}

std::string SystemFilePath() {
    if (const char* named = Environment("COMRT_SYSTEM_REGISTRY")) return named;
    if (Environment("COMRT_REGISTRY")) return {};  // a private registry sees nothing of the machine's
    return DefaultSystemFilePath();
}

void SetScope(Scope scope) {
    g_scope.store(scope);
}

Scope CurrentScope() {
    return g_scope.load();
}

std::string WriteFilePath() {
    return g_scope.load() == Scope::kSystem ? SystemFilePath() : FilePath();
}

std::string LayersText() {
    if (g_scope.load() == Scope::kSystem) {
        const std::string system = SystemFilePath();
        return system.empty() ? "no machine-wide registry" : "the machine-wide " + system;
    }
    const std::string system = SystemFilePath();
    return FilePath() + (system.empty() ? "" : " over the machine-wide " + system);
}

std::string FilePath() {
    if (const char* named = Environment("COMRT_REGISTRY")) return named;
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        base = x;
    else
        base = HomeFolder() + "/.config";
    return base + "/comrt/registry";
}

HRESULT ReadValue(std::string_view key, std::string_view name, std::string* value) {
    return comrt::detail::Guard([&]() -> HRESULT {
        if (!value) return E_POINTER;
        std::shared_ptr<const Key> tree;
        const Key* k;
        HRESULT hr = FindKey(key, &tree, &k);
        if (FAILED(hr)) return hr;
        if (!k) return Fail(REGDB_E_KEYMISSING, std::string("the registry has no key ").append(key));
        auto it = k->values.find(name);
        if (it == k->values.end())
            return Fail(REGDB_E_KEYMISSING, std::string("the registry key ").append(key).append(" has no value ") +
                                                (name.empty() ? std::string("@") : Quote(name)));
        *value = it->second;
        return S_OK;
    });
}

std::optional<std::string> GetValue(std::string_view key, std::string_view name) {
    std::string v;
    if (FAILED(ReadValue(key, name, &v))) return std::nullopt;
    return v;
}

std::optional<uint32_t> GetDword(std::string_view key, std::string_view name) {
    const auto text = GetValue(key, name);
    if (!text || text->empty()) return std::nullopt;
    const bool hex = text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    const char* begin = text->c_str() + (hex ? 2 : 0);
    if (*begin == '-' || *begin == '+' || *begin == ' ') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        t_lastError =
            "the registry value " + std::string(name) + " of " + std::string(key) + " is not a number: " + *text;
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::vector<std::string> SubKeys(std::string_view key) {
    std::vector<std::string> out;
    std::shared_ptr<const Key> tree;
    const Key* k = nullptr;
    if (FAILED(FindKey(key, &tree, &k)) || !k) return out;
    for (const auto& [name, sub] : k->subkeys) out.push_back(name);
    return out;
}

bool KeyExists(std::string_view key) {
    std::shared_ptr<const Key> tree;
    const Key* k = nullptr;
    return SUCCEEDED(FindKey(key, &tree, &k)) && k;
}

HRESULT Check() {
    return comrt::detail::Guard([&]() -> HRESULT {
        std::shared_ptr<const Key> tree;
        return Snapshot(&tree);
    });
}

Edit& Edit::SetValue(std::string_view key, std::string_view name, std::string_view value) {
    ops_.push_back({kSetValue, std::string(key), std::string(name), std::string(value), {}});
    return *this;
}
Edit& Edit::DeleteValue(std::string_view key, std::string_view name) {
    ops_.push_back({kDeleteValue, std::string(key), std::string(name), {}, {}});
    return *this;
}
Edit& Edit::DeleteKey(std::string_view key) {
    ops_.push_back({kDeleteKey, std::string(key), {}, {}, {}});
    return *this;
}
Edit& Edit::DeleteKeyIfEmpty(std::string_view key) {
    ops_.push_back({kDeleteKeyIfEmpty, std::string(key), {}, {}, {}});
    return *this;
}
Edit& Edit::CreateKey(std::string_view key) {
    ops_.push_back({kCreateKey, std::string(key), {}, {}, {}});
    return *this;
}
Edit& Edit::DeleteKeyIfValue(std::string_view key, std::string_view name, std::string_view value,
                             std::string_view inSubkey) {
    ops_.push_back({kDeleteKeyIfValue, std::string(key), std::string(name), std::string(value), std::string(inSubkey)});
    return *this;
}

HRESULT Edit::Commit() {
    try {
        if (ops_.empty()) return S_OK;
        std::vector<std::vector<std::string_view>> paths(ops_.size());
        for (size_t i = 0; i < ops_.size(); ++i) {
            std::string why;
            if (!detail::SplitPath(ops_[i].key, &paths[i], &why))
                return Fail(E_INVALIDARG, NotAKeyPath(ops_[i].key, why));
        }
        const Layer layer = g_scope.load() == Scope::kSystem ? SystemLayer() : UserLayer();
        if (layer.path.empty())
            return Fail(REGDB_E_WRITEREGDB,
                        "there is no machine-wide registry to change: COMRT_REGISTRY names a private registry and "
                        "COMRT_SYSTEM_REGISTRY names no machine-wide one beside it");
        if (layer.owners == Owners::kRoot && geteuid() != 0)
            return Fail(REGDB_E_WRITEREGDB, "only root may change the machine-wide registry " + layer.path);
        const std::string path = WriteTarget(layer.path);
        HRESULT hr = MakeFolders(FolderOf(path), layer.machineWide ? 0755 : 0700);
        if (FAILED(hr)) return hr;
        // Rule 5 before anything is created there (the lock file, a new registry).
        {
            std::unique_ptr<char, decltype(&std::free)> folder(realpath(FolderOf(path).c_str(), nullptr), &std::free);
            if (!folder)
                return Fail(REGDB_E_WRITEREGDB, "cannot write the registry file " + path + ": " + ErrnoText(errno));
            if (std::string why = DistrustFolders(folder.get(), layer.owners); !why.empty())
                return Fail(REGDB_E_WRITEREGDB, Refused(path, why));
        }
        WriteLock lock;
        if (FAILED(hr = lock.Acquire(path))) return hr;
        Key root;
        if (FAILED(hr = Load(path, layer.owners, &root))) return hr;
        const std::string before = detail::Serialize(root);

        for (size_t i = 0; i < ops_.size(); ++i) {
            const Op& op = ops_[i];
            const auto& names = paths[i];
            switch (op.kind) {
                case kSetValue:
                    detail::FindOrCreate(root, names)->values[op.name] = op.value;
                    break;
                case kCreateKey:
                    detail::FindOrCreate(root, names);
                    break;
                case kDeleteValue:
                    if (Key* k = const_cast<Key*>(detail::Find(root, names))) {
                        auto it = k->values.find(op.name);
                        if (it != k->values.end()) k->values.erase(it);
                    }
                    break;
                case kDeleteKey:
                    detail::Erase(root, names);
                    break;
                case kDeleteKeyIfValue: {
                    const Key* k = detail::Find(root, names);
                    if (k && !op.subkey.empty()) {
                        std::vector<std::string_view> sub;
                        if (!detail::SplitPath(op.subkey, &sub)) break;
                        k = detail::Find(*k, sub);
                    }
                    if (!k) break;
                    auto it = k->values.find(op.name);
                    if (it != k->values.end() && detail::EqualNoCase(it->second, op.value)) detail::Erase(root, names);
                    break;
                }
                case kDeleteKeyIfEmpty: {
                    // The key, then each parent that is left empty by it.
                    auto n = names;
                    while (!n.empty()) {
                        const Key* k = detail::Find(root, n);
                        if (!k || !KeyIsEmpty(*k)) break;
                        detail::Erase(root, n);
                        n.pop_back();
                    }
                    break;
                }
            }
        }
        const std::string after = detail::Serialize(root);
        if (after == before) return S_OK;  // nothing changed: leave the file as it is
        if (layer.machineWide) return Replace(path, after, 0644, true);
        return Replace(path, after, layer.perUserDefault ? 0600 : 0644, false);
    } catch (const std::bad_alloc&) {
        return Fail(E_OUTOFMEMORY, "not enough memory to change the registry");
    }
}

std::string LastErrorText() {
    return t_lastError;
}

}  // namespace comrt::registry
