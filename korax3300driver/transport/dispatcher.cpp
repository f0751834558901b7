// CDispatcher (see dispatcher.h).
#include "transport/dispatcher.h"

#include "transport/driver_log.h"
#include "transport/reply.h"
#include "transport/routing_table.h"

namespace korax3300 {

// Keeps a list of destinations keyed by type and index, and passes messages and broadcasts on to
// them. Route takes the next hop off a reply and either handles the reply here or hands it to the
// destination found. The registry lock covers the list alone: references are copied out under it
// and destinations are called after it is released, so they may register or unregister during a
// call. New entries go to the front, so the latest registration wins when two share a key.
void CDispatcher::Register(uint32_t type, uint32_t index, CDestination* destination) {
    if (!destination) return;
    std::lock_guard lock(registryLock_);
    registry_.insert(registry_.begin(), Entry{type, index, RefPtr<CDestination>(destination)});
}

void CDispatcher::Unregister(CDestination* destination) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // destination's teardown runs with the registry unlocked.
    RefPtr<CDestination> released;  // let go outside the lock
    std::lock_guard lock(registryLock_);
    for (auto it = registry_.begin(); it != registry_.end(); ++it) {
        if (it->destination.Get() == destination) {
            released = std::move(it->destination);
            registry_.erase(it);
            // Removes one entry per call; a destination registered twice needs two calls.
            break;
        }
    }
}

void CDispatcher::Rebind(CDestination* destination, uint32_t type, uint32_t index) {
    std::lock_guard lock(registryLock_);
    // Goes through the whole list, so all entries of this destination get the new key.
    for (Entry& e : registry_) {
        if (e.destination.Get() == destination) {
            e.type = type;
            e.index = index;
        }
    }
}

RefPtr<CDestination> CDispatcher::Find(uint32_t type, uint32_t index) {
    std::lock_guard lock(registryLock_);
    for (const Entry& e : registry_)
        if (e.type == type && e.index == index) return e.destination;
    return {};
}

void CDispatcher::Route(CReply& reply) {
    uint32_t type, index;
    reply.PopHop(&type, &index);
    // No hop is left, so the message is meant for this dispatcher itself.
    if (type == HopEmpty) {
        OnMessage(reply);
        return;
    }
    // The reference held by d keeps the destination alive through Deliver, even if it is
    // unregistered meanwhile.
    if (RefPtr<CDestination> d = Find(type, index)) {
        d->Deliver(reply);
        return;
    }
    if (type != DestQuiet) LogEntry("%s: Unknown destination %04X[%d]", Name().c_str(), type, int32_t(index));
}

void CDispatcher::Broadcast(uint32_t code) {
    // A destination unregistered after this copy still gets the broadcast.
    std::vector<RefPtr<CDestination>> snapshot;
    {
        std::lock_guard lock(registryLock_);
        snapshot.reserve(registry_.size());
        for (const Entry& e : registry_) snapshot.push_back(e.destination);
    }
    for (RefPtr<CDestination>& d : snapshot) {
        d->DeliverBroadcast(code);
        // Lets go of each destination right after its call instead of holding them all until the
        // end.
        d.Reset();
    }
    OnBroadcast(code);
}

void CDispatcher::OnMessage(CReply& reply) {
    LogEntry("%s: No handler for message %04X", Name().c_str(), reply.Code());
}

void CDispatcher::OnBroadcast(uint32_t code) {
    LogEntry("%s: No handler for broadcast message %04X", Name().c_str(), code);
}

}  // namespace korax3300
