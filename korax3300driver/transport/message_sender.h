// CMessageSender: the base through which the mainframe, recorder and channel objects send their
// requests. It carries the sender's own route (where the mainframe's messages for it go) and the
// link it sends through while the mainframe is logged on.
#pragma once

#include "transport/message.h"
#include "transport/reply.h"
#include "transport/routing_table.h"

#include <comrt/types.h>

#include <atomic>

namespace korax3300 {

class CMfCommunication;

// The device answers every request within this time.
inline constexpr uint32_t kRequestTimeoutMs = 25000;

class CMessageSender {
public:
    CMessageSender() = default;
    virtual ~CMessageSender() = default;

    // Sends the message to this sender's route and waits for the reply when `waiting` is given.
    // E_FAIL without a link (not logged on); 0x81063502 for an overflowed message; otherwise
    // the link's result.
    HRESULT Request(CMessage& message, CReply* waiting, uint32_t timeoutMs = kRequestTimeoutMs);

    // The link, or none; not owned (the mainframe owns its link).
    void SetLink(CMfCommunication* link) { link_.store(link, std::memory_order_release); }
    CMfCommunication* Link() const { return link_.load(std::memory_order_acquire); }

    CRoutingTable& Route() { return route_; }
    const CRoutingTable& Route() const { return route_; }

private:
    std::atomic<CMfCommunication*> link_{nullptr};
    CRoutingTable route_;
};

}  // namespace korax3300
