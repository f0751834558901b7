// CRoutingTable (see routing_table.h).
#include "transport/routing_table.h"

namespace korax3300 {

void CRoutingTable::Init(std::initializer_list<Hop> hops) {
    hops_ = {};
    size_t i = 0;
    for (const Hop& h : hops) {
        // The fifth hop therefore stays empty after Init, which leaves AppendHop at least one free
        // place.
        if (i == 4) break;
        hops_[i++] = h;
    }
}

// Appending (DestRecorder, 2) to a route holding only (DestMainframe, 0) puts it in the second
// hop.
void CRoutingTable::AppendHop(uint32_t type, uint32_t index) {
    for (Hop& h : hops_) {
        if (h.type == HopEmpty) {
            h = {type, index};
            return;
        }
    }
}

void CRoutingTable::WriteHops(uint8_t* out) const {
    for (size_t i = 0; i < kRouteHops; ++i) {
        PutLE32(out + 8 * i, hops_[i].type);
        PutLE32(out + 8 * i + 4, hops_[i].index);
    }
}

// Leaves the depth alone; CReply reads it from its own field.
void CRoutingTable::ReadHops(const uint8_t* in) {
    for (size_t i = 0; i < kRouteHops; ++i) hops_[i] = {GetLE32(in + 8 * i), GetLE32(in + 8 * i + 4)};
}

}  // namespace korax3300
