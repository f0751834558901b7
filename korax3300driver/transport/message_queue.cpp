// CMessageQueue (see message_queue.h).
#include "transport/message_queue.h"

#include "transport/reply.h"

namespace korax3300 {

// How long the queue's owner waits for the thread to finish a delivery and end.
constexpr uint32_t kQueueStopMs = 20000;

CMessageQueue::CMessageQueue(CDestination* root, bool queued) : root_(root), queued_(queued) {}

CMessageQueue::~CMessageQueue() {
    Wake();
    Stop(kQueueStopMs);
}

void CMessageQueue::Post(std::unique_ptr<CReply> reply) {
    if (!queued_) {
        root_->Deliver(*reply);
        return;
    }
    {
        std::lock_guard lock(fifoLock_);
        fifo_.push_back(std::move(reply));
    }
    wake_.Set();
}

bool CMessageQueue::PostReply(std::unique_ptr<CReply> reply) {
    {
        std::lock_guard lock(fifoLock_);
        if (queued_ && (delivering_ || !fifo_.empty())) {
            fifo_.push_back(std::move(reply));
            wake_.Set();
            return false;
        }
    }
    // One thread at a time reads and posts, so nothing can be queued behind this reply meanwhile.
    root_->Deliver(*reply);
    return true;
}

void CMessageQueue::Wake() {
    RequestStop();
    wake_.Set();
}

DWORD CMessageQueue::Run() {
    while (RunState() == 1) {
        wake_.Wait(os::kInfinite);
        for (;;) {
            std::unique_ptr<CReply> reply;
            {
                std::lock_guard lock(fifoLock_);
                if (fifo_.empty()) {
                    delivering_ = false;
                    break;
                }
                reply = std::move(fifo_.front());
                fifo_.pop_front();
                delivering_ = true;
            }
            root_->Deliver(*reply);
        }
    }
    std::lock_guard lock(fifoLock_);
    fifo_.clear();
    return 0;
}

}  // namespace korax3300
