// Fuzz target: a notification bundle's bytes as they come in the bulk array of a 0x5011 message.
#include "transport/notification_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t total = 0;
    korax3300::CNotificationDispatcher::ForEachEntry({data, size}, [&](const korax3300::NotificationEntry& e) {
        for (uint8_t b : e.rest) total += b;
        total += e.first ^ e.second;
    });
    return total == 0xFFFFFFFFFFFFull ? 1 : 0;
}
