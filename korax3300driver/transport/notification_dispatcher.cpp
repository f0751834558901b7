// CNotificationDispatcher (see notification_dispatcher.h).
#include "transport/notification_dispatcher.h"

#include "transport/bulk_array.h"
#include "transport/driver_log.h"
#include "transport/message_layout.h"
#include "transport/reply.h"

#include <mutex>

namespace korax3300 {

void CNotificationDispatcher::SetHandler(CNotificationHandler* handler) {
    std::lock_guard lock(handlerLock_);
    handler_ = handler;
}

// Walks the bundle with pos at the next unread byte. With a count of 1 and a length of 12, the
// length is read at 4, the two values at 8 and 12, the rest is the 4 bytes from 16, and pos ends
// at 20.
void CNotificationDispatcher::ForEachEntry(std::span<const uint8_t> bundle,
                                           const std::function<void(const NotificationEntry&)>& handler) {
    if (bundle.size() < 4) {
        if (!bundle.empty()) LogEntry("Notification bundle of %zu bytes has no entry count; dropped", bundle.size());
        return;
    }
    uint32_t count = GetLE32(bundle.data());
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // pos never exceeds the size, so the subtraction cannot wrap. A count larger than the data
        // holds ends here at the first missing entry.
        if (bundle.size() - pos < 4) {
            LogEntry("Notification bundle: entry %u of %u starts past the end of its %zu bytes; the rest is dropped", i,
                     count, bundle.size());
            return;
        }
        uint32_t length = GetLE32(bundle.data() + pos);
        pos += 4;
        if (length > bundle.size() - pos) {
            LogEntry("Notification bundle: entry %u of %u is %u bytes long and runs past the end of its %zu bytes; "
                     "the rest is dropped",
                     i, count, length, bundle.size());
            return;
        }
        if (length < 8) {
            LogEntry("Notification bundle: entry %u of %u is %u bytes long, too short for its two values; skipped", i,
                     count, length);
        } else if (handler) {
            NotificationEntry e;
            e.first = GetLE32(bundle.data() + pos);
            e.second = GetLE32(bundle.data() + pos + 4);
            e.rest = bundle.subspan(pos + 8, length - 8);
            handler(e);
        }
        // A skipped entry is stepped over by its own length too, so the entries after it are still
        // found.
        pos += length;
    }
}

void CNotificationDispatcher::OnMessage(CReply& reply) {
    if (reply.Code() != kCodeNotification) return;
    // The holder keeps the array until the function returns, since each entry's rest points into
    // it.
    SafeArrayHolder bulk(reply.TakeBulkData());
    // Held for the whole bundle, so a SetHandler on another thread waits until the last entry is
    // handled.
    std::lock_guard lock(handlerLock_);
    ForEachEntry(ArrayBytes(bulk.get()), [this](const NotificationEntry& e) {
        if (handler_) handler_->OnNotification(e);
    });
}

}  // namespace korax3300
