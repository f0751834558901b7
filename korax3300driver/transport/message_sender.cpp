// CMessageSender (see message_sender.h).
#include "transport/message_sender.h"

#include "transport/driver_errors.h"
#include "transport/failure_cause.h"
#include "transport/mf_communication.h"

namespace korax3300 {

HRESULT CMessageSender::Request(CMessage& message, CReply* waiting, uint32_t timeoutMs) {
    // Loaded once, so the check and the call below use the same pointer even if SetLink runs in
    // between.
    CMfCommunication* link = Link();
    if (!link) {
        NoteFailureCause(E_FAIL, "The mainframe is not logged on; request 0x%04X was not sent.", message.Code());
        return E_FAIL;
    }
    if (message.IsOverflowed()) return KORAX_E_MESSAGE_OVERFLOW;
    // Only the destination is set here; SendAndWait adds the reply route once it has a slot, and
    // only when a reply is awaited.
    message.SetDestinationRoute(route_);
    return link->SendAndWait(message, waiting, timeoutMs);
}

}  // namespace korax3300
