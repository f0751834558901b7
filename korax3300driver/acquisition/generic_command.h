// CGenericCommand: a device message that a client builds itself (the model behind a generic
// command object, IDrvCtrlCommand): a message code, routing steps appended one by one, typed
// parameters in call order, sent through the mainframe's link with or without waiting for the
// reply. The same command may be sent any number of times; its routing steps and parameters
// stay and further additions append to them.
//
// What a client gives is checked before it reaches the message, and a message that cannot be
// delivered as built is refused, never sent cut short:
//   1. a route has at most five hops: a sixth step is refused (KORAX_E_ROUTE_FULL);
//   2. a text parameter travels whole only up to 31 characters (and the device reads it up to
//      its first zero): longer texts and texts with a zero character inside are refused
//      (KORAX_E_PARAMETER_TEXT), nothing is written;
//   3. a parameter that does not fit into the 512-byte block is not written and marks the
//      message overflowed (KORAX_E_MESSAGE_OVERFLOW); the link refuses to send an overflowed
//      message, so the device never gets one without the parameters the client asked for.
//
// The command holds one reference on its mainframe for its whole life. It is safe to use from
// several threads: each operation runs under the command's own lock (a send with its reply wait
// included; the link serialises it with every other request of the mainframe).
#pragma once

#include "acquisition/recorder_host.h"
#include "transport/message.h"
#include "transport/reply.h"
#include "transport/routing_table.h"

#include <mutex>
#include <span>
#include <string_view>

namespace korax3300 {

class CGenericCommand {
public:
    CGenericCommand(CRecorderHost& mainframe, uint32_t code);
    ~CGenericCommand();
    CGenericCommand(const CGenericCommand&) = delete;
    CGenericCommand& operator=(const CGenericCommand&) = delete;

    // Appends the hop (type, index). E_INVALIDARG for a negative index; KORAX_E_ROUTE_FULL once
    // five hops are in use. Type 0 ends a route: it appends nothing.
    HRESULT AddRoutingEntry(LONG type, LONG index);
    HRESULT AddInteger(int32_t value);
    // The automation boolean as a signed 16-bit number: true (-1) travels as 0xFFFFFFFF, false as 0.
    HRESULT AddBoolean(VARIANT_BOOL value);
    HRESULT AddDouble(double value);
    HRESULT AddString(std::u16string_view text);
    HRESULT AddBytes(std::span<const uint8_t> bytes);

    // Sends without waiting: E_FAIL while the mainframe is not logged on, 0x81063502 for an
    // overflowed message, otherwise the link's result.
    HRESULT Send();
    // Sends and waits up to the device's reply time for the reply, which `reply` takes over
    // (an error reply too). The result is the link's: the reply result rule, RPC_E_TIMEOUT,
    // E_FAIL when not logged on or the connection closed, 0x81063502 for an overflowed message.
    HRESULT SendAndWait(CReply* reply);

    uint32_t Code() const { return message_.Code(); }
    bool IsOverflowed();

private:
    // Runs write on the message; KORAX_E_MESSAGE_OVERFLOW when it wrote nothing.
    template <class Write>
    HRESULT Append(Write&& write);

    CRecorderHost& mainframe_;  // counted for the command's life
    std::mutex lock_;
    CMessage message_;
    CRoutingTable route_;  // no hops, depth 2
};

}  // namespace korax3300
