// CDispatcher: a destination that passes messages one level down its tree. It keeps a registry
// of (hop type, hop index) -> destination; Route takes the next hop of a message's route and
// delivers it to the destination registered for it, or handles it itself when the route ends
// here (an empty hop). Broadcast goes to every registered destination, then to itself.
//
// The registry lock is held only inside Register, Unregister, Rebind and Find and while a
// broadcast takes its snapshot, never while a destination is called, so a destination may
// register or unregister from inside a delivery.
#pragma once

#include "transport/destination.h"
#include "transport/ref_ptr.h"

#include <mutex>
#include <vector>

namespace korax3300 {

class CDispatcher : public CDestination {
public:
    explicit CDispatcher(std::string name) : CDestination(std::move(name)) {}

    void Deliver(CReply& reply) override { Route(reply); }
    void DeliverBroadcast(uint32_t code) override { Broadcast(code); }

    // Adds a reference to the destination and puts it at the head of the registry.
    void Register(uint32_t type, uint32_t index, CDestination* destination);
    // Removes the first entry for the destination and releases its reference.
    void Unregister(CDestination* destination);
    // Every entry for the destination takes the new type and index.
    void Rebind(CDestination* destination, uint32_t type, uint32_t index);
    // The destination of the first entry with this type and index (with a reference), or none.
    RefPtr<CDestination> Find(uint32_t type, uint32_t index);

    void Route(CReply& reply);
    void Broadcast(uint32_t code);

protected:
    // A message or broadcast that ends here and that no subclass handles.
    void OnMessage(CReply& reply) override;
    void OnBroadcast(uint32_t code) override;

private:
    struct Entry {
        uint32_t type;
        uint32_t index;
        RefPtr<CDestination> destination;
    };
    std::mutex registryLock_;
    std::vector<Entry> registry_;  // newest first
};

}  // namespace korax3300
