// CReplySlot (see reply_slot.h).
#include "transport/reply_slot.h"

#include "transport/message_layout.h"
#include "transport/reply.h"

namespace korax3300 {

// Passes one reply from the thread that delivers it to the caller blocked in Wait. The lock guards
// number, route, waiting reply and result, and the event carries the wake-up. Prepare has to come
// before the request is sent, since it discards any earlier wake-up.
CReplySlot::CReplySlot(uint32_t number) : CDestination("CReplySlot"), number_(0) { Renumber(number); }

uint32_t CReplySlot::Number() const {
    std::lock_guard lock(lock_);
    return number_;
}

CRoutingTable CReplySlot::Route() const {
    std::lock_guard lock(lock_);
    return route_;
}

void CReplySlot::Renumber(uint32_t number) {
    std::lock_guard lock(lock_);
    number_ = number;
    route_.Init({{DestReplySlot, 0}, {DestReplySlot, number}});
    route_.SetDepth(2);
}

void CReplySlot::Prepare(CReply* waiting) {
    std::lock_guard lock(lock_);
    event_.Reset();
    waiting_ = waiting;
    result_ = S_OK;
    answered_ = false;
}

void CReplySlot::Clear() {
    std::lock_guard lock(lock_);
    waiting_ = nullptr;
    answered_ = false;
    event_.Reset();
}

HRESULT CReplySlot::Wait(uint32_t timeoutMs) {
    // Waits without the lock, which OnMessage and OnBroadcast need to store the result and set the
    // event.
    if (!event_.Wait(timeoutMs)) return RPC_E_TIMEOUT;
    std::lock_guard lock(lock_);
    return result_;
}

bool CReplySlot::Answered() const {
    std::lock_guard lock(lock_);
    return answered_;
}

void CReplySlot::OnMessage(CReply& reply) {
    std::lock_guard lock(lock_);
    Hop hop = reply.LastHop();
    // After a Renumber from 1 to 2, a reply with last hop (DestReplySlot, 1) ends here.
    if (hop.type == DestReplySlot && hop.index != number_) return;  // for a number this slot no longer has
    result_ = S_OK;
    if (!waiting_) return;
    // Filled before the event is set, so the woken caller finds its reply complete.
    waiting_->TakeOver(reply);
    answered_ = true;
    event_.Set();
}

void CReplySlot::OnBroadcast(uint32_t code) {
    if (code != kCodeClose) return;
    std::lock_guard lock(lock_);
    // Set even when no reply is waiting; the next Prepare restores S_OK.
    result_ = E_FAIL;
    answered_ = true;
    event_.Set();
}

}  // namespace korax3300
