// CMessageReceiveTask (see message_receive_task.h).
#include "transport/message_receive_task.h"

#include "transport/driver_log.h"
#include "transport/message_queue.h"
#include "transport/reply.h"
#include "transport/reply_slot.h"

namespace korax3300 {
namespace {

// What is left of the time until `deadline`, in whole milliseconds rounded up.
uint32_t MsUntil(CMessageReceiveTask::Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CMessageReceiveTask::Clock::now()).count();
    return left <= 0 ? 0 : uint32_t(std::min<int64_t>(left, os::kInfinite - 1));
}

}  // namespace

// Reads a connection on its own thread and passes each message on to a root destination through a
// delivery queue. StartReceiving stores both references before the thread starts, as Run uses them
// at once; Run owns the queue and, however its loop ends, broadcasts the close code, stops the
// queue and drops the references.
HRESULT CMessageReceiveTask::StartReceiving(CDestination* root, CConnection* connection) {
    root_ = RefPtr<CDestination>(root);
    connection_ = RefPtr<CConnection>(connection);
    HRESULT hr = Start("MessageReceiveTask", shared_from_this());
    if (FAILED(hr)) {
        loopEnded_ = true;
        root_.Reset();
        connection_.Reset();
    }
    return hr;
}

HRESULT CMessageReceiveTask::ReadOne(Clock::time_point headerBy, bool* replyQueued) {
    std::unique_ptr<HeaderBlock> block;
    SafeArrayHolder bulk;
    HRESULT hr = connection_->ReceiveMsg(&block, &bulk, headerBy);
    if (hr == RPC_E_TIMEOUT) return hr;
    if (FAILED(hr)) {
        LogEntry("Connection.ReceiveMsg failed with error code %08X", uint32_t(hr));
        return hr;
    }
    const uint32_t cursor = GetLE32(block->data() + offsets::kHopCursor);
    auto reply = std::make_unique<CReply>(std::move(block), std::move(bulk));
    uint32_t code = reply->Code();
    if (code == kCodeClose) return S_FALSE;
    if (code == kCodeIgnored) return S_OK;
    if (cursor >= kRouteHops) {
        if (unroutable_++ == 0)
            LogEntry("Message %04X has the hop cursor %u, beyond its route of %zu hops; dropped (and every such message "
                     "after it)",
                     code, cursor, kRouteHops);
        return S_OK;
    }
    uint32_t type, index;
    reply->PopHop(&type, &index);  // names the driver as a whole
    if (reply->NextHop().type == DestReplySlot) {
        if (!queue_->PostReply(std::move(reply))) *replyQueued = true;
    } else {
        queue_->Post(std::move(reply));
    }
    return S_OK;
}

void CMessageReceiveTask::EndReading() {
    std::lock_guard lock(turnMutex_);
    open_ = false;
    reading_ = false;
    turnCv_.notify_all();
}

bool CMessageReceiveTask::TakeTurn(bool release) {
    std::unique_lock lock(turnMutex_);
    if (release) reading_ = false;  // the message this thread read last is handed on
    bool justRead = release;
    for (;;) {
        if (!open_) return false;
        // Stopping, the loop reads on at once until the mainframe's answer to the close (or a
        // read fails: the connection was closed), which must not be left in the device for the
        // next connection to it.
        const bool stopping = RunState() != 1;
        // While a request reads, or has its reply and is about to leave, this thread looks again
        // after the quiet time; a request that leaves sets a later one, so requests in a row wake
        // it about once per quiet time, none of them by its end.
        const Clock::time_point now = Clock::now();
        Clock::time_point wakeAt = std::max(quietUntil_, now + std::chrono::milliseconds(kLingerMs));
        bool mine = false;
        if (reading_) {
        } else if (caller_ == Caller::Waiting) {
            mine = !callerSlot_->Answered();  // the request relies on this thread until its reply came
        } else if (stopping || now >= quietUntil_ || justRead) {
            // After a message it read in the quiet time (a notification, or the reply of a
            // request that has not begun to wait yet, which may be in the queue thread's hands)
            // it reads on, so that such a request finds the turn taken and waits on its slot.
            mine = true;
        } else {
            wakeAt = quietUntil_;
        }
        if (mine) {
            reading_ = true;
            return true;
        }
        justRead = false;
        loopSleepsUntil_ = wakeAt;
        turnCv_.wait_until(lock, wakeAt);
        loopSleepsUntil_ = Clock::time_point::min();
    }
}

