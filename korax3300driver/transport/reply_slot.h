// CReplySlot: where one request waits for its reply. A slot is registered in the link's root
// dispatcher under (DestReplySlot, its number), and a request sends that route as its reply
// route, so the mainframe's answer comes back to it.
//
// States of a slot (the link's functions move it on; see mf_communication.cpp):
//  1. free: on the link's free list, no waiting reply (Release, Retire).
//  2. in use: taken by one request (Acquire), holding the caller's waiting reply (Prepare);
//     the reply's arrival (OnMessage) or the connection's end (OnBroadcast 0xFFFF) wakes it.
//  3. retired: a request failed or timed out; the slot takes a new number (Renumber) before it is
//     free again, so a late answer to the old number finds no destination. Numbers are never
//     reused.
// A reply addressed to another number than the slot's current one (one that was already on its
// way when the slot was renumbered) is dropped.
#pragma once

#include "transport/destination.h"
#include "transport/routing_table.h"

#include <comrt/types.h>
#include <os/event.h>

#include <atomic>
#include <mutex>

namespace korax3300 {

class CReply;

class CReplySlot : public CDestination {
public:
    explicit CReplySlot(uint32_t number);

    uint32_t Number() const;
    CRoutingTable Route() const;
    void Renumber(uint32_t number);

    // Resets the wake-up and stores the caller's reply, which the arriving reply fills.
    void Prepare(CReply* waiting);
    // Forgets the waiting reply; a reply arriving afterwards is dropped.
    void Clear();
    // RPC_E_TIMEOUT when nothing woke the slot in time; otherwise the slot's result (S_OK for a
    // reply, E_FAIL when the connection closed).
    HRESULT Wait(uint32_t timeoutMs);
    // Whether the reply (or the connection's end) has come since Prepare; Wait then returns at once.
    bool Answered() const;

    CReplySlot* nextFree = nullptr;  // the link's free list; guarded by the link lock

protected:
    void OnMessage(CReply& reply) override;
    void OnBroadcast(uint32_t code) override;

private:
    mutable std::mutex lock_;
    uint32_t number_;
    CRoutingTable route_;
    CReply* waiting_ = nullptr;  // owned by the waiting caller
    HRESULT result_ = S_OK;
    bool answered_ = false;
    os::AutoResetEvent event_;
};

}  // namespace korax3300
