// CMessageQueue: the delivery thread of a link ("Que3300"). The receive thread posts every
// message it reads; the queue thread hands them, in arrival order, to the root destination, so
// that the dispatchers, the reply slots and the model's event firing never hold up the reading
// of the pipe. The FIFO never refuses an entry.
//
// A reply for a waiting request may instead be delivered at once on the posting thread
// (PostReply): only when nothing posted before it is still queued or being delivered, so the
// delivery order stays the arrival order; handing a reply to its slot only wakes the waiter, so
// the reading is not held up either. It saves the waiter a thread hand-off per request (and,
// when the waiter read the reply itself, every hand-off). The thread that reads the connection
// posts, one at a time (see CMessageReceiveTask).
//
// Make it with std::make_shared and Start it with itself as keep-alive; Wake and Stop end it.
// Replies still queued when the thread ends are destroyed undelivered.
#pragma once

#include "transport/destination.h"
#include "transport/ref_ptr.h"
#include "transport/thread.h"

#include <os/event.h>

#include <deque>
#include <memory>
#include <mutex>

namespace korax3300 {

class CReply;

class CMessageQueue : public CThread, public std::enable_shared_from_this<CMessageQueue> {
public:
    // With queued false, Post delivers at once on the posting thread.
    CMessageQueue(CDestination* root, bool queued);
    ~CMessageQueue() override;

    HRESULT Start(std::string_view name) { return CThread::Start(name, shared_from_this()); }
    void Post(std::unique_ptr<CReply> reply);
    // Delivers a reply addressed to a reply slot at once when the queue is idle (true), else posts
    // it (false: the queue thread delivers it).
    bool PostReply(std::unique_ptr<CReply> reply);
    // Requests the stop and wakes the thread.
    void Wake();

protected:
    DWORD Run() override;

private:
    RefPtr<CDestination> root_;
    bool queued_;
    std::mutex fifoLock_;
    std::deque<std::unique_ptr<CReply>> fifo_;
    bool delivering_ = false;  // the queue thread is delivering; guarded by fifoLock_
    os::AutoResetEvent wake_;
};

}  // namespace korax3300
