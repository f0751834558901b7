// CMessageReceiveTask (see message_receive_task.h).
#include "transport/message_receive_task.h"

#include "transport/driver_log.h"
#include "transport/message_queue.h"
#include "transport/reply.h"

namespace korax3300 {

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

DWORD CMessageReceiveTask::Run() {
    auto queue = std::make_shared<CMessageQueue>(root_.Get(), true);
    uint32_t unroutable = 0;  // messages dropped for a hop cursor beyond their route
    if (FAILED(queue->Start("Que3300"))) {
        LogEntry("The message queue thread could not be started; the connection is not read");
    } else {
        queue->SetPriority(os::ThreadPriority::AboveNormal);
        while (RunState() == 1) {
            std::unique_ptr<HeaderBlock> block;
            SafeArrayHolder bulk;
            HRESULT hr = connection_->ReceiveMsg(&block, &bulk);
            if (FAILED(hr)) {
                LogEntry("Connection.ReceiveMsg failed with error code %08X", uint32_t(hr));
                break;
            }
            const uint32_t cursor = GetLE32(block->data() + offsets::kHopCursor);
            auto reply = std::make_unique<CReply>(std::move(block), std::move(bulk));
            uint32_t code = reply->Code();
            if (code == kCodeClose) break;
            if (code == kCodeIgnored) continue;
            if (cursor >= kRouteHops) {
                if (unroutable++ == 0)
                    LogEntry("Message %04X has the hop cursor %u, beyond its route of %zu hops; dropped (and every "
                             "such message after it)",
                             code, cursor, kRouteHops);
                continue;
            }
            uint32_t type, index;
            reply->PopHop(&type, &index);  // names the driver as a whole
            if (reply->NextHop().type == DestReplySlot)
                queue->PostReply(std::move(reply));
            else
                queue->Post(std::move(reply));
        }
    }
    if (unroutable > 1) LogEntry("%u messages with a hop cursor beyond their route were dropped", unroutable);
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
