// Activation of the running instance: how a second start of flashwright brings the first one's
// dialog to the front before it ends.
//
// The running instance publishes a token in its single-instance memory (0 while no dialog is
// up, as during an export): its process id. Beside it, it listens on a Unix socket in the
// abstract namespace named after the instance name, the user id and the token. A second start
// that finds a token connects there, checks that the peer is a process of the same user with
// the token's process id (so no other program can pose as the instance, and a stale token of a
// crashed instance leads nowhere), and sends one request byte; the instance checks the caller
// the same way, answers, and runs its activate callback on its listening thread (the dialog
// moves the work to its own thread). Every wait is bounded (kActivationTimeoutMs).
#pragma once

#include <comrt/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace flashwright {

// How long either side waits for the other's byte.
inline constexpr int kActivationTimeoutMs = 2000;

class CActivationServer {
public:
    CActivationServer() = default;
    ~CActivationServer();  // Stop()
    CActivationServer(const CActivationServer&) = delete;
    CActivationServer& operator=(const CActivationServer&) = delete;

    // Listens for activation requests for this process under instanceName. E_UNEXPECTED when
    // already listening; the errno of the failing socket call otherwise.
    HRESULT Start(std::string_view instanceName, std::function<void()> activate);
    void Stop();

    // The value to publish: this process's id.
    static uint32_t Token();

private:
    void Run();

    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::function<void()> activate_;
};

// Asks the instance that published `token` under instanceName to come to the front. True when
// it answered.
bool ActivateInstance(std::string_view instanceName, uint32_t token);

}  // namespace flashwright
