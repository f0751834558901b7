// CMessageReceiveTask: the receive thread of a link ("MessageReceiveTask", running as
// "MessageRe"). It reads every message the mainframe sends and posts it to the link's queue
// thread, which it owns; when the loop ends (the mainframe's close 0xFFFF, a read that fails, a
// stop request, see below) it broadcasts 0xFFFF from the root destination, so that every waiting
// request learns at once that no reply will come.
//
// A request that waits for its reply reads the connection itself when nobody else does
// (AwaitReply): its reply then wakes no thread but its own, where the receive thread would wake
// and then wake the requester. Both read through one turn, so one message is read and handed on
// at a time, in arrival order, by the same code (ReadOne):
//  1. The receive thread takes the turn while no request waits, and no request has finished for
//     kLingerMs: requests in a row (an image load) each read their own reply, and the receive
//     thread sleeps meanwhile; a message that comes unasked (a notification) between them waits
//     at most kLingerMs in the device, or is read by the next request. Once it has read a
//     message, it reads on (the message may be the reply of a request about to wait for it),
//     and a request whose reply has come before it waits does not read.
//  2. A request that finds the turn taken (the receive thread is blocked reading) waits on its
//     slot, and the receive thread reads on until the request's reply or the end has come.
//  3. A request reads until its slot has its reply, or until its time-out passes while it waits
//     for a header (a header that has come is read whole, within the connection's bound for its
//     bulk data); a late header is then the receive thread's, as before. When its reply went to
//     the queue thread (the queue was still busy), it waits on its slot and lets the receive
//     thread read on, as in 2.
//  4. Whoever meets the end of the connection (a failed read, the close) ends the reading: the
//     receive thread then ends its loop and broadcasts, which fails a waiting request.
// The receive thread is woken only when it must read on (2, 3), when the reading ends (4), and
// about once per kLingerMs while requests follow each other (its own timer); never by a
// request's reply.
//
// The loop ends on the mainframe's answer to the close, or when a read fails. A stop request
// (Disconnect, after sending the close) ends the quiet time, and the loop reads on until that
// answer: had it ended on the stop itself, between two reads, the answer would be left in the
// device for the next connection to it, whose first read would end that connection's loop. A
// mainframe that does not answer is closed by force, which fails the read.
//
// A message whose hop cursor already lies beyond the five hops of its route names no
// destination: it is dropped (logged once per connection), and the connection goes on, since its
// blocks were read whole. A frame that cannot be read whole ends the loop (see
// CConnection::ReceiveMsg).
#pragma once

#include "transport/connection.h"
#include "transport/destination.h"
#include "transport/ref_ptr.h"
#include "transport/thread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace korax3300 {

class CMessageQueue;
class CReplySlot;

class CMessageReceiveTask : public CThread, public std::enable_shared_from_this<CMessageReceiveTask> {
public:
    using Clock = CConnection::Clock;
    static constexpr uint32_t kLingerMs = 10;

    // Keeps a reference to both while the thread runs and starts it.
    HRESULT StartReceiving(CDestination* root, CConnection* connection);
    // True once the loop has ended and the 0xFFFF broadcast is under way: a request sent now
    // can get no reply.
    bool LoopEnded() const { return loopEnded_.load(std::memory_order_acquire); }
    // Waits up to timeoutMs for the reply the slot is prepared for, reading the connection itself
    // when it may (see above). The slot's result, or RPC_E_TIMEOUT. One request at a time (the
    // link lock).
    HRESULT AwaitReply(CReplySlot& slot, uint32_t timeoutMs);

protected:
    DWORD Run() override;

private:
    enum class Caller { None, Reading, Waiting };

    // Reads one message and hands it on; the turn's holder only. S_OK to go on (*replyQueued:
    // a reply for a slot went to the queue thread), RPC_E_TIMEOUT when no header came by
    // headerBy; S_FALSE (the close) or a failure end the reading.
    HRESULT ReadOne(Clock::time_point headerBy, bool* replyQueued);
    // Gives the turn back for good: nobody reads after this. The turn's holder only.
    void EndReading();
    // The receive thread's wait for the turn (rules 1 and 2), giving back the one it had when
    // `release`; false when the loop is to end.
    bool TakeTurn(bool release);

    RefPtr<CDestination> root_;
    RefPtr<CConnection> connection_;
    std::shared_ptr<CMessageQueue> queue_;  // set while the turn can be taken
    uint32_t unroutable_ = 0;  // messages dropped for a hop cursor beyond their route; the turn's
    std::atomic<bool> loopEnded_{false};

    // The turn, guarded by turnMutex_.
    std::mutex turnMutex_;
    std::condition_variable turnCv_;
    bool open_ = false;    // the queue runs, and the reading has not ended
    bool reading_ = false;  // someone has the turn
    Caller caller_ = Caller::None;
    CReplySlot* callerSlot_ = nullptr;  // while caller_ is not None
    Clock::time_point quietUntil_{};    // the receive thread leaves the turn to requests until then
    // When the receive thread, asleep, looks next (max: when woken); min while it is awake.
    Clock::time_point loopSleepsUntil_ = Clock::time_point::min();
};

}  // namespace korax3300
