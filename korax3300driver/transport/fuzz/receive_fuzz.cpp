// Fuzz target: whatever a mainframe may send, read as the receive thread reads it and handed
// through the destination tree: header blocks (any route, bulk description, parameters) and the
// data pipe's bytes (bulk blocks, string arrays, notification bundles), then read by every reader
// a reply has (parameters, settings pairs, hops).
//
// Input: one byte N, then N header transfers of up to 512 bytes, then the data pipe's bytes.
#include "memory_connection.h"

#include "transport/dispatcher.h"
#include "transport/notification_dispatcher.h"
#include "transport/reply.h"
#include "transport/reply_slot.h"
#include "transport/settings_reply.h"

#include <comrt/bstr.h>

namespace {

using namespace korax3300;

class Root : public CDispatcher {
public:
    Root() : CDispatcher("MainframeDispatcher") {}

protected:
    void OnMessage(CReply& r) override {
        r.ReadInt();
        SysFreeString(r.ReadString());
        r.ReadDouble();
        r.ReadCharArray();
    }
    void OnBroadcast(uint32_t) override {}
};

struct Handler : CNotificationHandler {
    size_t bytes = 0;
    void OnNotification(const NotificationEntry& e) override { bytes += e.rest.size() + e.first + e.second; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    korax3300::testing::MemoryConnection link;
    size_t headers = data[0], pos = 1;
    for (size_t i = 0; i < headers && pos < size; ++i) {
        size_t n = std::min<size_t>(512, size - pos);
        link.headers.emplace_back(data + pos, data + pos + n);
        pos += n;
    }
    link.data.assign(data + pos, data + size);

    auto root = RefPtr<Root>::Adopt(new Root);
    auto notifications = RefPtr<CNotificationDispatcher>::Adopt(new CNotificationDispatcher);
    Handler handler;
    notifications->SetHandler(&handler);
    auto slot = RefPtr<CReplySlot>::Adopt(new CReplySlot(1));
    root->Register(DestNotification, 0, notifications.Get());
    root->Register(DestReplySlot, 1, slot.Get());

    for (;;) {
        std::unique_ptr<HeaderBlock> block;
        SafeArrayHolder bulk;
        if (FAILED(link.ReceiveMsg(&block, &bulk))) break;
        CReply reply(std::move(block), std::move(bulk));
        if (reply.Code() == kCodeClose) break;
        uint32_t type, index;
        reply.PopHop(&type, &index);
        CSettingsReply waiting(0xFF);
        slot->Prepare(&waiting);
        root->Deliver(reply);
        slot->Clear();
        for (uint32_t bit = 1; bit < 0x100; bit <<= 1) {
            comrt::BStr text;
            LONG value;
            waiting.ReadSetting(bit, text.GetAddressOf());
            waiting.ReadSetting(bit, &value);
        }
        SafeArrayHolder left(waiting.TakeBulkData());
        (void)ArrayBytes(left.get());
    }
    root->Unregister(slot.Get());
    root->Unregister(notifications.Get());
    notifications->SetHandler(nullptr);
    return 0;
}
