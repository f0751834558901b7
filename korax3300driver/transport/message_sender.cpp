// CMessageSender (see message_sender.h).
#include "transport/message_sender.h"

#include "transport/driver_errors.h"
#include "transport/mf_communication.h"

namespace korax3300 {

HRESULT CMessageSender::Request(CMessage& message, CReply* waiting, uint32_t timeoutMs) {
    // The pointer is loaded once, so a SetLink on another thread cannot make it null between the
    // check and the call.
    CMfCommunication* link = Link();
    if (!link) return E_FAIL;
    if (message.IsOverflowed()) return KORAX_E_MESSAGE_OVERFLOW;
    message.SetDestinationRoute(route_);
    return link->SendAndWait(message, waiting, timeoutMs);
}

}  // namespace korax3300
