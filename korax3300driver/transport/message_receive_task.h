// CMessageReceiveTask: the receive thread of a link ("MessageReceiveTask", running as
// "MessageRe"). It reads every message the mainframe sends and posts it to the link's queue
// thread, which it owns; when the loop ends (the mainframe's close 0xFFFF, a read that fails, a
// stop request) it broadcasts 0xFFFF from the root destination, so that every waiting request
// learns at once that no reply will come.
//
// A message whose hop cursor already lies beyond the five hops of its route names no
// destination: it is dropped here (logged once per connection), and the connection goes on,
// since its blocks were read whole. A frame that cannot be read whole ends the loop (see
// CConnection::ReceiveMsg).
#pragma once

#include "transport/connection.h"
#include "transport/destination.h"
#include "transport/ref_ptr.h"
#include "transport/thread.h"

#include <atomic>
#include <memory>

namespace korax3300 {

class CMessageReceiveTask : public CThread, public std::enable_shared_from_this<CMessageReceiveTask> {
public:
    // Keeps a reference to both while the thread runs and starts it.
    HRESULT StartReceiving(CDestination* root, CConnection* connection);
    // True once the loop has ended and the 0xFFFF broadcast is under way: a request sent now
    // can get no reply.
    bool LoopEnded() const { return loopEnded_.load(std::memory_order_acquire); }

protected:
    DWORD Run() override;

private:
    RefPtr<CDestination> root_;
    RefPtr<CConnection> connection_;
    std::atomic<bool> loopEnded_{false};
};

}  // namespace korax3300
