// CMfCommunication (see mf_communication.h).
#include "transport/mf_communication.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/failure_cause.h"
#include "transport/usb_connection.h"
#include "transport/usb_device_list.h"

#include <comrt/bstr.h>

#include <mutex>

namespace korax3300 {
namespace {

// How long Disconnect waits for the receive thread, once normally and once after forcing the
// connection closed.
constexpr uint32_t kReceiveStopMs = 5000;
// The longest device text an error reply carries whole (a string parameter).
constexpr size_t kMaxDeviceText = 31;

// "25 s" for whole seconds, else "300 ms".
std::string Duration(uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The text the mainframe gave with an error reply: its parameters are the refused request's
// code and a text. Only when the first parameter is that code is the second read as the text
// (another device may lay its error replies out otherwise); what is not printable is left out.
std::string ErrorReplyText(const CReply& reply, uint32_t requestCode) {
    const HeaderBlock* block = reply.Block();
    if (!block) return {};
    CReply copy(std::make_unique<HeaderBlock>(*block), {});  // leaves the caller's read cursor alone
    if (uint32_t(copy.ReadInt()) != requestCode) return {};
    comrt::BStr text;
    text.Attach(copy.ReadString());
    std::string out;
    for (char16_t c : text.View()) {
        if (out.size() >= kMaxDeviceText) break;
        if (c >= 0x20 && c < 0x7F) out.push_back(char(c));
    }
    return out;
}

// Whether the device the connection has open is still attached.
bool StillAttached(CConnection& connection) {
    comrt::BStr serial;
    CUSBDeviceList* list = CUSBDeviceList::Get();
    if (!list || FAILED(connection.GetName(serial.GetAddressOf()))) return true;
    auto lock = list->LockList();
    std::shared_ptr<CUSBDevice> record = list->FindLocked(serial.Utf8());
    return record && record->handle != usb::kNoDevice;
}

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
    if (HRESULT hr = task->StartReceiving(root_, connection); FAILED(hr)) return hr;
    task->SetPriority(os::ThreadPriority::TimeCritical);  // refused without the right to; it runs anyway
    connection_ = RefPtr<CConnection>(connection);
    receiveTask_ = std::move(task);
    stall_ = {};
    LogEntry("Connected to %s", parameters ? parameters : "");
    return S_OK;
}

HRESULT CMfCommunication::Disconnect() {
    RefPtr<CConnection> connection;
    std::shared_ptr<CMessageReceiveTask> task;
    bool stalled;
    {
        std::lock_guard lock(linkLock_);
        stalled = StalledLocked();
        stall_ = {};
        connection = std::move(connection_);
        task = std::move(receiveTask_);
    }
    if (!connection) return S_OK;
    if (stalled) {
        // A mainframe that answers nothing would not answer the close either, and one that takes
        // no data could hold the close's write for ever: the connection is closed at once.
        LogEntry("The mainframe does not answer - closing the connection");
        connection->Close();
    } else {
        // The mainframe answers the close with a close of its own, which ends the receive loop.
        CMessage close(kCodeClose);
        connection->SendMsg(close.Block(), nullptr);
    }
    if (task && !task->Stop(kReceiveStopMs)) {
        if (!stalled) {
            LogEntry("Receive thread did not stop - forcing close");
            connection->Close();
        }
        task->Stop(kReceiveStopMs);
    }
    return S_OK;
}

bool CMfCommunication::IsConnected() {
    std::lock_guard lock(linkLock_);
    return bool(connection_);
}

bool CMfCommunication::IsStalled() {
    std::lock_guard lock(linkLock_);
    return StalledLocked();
}

RefPtr<CConnection> CMfCommunication::Connection() {
    std::lock_guard lock(linkLock_);
    return connection_;
}

bool CMfCommunication::StalledLocked() {
    if (!stall_.active) return false;
    if (connection_ && connection_->ReceivedCount() != stall_.received) {
        LogEntry("The mainframe answers again");
        stall_ = {};
        return false;
    }
    return true;
}

void CMfCommunication::NoteStalled(const CMessage& refused) {
    NoteFailureCause(E_FAIL,
                     "The mainframe has not answered since request 0x%04X got no reply in time; request 0x%04X was not "
                     "sent.",
                     stall_.code, refused.Code());
}

void CMfCommunication::NoteWaitFailure(const CMessage& message, HRESULT hr, uint32_t timeoutMs) {
    if (hr == RPC_E_TIMEOUT) {
        NoteFailureCause(hr, "The mainframe did not answer request 0x%04X within %s.", message.Code(),
                         Duration(timeoutMs).c_str());
    } else if (connection_ && !StillAttached(*connection_)) {
        NoteFailureCause(hr, "The mainframe went away during request 0x%04X: it is no longer attached.",
                         message.Code());
    } else {
        NoteFailureCause(hr, "The connection to the mainframe ended during request 0x%04X.", message.Code());
    }
}

HRESULT CMfCommunication::Send(CMessage& message) {
    std::lock_guard lock(linkLock_);
    if (!connection_) {
        NoteFailureCause(E_FAIL, "The mainframe is not connected; request 0x%04X was not sent.", message.Code());
        return E_FAIL;
    }
    if (message.IsOverflowed()) return KORAX_E_MESSAGE_OVERFLOW;
    if (StalledLocked()) {
        NoteStalled(message);
        return E_FAIL;
    }
    HRESULT hr = connection_->SendMsg(message.Block(), message.BulkData());
    if (hr == KORAX_E_USB_CONNECTION)
        NoteFailureCause(hr, "Request 0x%04X could not be sent: the USB connection to the mainframe is lost.",
                         message.Code());
    else if (FAILED(hr))
        NoteFailureCause(hr, "Request 0x%04X could not be sent: its bulk data is not an array that can travel.",
                         message.Code());
    return hr;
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
    std::lock_guard lock(linkLock_);
    if (!waiting) return Send(message);
    // Behind a request that timed out: fail at once, not after a time-out of its own.
    if (StalledLocked()) {
        NoteStalled(message);
        return E_FAIL;
    }
    CReplySlot* slot = AcquireSlot();
    if (!slot) return E_OUTOFMEMORY;
    slot->Prepare(waiting);
    message.SetReplyRoute(slot->Route());

    HRESULT hr;
    // What the connection had received before the request went out: anything after that shows
    // the mainframe answering again, even a reply that comes just after the time-out.
    const uint64_t receivedBefore = connection_ ? connection_->ReceivedCount() : 0;
    // A loop that has ended delivers no reply: fail now instead of at the time-out. The check
    // comes after Prepare, so the end's broadcast cannot slip in between unseen.
    if (receiveTask_ && receiveTask_->LoopEnded()) {
        hr = E_FAIL;
        NoteWaitFailure(message, hr, timeoutMs);
    } else if (hr = Send(message); SUCCEEDED(hr)) {
        hr = receiveTask_ ? receiveTask_->AwaitReply(*slot, timeoutMs) : slot->Wait(timeoutMs);
        if (FAILED(hr)) NoteWaitFailure(message, hr, timeoutMs);
    }
    if (SUCCEEDED(hr)) {
        ReleaseSlot(slot);
        hr = ReplyResult(waiting->Code());
        if (FAILED(hr)) {
            std::string text = ErrorReplyText(*waiting, message.Code());
            NoteFailureCause(hr, "The mainframe refused request 0x%04X with error 0x%04X%s%s%s.", message.Code(),
                             waiting->Code() & 0xFFFF, text.empty() ? "" : " (\"", text.c_str(),
                             text.empty() ? "" : "\")");
        }
        return hr;
    }
    if (hr == RPC_E_TIMEOUT) {
        stall_ = {true, receivedBefore, message.Code()};
        LogEntry("No reply to %04X in time: requests fail at once until the mainframe answers again",
                 message.Code());
    }
    RetireSlot(slot);
    if (TraceReceive()) {
        LogTrace("TimeOut on reply to:", message.Block(), true);
        LogEntry("Reply timed out, message %04X", message.Code());
    }
    return hr;
}

}  // namespace korax3300
