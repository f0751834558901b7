// CMfCommunication (see mf_communication.h).
#include "transport/mf_communication.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/usb_connection.h"

#include <mutex>

namespace korax3300 {
namespace {

// How long Disconnect waits for the receive thread, once normally and once after forcing the
// connection closed.
constexpr uint32_t kReceiveStopMs = 5000;

}  // namespace

CMfCommunication::CMfCommunication(CDispatcher* root)
    : root_(root), notification_(RefPtr<CNotificationDispatcher>::Adopt(new CNotificationDispatcher)) {
    root_->Register(DestNotification, 0, notification_.Get());
}

// Disconnect runs before the lock is taken here, since it takes and drops the lock itself. Once it
// returns no request can be waiting, so the slots are back on the free list.
CMfCommunication::~CMfCommunication() {
    Disconnect();
    std::lock_guard lock(linkLock_);
    while (CReplySlot* slot = freeSlots_) {
        // The next pointer is read before Release, which may delete the slot.
        freeSlots_ = slot->nextFree;
        root_->Unregister(slot);
        slot->Release();
    }
    root_->Unregister(notification_.Get());
}

HRESULT CMfCommunication::Connect(uint32_t type, const char* parameters) {
    // This comes before the type check, so a refused type still leaves the link disconnected.
    Disconnect();
    if (type != kConnectionTypeUsb) return E_INVALIDARG;
    RefPtr<CConnection> connection(new CUSBConnection);
    if (HRESULT hr = connection->Open(parameters); FAILED(hr)) return hr;
    return ConnectOpened(connection.Get(), parameters);
}

HRESULT CMfCommunication::ConnectOpened(CConnection* connection, const char* parameters) {
    std::lock_guard lock(linkLock_);
    if (connection_) return E_UNEXPECTED;
    auto task = std::make_shared<CMessageReceiveTask>();
    // The members are set only after the thread has started, so a failure here leaves the link
    // disconnected and Connect can be tried again.
    if (HRESULT hr = task->StartReceiving(root_, connection); FAILED(hr)) return hr;
    task->SetPriority(os::ThreadPriority::TimeCritical);  // refused without the right to; it runs anyway
    connection_ = RefPtr<CConnection>(connection);
    receiveTask_ = std::move(task);
    LogEntry("Connected to %s", parameters ? parameters : "");
    return S_OK;
}

HRESULT CMfCommunication::Disconnect() {
    RefPtr<CConnection> connection;
    std::shared_ptr<CMessageReceiveTask> task;
    {
        // Taking the lock waits for a request in flight. Both members are moved out under it, so a
        // second Disconnect finds no connection and returns at once, and the waits below, up to 5
        // s each, run without the lock.
        std::lock_guard lock(linkLock_);
        connection = std::move(connection_);
        task = std::move(receiveTask_);
    }
    if (!connection) return S_OK;
    // The mainframe answers the close with a close of its own, which ends the receive loop.
    CMessage close(kCodeClose);
    connection->SendMsg(close.Block(), nullptr);
    if (task && !task->Stop(kReceiveStopMs)) {
        LogEntry("Receive thread did not stop - forcing close");
        connection->Close();
        task->Stop(kReceiveStopMs);
    }
    return S_OK;
}

bool CMfCommunication::IsConnected() {
    std::lock_guard lock(linkLock_);
    return bool(connection_);
}

RefPtr<CConnection> CMfCommunication::Connection() {
    std::lock_guard lock(linkLock_);
    return connection_;
}

HRESULT CMfCommunication::Send(CMessage& message) {
    std::lock_guard lock(linkLock_);
    if (!connection_) return E_FAIL;
    if (message.IsOverflowed()) return KORAX_E_MESSAGE_OVERFLOW;
    return connection_->SendMsg(message.Block(), message.BulkData());
}

// The caller holds the link lock. The slot freed last is reused with its number unchanged; a new
// one is made and registered only when the list is empty. Numbers start at 1. Returns null when
// memory runs out.
CReplySlot* CMfCommunication::AcquireSlot() {
    if (CReplySlot* slot = freeSlots_) {
        freeSlots_ = slot->nextFree;
        slot->nextFree = nullptr;
        return slot;
    }
    uint32_t number = ++slotCounter_;
    auto* slot = new (std::nothrow) CReplySlot(number);
    if (slot) root_->Register(DestReplySlot, number, slot);
    return slot;
}

void CMfCommunication::ReleaseSlot(CReplySlot* slot) {
    slot->Clear();
    slot->nextFree = freeSlots_;
    freeSlots_ = slot;
}

// A slot whose number 1 timed out becomes, say, number 2, and a late answer to 1 no longer reaches
// it. ReleaseSlot clears the waiting pointer, which must happen before SendAndWait returns because
// the reply belongs to the caller.
void CMfCommunication::RetireSlot(CReplySlot* slot) {
    uint32_t number = ++slotCounter_;
    root_->Rebind(slot, DestReplySlot, number);
    slot->Renumber(number);
    ReleaseSlot(slot);
}

HRESULT CMfCommunication::SendAndWait(CMessage& message, CReply* waiting, uint32_t timeoutMs) {
    // Send takes this lock again on the same thread, so it must stay a re-entrant lock.
    std::lock_guard lock(linkLock_);
    if (!waiting) return Send(message);
    CReplySlot* slot = AcquireSlot();
    if (!slot) return E_OUTOFMEMORY;
    // Prepare must come before Send: the answer can arrive on the queue thread before Send
    // returns, and a reset after that would lose the wake-up.
    slot->Prepare(waiting);
    message.SetReplyRoute(slot->Route());

    HRESULT hr;
    // A loop that has ended delivers no reply: fail now instead of at the time-out. The check
    // comes after Prepare, so the end's broadcast cannot slip in between unseen.
    if (receiveTask_ && receiveTask_->LoopEnded()) {
        hr = E_FAIL;
    } else {
        hr = Send(message);
        if (SUCCEEDED(hr)) hr = slot->Wait(timeoutMs);
    }
    // This tests only whether a reply arrived. A reply whose code means failure also takes this
    // path, and the slot keeps its number because nothing more is expected for it.
    if (SUCCEEDED(hr)) {
        ReleaseSlot(slot);
        return ReplyResult(waiting->Code());
    }
    RetireSlot(slot);
    if (TraceReceive()) {
        LogTrace("TimeOut on reply to:", message.Block(), true);
        LogEntry("Reply timed out, message %04X", message.Code());
    }
    return hr;
}

}  // namespace korax3300
