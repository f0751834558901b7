// CNotificationDispatcher: the destination (DestNotification, 0) of a link, which takes the
// mainframe's notification bundles (code 0x5011) apart and hands each entry to its handler.
//
// A bundle's bulk array holds a 32-bit little-endian entry count, then per entry a 32-bit
// little-endian length L and L bytes: two 32-bit little-endian values and the rest. The array
// came from the device: an entry shorter than its two values is skipped, and one that runs past
// the array ends the bundle; both are logged.
#pragma once

#include "transport/destination.h"

#include <os/lock.h>

#include <cstdint>
#include <functional>
#include <span>

namespace korax3300 {

struct NotificationEntry {
    uint32_t first = 0;
    uint32_t second = 0;
    std::span<const uint8_t> rest;  // valid during the handler call only
};

class CNotificationHandler {
public:
    virtual ~CNotificationHandler() = default;
    virtual void OnNotification(const NotificationEntry& entry) = 0;
};

class CNotificationDispatcher : public CDestination {
public:
    CNotificationDispatcher() : CDestination("CNotificationDispatcher") {}

    // The handler is called on the link's queue thread; null removes it, waiting for a call
    // in progress to end.
    void SetHandler(CNotificationHandler* handler);

    // Splits a bundle's bytes into entries and calls handler for each (also for fuzzing).
    static void ForEachEntry(std::span<const uint8_t> bundle, const std::function<void(const NotificationEntry&)>& handler);

protected:
    void OnMessage(CReply& reply) override;
    void OnBroadcast(uint32_t) override {}

private:
    os::CLock handlerLock_;
    CNotificationHandler* handler_ = nullptr;  // not owned
};

}  // namespace korax3300
