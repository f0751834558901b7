// CActivationServer and ActivateInstance over an abstract Unix socket with peer checks.
#include "instance_activation.h"

#include <os/thread.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace flashwright {
namespace {

// Lets a second start of the program wake the first one through a Unix socket in the abstract
// namespace. Both sides build the same address from name, user id and token, so Start and
// ActivateInstance meet without a file on disk. Each checks the other's kernel-reported identity
// before it exchanges this single byte. Run serves callers one at a time on its own thread until
// Stop writes to the pipe that Run polls beside the listener.
constexpr char kRequest = 'A';

// "\0<name>.<uid>.<token>"; false when it does not fit.
bool MakeAddress(std::string_view name, uint32_t token, sockaddr_un* address, socklen_t* length) {
    std::string path;
    path += '\0';
    path += "flashwright-activate.";
    path += name;
    // For name "X", user id 1000 and token 42 this gives a zero byte and
    // "flashwright-activate.X.1000.42", 31 bytes in all.
    path += "." + std::to_string(geteuid()) + "." + std::to_string(token);
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() > sizeof address->sun_path) return false;
    // No terminator is needed. In the abstract namespace every byte within the given length
    // belongs to the name, so the length must stop at the last byte copied; trailing zeros would
    // make it another address.
    std::memcpy(address->sun_path, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

// The peer is a process of this user (and, when pid is not 0, that very process).
bool PeerIs(int fd, pid_t pid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // The credentials are recorded by the kernel at connect or listen, not sent by the peer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == geteuid() && (pid == 0 || cred.pid == pid);
}

// One byte within the time-out.
bool ReadByte(int fd, char* byte) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kActivationTimeoutMs) != 1) return false;
    return recv(fd, byte, 1, 0) == 1;
}

}  // namespace

uint32_t CActivationServer::Token() {
    return static_cast<uint32_t>(getpid());
}

CActivationServer::~CActivationServer() {
    Stop();
}

HRESULT CActivationServer::Start(std::string_view instanceName, std::function<void()> activate) {
    if (listener_ >= 0) return E_UNEXPECTED;
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(instanceName, Token(), &address, &length)) return HRESULT_FROM_ERRNO(ENAMETOOLONG);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HRESULT_FROM_ERRNO(errno);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        close(fd);
        return HRESULT_FROM_ERRNO(err);
    }
    // Set only after the socket calls succeeded, so a failure above leaves listener_ at -1 and
    // Start can be called again.
    listener_ = fd;
    activate_ = std::move(activate);
    thread_ = os::StartThread("FwActivate", [this] { Run(); });
    return S_OK;
}

void CActivationServer::Stop() {
    if (listener_ < 0) return;
    const char stop = 0;
    (void)!write(stopPipe_[1], &stop, 1);
    // The join comes before the closes: Run still polls these descriptors, and a closed number
    // could be reused for something else. It also waits for a running activate_, which therefore
    // must not call Stop.
    if (thread_.joinable()) thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    listener_ = stopPipe_[0] = stopPipe_[1] = -1;
}

void CActivationServer::Run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a caller waiting at the same moment.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        char byte = 0;
        if (PeerIs(client, 0) && ReadByte(client, &byte) && byte == kRequest) {
            (void)!send(client, &kRequest, 1, MSG_NOSIGNAL);
            // The answer has already gone out, so the caller's time-out does not include the time
            // the callback takes.
            try {
                if (activate_) activate_();
            } catch (...) {
                // the dialog could not come to the front; the listener stays
            }
        }
        close(client);
    }
}

bool ActivateInstance(std::string_view instanceName, uint32_t token) {
    if (token == 0) return false;
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(instanceName, token, &address, &length)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    char reply = 0;
    // The chain stops at the first failure, so the request byte goes out only after the peer's
    // process id has matched the token.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    PeerIs(fd, static_cast<pid_t>(token)) && send(fd, &kRequest, 1, MSG_NOSIGNAL) == 1 &&
                    ReadByte(fd, &reply) && reply == kRequest;
    close(fd);
    return ok;
}

}  // namespace flashwright
