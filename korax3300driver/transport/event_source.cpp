// CEventSource (see event_source.h).
#include "transport/event_source.h"

#include <algorithm>

namespace korax3300 {

void CEventSource::AddReceiver(CEventReceiver* receiver) {
    if (!receiver) return;
    std::lock_guard lock(lock_);
    // Must come before the search for an empty entry: adding B to [null, B] would otherwise list
    // it twice and deliver each event twice.
    if (std::find(receivers_.begin(), receivers_.end(), receiver) != receivers_.end()) return;
    auto empty = std::find(receivers_.begin(), receivers_.end(), nullptr);
    if (empty != receivers_.end())
        *empty = receiver;
    else
        receivers_.push_back(receiver);
}

void CEventSource::RemoveReceiver(CEventReceiver* receiver) {
    if (!receiver) return;
    std::lock_guard lock(lock_);
    auto it = std::find(receivers_.begin(), receivers_.end(), receiver);
    // Erasing would shift later receivers down and make a Fire loop in progress skip one; its
    // dynamic_cast passes over null.
    if (it != receivers_.end()) *it = nullptr;
}

size_t CEventSource::ReceiverCount() {
    std::lock_guard lock(lock_);
    return size_t(std::count_if(receivers_.begin(), receivers_.end(), [](auto* r) { return r != nullptr; }));
}

}  // namespace korax3300
