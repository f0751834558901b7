// CRoutingTable: a route through the driver's tree of destinations, as it travels in the
// destination and reply route fields of a message header: five hops of (type, index), read from
// the first on up to the first empty hop, plus a depth that is copied into the reply route's
// depth field.
//
// Routes the driver builds: a mainframe is (DestMainframe, 0) then empty, depth 2; a recorder
// appends (DestRecorder, n), a channel (DestChannel, n); a reply slot is (DestReplySlot, 0),
// (DestReplySlot, slot number), depth 2.
#pragma once

#include "transport/message_layout.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace korax3300 {

enum HopType : uint32_t {
    HopEmpty = 0,
    DestRecorder = 1,
    DestChannel = 3,
    DestReplySlot = 0x1000,
    DestNotification = 0x1001,
    DestQuiet = 0x1002,  // may be missing: no log line when it is not found
    DestMainframe = 0x1005,
};

struct Hop {
    uint32_t type = HopEmpty;
    uint32_t index = 0;
    bool operator==(const Hop&) const = default;
};

class CRoutingTable {
public:
    CRoutingTable() = default;
    virtual ~CRoutingTable() = default;
    CRoutingTable(const CRoutingTable&) = default;
    CRoutingTable& operator=(const CRoutingTable&) = default;

    // Up to four hops given explicitly; the rest are empty. The depth is left as it is.
    void Init(std::initializer_list<Hop> hops);
    void SetDepth(uint32_t depth) { depth_ = depth; }
    // Copies hops and depth.
    void CopyFrom(const CRoutingTable& other) { *this = other; }
    // Stores the hop in the first empty hop; with all five in use nothing changes.
    void AppendHop(uint32_t type, uint32_t index);

    const std::array<Hop, kRouteHops>& Hops() const { return hops_; }
    uint32_t Depth() const { return depth_; }

    // The five hops as they travel (little-endian), 40 bytes.
    void WriteHops(uint8_t* out) const;
    void ReadHops(const uint8_t* in);

    bool operator==(const CRoutingTable& o) const { return hops_ == o.hops_ && depth_ == o.depth_; }

private:
    std::array<Hop, kRouteHops> hops_{};
    uint32_t depth_ = 0;
};

}  // namespace korax3300
