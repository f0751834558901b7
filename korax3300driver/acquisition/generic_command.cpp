// CGenericCommand (see generic_command.h for the rules a client's values meet).
#include "acquisition/generic_command.h"

#include "transport/driver_errors.h"
#include "transport/message_sender.h"
#include "transport/mf_communication.h"

#include <algorithm>

namespace korax3300 {
namespace {

// The longest text a string parameter carries whole (32 units with the appended zero).
constexpr size_t kMaxTextCharacters = 31;

}  // namespace

CGenericCommand::CGenericCommand(CRecorderHost& mainframe, uint32_t code) : mainframe_(mainframe), message_(code) {
    mainframe_.AddRef();
    route_.SetDepth(2);
}

CGenericCommand::~CGenericCommand() { mainframe_.Release(); }

// Tells a refused parameter by the cursor, which stays where it was when nothing was written.
// Callers hold lock_, because the cursor is compared before and after the write.
template <class Write>
HRESULT CGenericCommand::Append(Write&& write) {
    const size_t before = message_.Cursor();
    write(message_);
    return message_.Cursor() == before ? KORAX_E_MESSAGE_OVERFLOW : S_OK;
}

HRESULT CGenericCommand::AddRoutingEntry(LONG type, LONG index) {
    // Checked before the type, so (0, -1) is an error although type 0 with a valid index just
    // appends nothing.
    if (index < 0) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    if (type == 0) return S_OK;
    const auto& hops = route_.Hops();
    // The route is full once none of its slots is HopEmpty.
    if (std::none_of(hops.begin(), hops.end(), [](const Hop& h) { return h.type == HopEmpty; }))
        return KORAX_E_ROUTE_FULL;
    route_.AppendHop(uint32_t(type), uint32_t(index));
    return S_OK;
}

HRESULT CGenericCommand::AddInteger(int32_t value) {
    std::lock_guard lock(lock_);
    return Append([&](CMessage& m) { m.AddInt(value); });
}

HRESULT CGenericCommand::AddBoolean(VARIANT_BOOL value) {
    std::lock_guard lock(lock_);
    return Append([&](CMessage& m) { m.AddInt(int32_t(value)); });
}

HRESULT CGenericCommand::AddDouble(double value) {
    std::lock_guard lock(lock_);
    return Append([&](CMessage& m) { m.AddDouble(value); });
}

HRESULT CGenericCommand::AddString(std::u16string_view text) {
    // Needs only the argument, so it runs before the lock is taken and a refused text leaves the
    // message as it was.
    if (text.size() > kMaxTextCharacters || text.find(u'\0') != std::u16string_view::npos)
        return KORAX_E_PARAMETER_TEXT;
    std::lock_guard lock(lock_);
    return Append([&](CMessage& m) { m.AddString(text); });
}

HRESULT CGenericCommand::AddBytes(std::span<const uint8_t> bytes) {
    std::lock_guard lock(lock_);
    return Append([&](CMessage& m) { m.AddCharArray(bytes); });
}

bool CGenericCommand::IsOverflowed() {
    std::lock_guard lock(lock_);
    return message_.IsOverflowed();
}

HRESULT CGenericCommand::Send() {
    std::lock_guard lock(lock_);
    CMfCommunication* link = mainframe_.HostLink();
    if (!link) return E_FAIL;
    // The route is copied in at each send, so steps added between two sends count for the second
    // one.
    message_.SetDestinationRoute(route_);
    return link->Send(message_);
}

HRESULT CGenericCommand::SendAndWait(CReply* reply) {
    std::lock_guard lock(lock_);
    // Tested before the link, so an overflowed message is reported as such even when there is no
    // link; Send returns E_FAIL in that case.
    if (message_.IsOverflowed()) return KORAX_E_MESSAGE_OVERFLOW;
    CMfCommunication* link = mainframe_.HostLink();
    if (!link) return E_FAIL;
    message_.SetDestinationRoute(route_);
    return link->SendAndWait(message_, reply, kRequestTimeoutMs);
}

}  // namespace korax3300
