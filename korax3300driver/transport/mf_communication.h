// CMfCommunication: the communication link of one mainframe. It owns the open connection, the
// receive thread (and through it the queue thread), the reply slots, and the notification
// dispatcher, which it registers in the root destination (the mainframe's dispatcher) under
// (DestNotification, 0).
//
// One request is in flight per link: SendAndWait holds the link lock from sending a request
// until its reply, its time-out or the end of the connection, so a second request from another
// thread, and Disconnect, wait for the first. The slot and dispatcher locks are taken only while
// the link lock is held, never the other way round; the log lock is taken last.
//
// Link states (the functions named perform each change):
//  1. disconnected: no connection (construction, Disconnect).
//  2. connected: a connection, the receive and queue threads running (Connect).
//  3. closed: the receive loop ended by itself (the mainframe closed, the device went away or a
//     read failed); the connection stays until Disconnect, and requests that wait for a reply
//     fail at once with E_FAIL.
//  4. stalled: a request got no reply within its time-out (SendAndWait). The mainframe is
//     treated as lost: every request after it, those already waiting for the link included,
//     fails at once with E_FAIL and is not sent, until the connection receives anything again
//     (a late reply, a notification), which makes the link connected again (Stalled). Without
//     this, every request queued behind a mainframe that stopped answering would hold the link
//     for its own full time-out. Disconnect closes a stalled connection at once, without the
//     close message, instead of waiting for the close to be answered.
//
// Bounds: a request waits at most its time-out (25 s for the driver's requests) for its reply,
// after it has the link; since every request after a time-out fails at once, a caller waits at
// most one time-out for the requests in flight before its own, and one for its own. Disconnect
// waits for a request in flight, then up to 5 s for the receive thread (twice, the second time
// after closing the connection by force; once, after closing at once, on a stalled link).
//
// Every failure notes its cause for the calling thread (failure_cause.h): the time-out, the
// lost connection, the device's error reply with its text.
#pragma once

#include "transport/connection.h"
#include "transport/dispatcher.h"
#include "transport/message.h"
#include "transport/message_receive_task.h"
#include "transport/notification_dispatcher.h"
#include "transport/ref_ptr.h"
#include "transport/reply.h"
#include "transport/reply_slot.h"

#include <os/lock.h>

#include <atomic>
#include <memory>

namespace korax3300 {

// Connection types of the driver family; the Korax3300 speaks only USB.
inline constexpr uint32_t kConnectionTypeUsb = 8;

class CMfCommunication {
public:
    // root: the owning mainframe's dispatcher; it outlives the link.
    explicit CMfCommunication(CDispatcher* root);
    virtual ~CMfCommunication();
    CMfCommunication(const CMfCommunication&) = delete;
    CMfCommunication& operator=(const CMfCommunication&) = delete;

    // Opens a USB connection to the mainframe named by the parameters and starts receiving.
    // E_INVALIDARG for another connection type; the connection's failure when it cannot open.
    HRESULT Connect(uint32_t type, const char* parameters);
    // The same with a connection the caller has opened already (the link takes a reference).
    HRESULT ConnectOpened(CConnection* connection, const char* parameters);
    // Sends the close message, stops the receive thread (forcing the connection closed when it
    // does not stop within 5 s) and lets the connection go. Always S_OK.
    HRESULT Disconnect();

    // Sends without waiting. E_FAIL without a connection, 0x81063502 for an overflowed message.
    HRESULT Send(CMessage& message);
    // Sends and waits up to timeoutMs for the reply, which `waiting` takes over. The result is
    // the reply result rule applied to its code; RPC_E_TIMEOUT when none came in time, E_FAIL when
    // the connection closed. Without a waiting reply it only sends.
    HRESULT SendAndWait(CMessage& message, CReply* waiting, uint32_t timeoutMs);

    bool IsConnected();
    // Whether the link is stalled (state 4): a request timed out and nothing was received since.
    bool IsStalled();
    // The open connection, or none (for the activity flag).
    RefPtr<CConnection> Connection();
    CNotificationDispatcher* NotificationDispatcher() const { return notification_.Get(); }

private:
    // State 4 as it stands now: false once the connection has received anything since the
    // time-out (which ends the stall). Link lock held.
    bool StalledLocked();
    // Notes why a request was refused on a stalled link. Link lock held.
    void NoteStalled(const CMessage& refused);
    // Notes the cause of a failed wait: the time-out, or the end of the connection.
    void NoteWaitFailure(const CMessage& message, HRESULT hr, uint32_t timeoutMs);
    CReplySlot* AcquireSlot();
    void ReleaseSlot(CReplySlot* slot);
    void RetireSlot(CReplySlot* slot);

    CDispatcher* root_;  // not owned: the mainframe owns its dispatcher and this link
    RefPtr<CConnection> connection_;
    std::shared_ptr<CMessageReceiveTask> receiveTask_;
    CReplySlot* freeSlots_ = nullptr;  // each holds the link's reference
    std::atomic<uint32_t> slotCounter_{0};
    // Fair: a thread sending requests in a row (an image load) must not keep out the log-off,
    // the poll or a client's request, which take their turn between two of its requests.
    os::CFairLock linkLock_;
    RefPtr<CNotificationDispatcher> notification_;
    // State 4, guarded by the link lock.
    struct Stall {
        bool active = false;
        uint64_t received = 0;  // the connection's received count when the timed-out request went out
        uint32_t code = 0;      // the request that timed out
    } stall_;
};

}  // namespace korax3300
