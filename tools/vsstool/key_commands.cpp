// vsstool keygen and sign: minisign key pairs (minisign_secret_key.h) and the secret key's
// password.
//
// How the secret key is kept: in minisign's encrypted form by default (scrypt of a password
// with minisign's own cost, 1 GiB and a few seconds, then XOR; the form `minisign -G` writes),
// because a key file is copied into backups and onto build machines, and there its mode is no
// protection; `--unencrypted` writes minisign's unencrypted form (`minisign -W`) for a key that
// lives in a build service's secret store, where a password would sit beside it anyway. Either
// way the file is made with mode 0600, never shown, and sign refuses a secret key file that
// other users may read. The password comes from the terminal (not echoed) or the first line of
// --password-file, never from the command line.
#include "vsstool.h"

#include "minisign_secret_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsstool {
namespace {

using namespace flashwright::minisign;

constexpr size_t kMaxPassword = 1024;

// One read of up to n bytes, again after a signal.
ssize_t ReadSome(int fd, uint8_t* data, size_t n) {
    ssize_t got;
    do got = read(fd, data, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// The first line of a file, without its line end. The file is read once and wiped.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    SecretBytes buffer(kMaxPassword + 2);
    const ssize_t n = buffer.empty() ? -1 : ReadSome(fd, buffer.data(), buffer.size());
    const int err = errno;
    close(fd);
    if (n < 0) {
        *error = buffer.empty() ? "no guarded memory for it" : std::strerror(err);
        return false;
    }
    size_t length = 0;
    while (length < static_cast<size_t>(n) && buffer.data()[length] != '\n') ++length;
    if (length > 0 && buffer.data()[length - 1] == '\r') --length;
    if (length > kMaxPassword) {
        *error = "its first line is longer than the " + std::to_string(kMaxPassword) + " characters a password may have";
        return false;
    }
    password->assign(reinterpret_cast<const char*>(buffer.data()), length);
    return true;
}

// Asks on the terminal, without echo.
bool AskPassword(const char* prompt, std::string* password, std::string* error) {
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        *error = "there is no terminal to ask for it on (give --password-file FILE)";
        return false;
    }
    termios old {};
    const bool restore = tcgetattr(tty, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!write(tty, prompt, std::strlen(prompt));
    password->clear();
    bool ok = true;
    for (char c;;) {
        const ssize_t n = read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') {
            ok = n > 0 || !password->empty();
            break;
        }
        if (password->size() >= kMaxPassword) {
            ok = false;
            break;
        }
        *password += c;
    }
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (restore) tcsetattr(tty, TCSAFLUSH, &old);
    close(tty);
    if (!ok) {
        Wipe(*password);
        *error = "no password was typed";
    }
    return ok;
}

bool GetPassword(const std::string& passwordFile, const char* prompt, std::string* password, std::string* error) {
    if (!passwordFile.empty()) {
        if (ReadPasswordFile(passwordFile, password, error)) return true;
        *error = "--password-file " + passwordFile + ": " + *error;
        return false;
    }
    return AskPassword(prompt, password, error);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Writes a new file with `mode` under a temporary name beside path and puts it there (over an
// old file only with `replace`). The text is wiped afterwards when it is secret.
int WriteKeyFile(const std::string& path, std::string& text, mode_t mode, bool replace, bool secret) {
    std::string temp = path + ".vsstool-XXXXXX";
    const int fd = mkstemp(temp.data());  // made 0600, which a secret key keeps
    auto wipe = [&] {
        if (secret) Wipe(text);
    };
    if (fd < 0) {
        wipe();
        return Fail("creating '" + path + "'", HRESULT_FROM_ERRNO(errno));
    }
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) err = err ? err : errno;
    wipe();
    if (ok && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        if (err == EEXIST) {
            std::fprintf(stderr, "vsstool: '%s' exists (use --force to replace it)\n", path.c_str());
            return kExitFailed;
        }
        return Fail("writing '" + path + "'", HRESULT_FROM_ERRNO(err));
    }
    return kExitOk;
}

// Reads the secret key file; refuses one that others may read.
int LoadSecretKey(const std::string& keyFile, const std::string& passwordFile, SecretKey* key) {
    const int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        std::fprintf(stderr, "vsstool: --key %s: %s\n", keyFile.c_str(), std::strerror(err));
        return err == ENOENT ? kExitNotFound : kExitFailed;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "it is not a regular file";
    else if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = std::string("other users may read it (mode ") + mode + "); make it private with chmod 600";
    } else if (st.st_size > 4096)
        problem = "it is larger than a secret key file can be";
    SecretBytes buffer(4097);
    ssize_t n = -1;
    if (problem.empty() && buffer.empty()) problem = "no guarded memory for it";
    if (problem.empty() && (n = ReadSome(fd, buffer.data(), buffer.size())) < 0) problem = std::strerror(errno);
    close(fd);
    if (!problem.empty()) {
        std::fprintf(stderr, "vsstool: --key %s: %s\n", keyFile.c_str(), problem.c_str());
        return kExitFailed;
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    std::string why;
    const auto password = [&](std::string* p) {
        std::string error;
        if (GetPassword(passwordFile, "Password of the secret key: ", p, &error)) return true;
        std::fprintf(stderr, "vsstool: %s\n", error.c_str());
        return false;
    };
    if (!ParseSecretKey(text, password, key, &why)) {
        std::fprintf(stderr, "vsstool: --key %s: %s\n", keyFile.c_str(), why.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int CommandSign(const std::string& file, const std::string& keyFile, const std::string& passwordFile) {
    if (keyFile.empty()) {
        std::fprintf(stderr, "vsstool: sign needs the secret key: --key SECRET\nTry 'vsstool --help'.\n");
        return kExitUsage;
    }
    if (!StartSodium()) return Fail("starting libsodium", E_FAIL);
    SecretKey key;
    if (int rc = LoadSecretKey(keyFile, passwordFile, &key)) return rc;
    return SealPackage(file, &key);
}

int CommandKeygen(const std::string& secretFile, const std::string& publicFile, const std::string& passwordFile,
                  bool unencrypted, bool force) {
    if (!StartSodium()) return Fail("starting libsodium", E_FAIL);
    if (secretFile == publicFile) {
        std::fprintf(stderr, "vsstool: the secret and the public key need two files\n");
        return kExitUsage;
    }
    for (const std::string& f : {secretFile, publicFile})
        if (!force && Exists(f)) {
            std::fprintf(stderr, "vsstool: '%s' exists (use --force to replace it)\n", f.c_str());
            return kExitFailed;
        }
    std::string password, error;
    if (!unencrypted) {
        if (!GetPassword(passwordFile, "Password for the new secret key: ", &password, &error)) {
            std::fprintf(stderr, "vsstool: %s\n", error.c_str());
            return kExitFailed;
        }
        if (passwordFile.empty()) {
            std::string again;
            const bool same = AskPassword("The password once more: ", &again, &error) && again == password;
            Wipe(again);
            if (!same) {
                Wipe(password);
                std::fprintf(stderr, "vsstool: the two passwords differ\n");
                return kExitFailed;
            }
        }
        if (password.empty()) {
            std::fprintf(stderr, "vsstool: the password is empty (use --unencrypted for a key without one)\n");
            return kExitFailed;
        }
    }
    SecretKey key;
    if (FAILED(SecretKey::Generate(&key))) return Fail("making a key pair", E_OUTOFMEMORY);
    std::string secretText = SecretKeyFileText(key, unencrypted ? nullptr : &password, KdfLimits::Sensitive());
    Wipe(password);
    if (secretText.empty()) {
        std::fprintf(stderr, "vsstool: the secret key cannot be encrypted (scrypt needs 1 GiB of memory)\n");
        return kExitFailed;
    }
    if (int rc = WriteKeyFile(secretFile, secretText, 0600, force, true)) return rc;
    const mode_t mask = umask(0);
    umask(mask);
    std::string publicText = PublicKeyFileText(key.Public());
    if (int rc = WriteKeyFile(publicFile, publicText, 0644 & ~mask, force, false)) return rc;
    std::printf("key id %s\n", KeyIdText(key.Id()).c_str());
    std::printf("secret key: %s (mode 0600, %s); keep it with the maker\n", secretFile.c_str(),
                unencrypted ? "not encrypted" : "encrypted with the password");
    std::printf("public key: %s; a lab trusts it by copying it into /etc/flashwright/keys.d/\n", publicFile.c_str());
    return kExitOk;
}

}  // namespace vsstool