HRESULT CMessageReceiveTask::AwaitReply(CReplySlot& slot, uint32_t timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool reading;
    {
        std::lock_guard lock(turnMutex_);
        // The receive thread may have read the reply already (it came before this wait began):
        // a request reading for it then would wait for a message that never comes.
        reading = open_ && !reading_ && !slot.Answered();
        reading_ = reading_ || reading;
        caller_ = reading ? Caller::Reading : Caller::Waiting;
        callerSlot_ = &slot;
    }
    HRESULT hr;
    for (;;) {
        if (!reading) {
            hr = slot.Wait(MsUntil(deadline));  // the receive thread reads meanwhile
            break;
        }
        bool replyQueued = false;
        HRESULT read = ReadOne(deadline, &replyQueued);
        if (read == S_OK && slot.Answered()) {
            hr = slot.Wait(0);
            break;
        }
        if (read == S_OK && !replyQueued) continue;
        if (read == RPC_E_TIMEOUT) {
            hr = slot.Wait(0);  // RPC_E_TIMEOUT: nothing answered it
            break;
        }
        if (read == S_OK) {
            // The queue thread delivers the reply that went to it: this request waits for its
            // slot from now on, and the receive thread reads on (rule 3).
            std::lock_guard lock(turnMutex_);
            reading_ = false;
            caller_ = Caller::Waiting;
            if (loopSleepsUntil_ != Clock::time_point::min()) turnCv_.notify_all();
        } else {
            EndReading();  // the receive thread's broadcast fails the slot
        }
        reading = false;
    }
    std::lock_guard lock(turnMutex_);
    if (caller_ == Caller::Reading) reading_ = false;
    caller_ = Caller::None;
    callerSlot_ = nullptr;
    quietUntil_ = Clock::now() + std::chrono::milliseconds(kLingerMs);
    // Only a receive thread that would sleep past the quiet time is woken (rule 1): the one that
    // waits for this request to finish before its loop ends.
    if (loopSleepsUntil_ > quietUntil_) turnCv_.notify_all();
    return hr;
}

DWORD CMessageReceiveTask::Run() {
    auto queue = std::make_shared<CMessageQueue>(root_.Get(), true);
    if (FAILED(queue->Start("Que3300"))) {
        LogEntry("The message queue thread could not be started; the connection is not read");
    } else {
        queue->SetPriority(os::ThreadPriority::AboveNormal);
        {
            std::lock_guard lock(turnMutex_);
            queue_ = queue;
            open_ = true;
        }
        for (bool held = false; TakeTurn(held); held = true) {
            bool replyQueued = false;
            if (ReadOne(CConnection::kNoDeadline, &replyQueued) != S_OK) {
                EndReading();
                break;
            }
        }
    }
    {
        // A request reading still finishes its message; nobody takes the turn after it.
        std::unique_lock lock(turnMutex_);
        open_ = false;
        loopSleepsUntil_ = Clock::time_point::max();  // the request wakes this thread when it is done
        turnCv_.wait(lock, [this] { return !reading_; });
        loopSleepsUntil_ = Clock::time_point::min();
        queue_.reset();
    }
    if (unroutable_ > 1) LogEntry("%u messages with a hop cursor beyond their route were dropped", unroutable_);
    loopEnded_ = true;
    root_->DeliverBroadcast(kCodeClose);
    queue->Wake();
    queue->Stop(20000);  // the queue's own bound for finishing a delivery
    queue.reset();
    root_.Reset();
    connection_.Reset();
    return 0;
}

}  // namespace korax3300
