// CEventSource: the fan-out of one model object's events to its receivers (the automation
// objects that registered for them), and CEventReceiver, the base of every receiver interface.
//
// A model object derives from CEventSourceOf<Receiver> and fires an event with
// Fire(&Receiver::Event, arguments...): the event is called on every receiver in list order,
// on the firing thread, with the source's lock held for the whole round, so that a receiver
// removed on another thread is not called after RemoveReceiver has returned. The lock is
// re-entrant: a receiver may add or remove receivers from inside an event.
#pragma once

#include <os/lock.h>

#include <mutex>
#include <vector>

namespace korax3300 {

class CEventReceiver {
public:
    virtual ~CEventReceiver() = default;
};

class CEventSource {
public:
    // Ignored for null and for a receiver already in the list; takes the first empty entry.
    void AddReceiver(CEventReceiver* receiver);
    // Empties the receiver's entry (the list is not compacted).
    void RemoveReceiver(CEventReceiver* receiver);
    size_t ReceiverCount();

protected:
    template <class Receiver, class... Params, class... Args>
    void Fire(void (Receiver::*event)(Params...), Args&&... args) {
        std::lock_guard lock(lock_);
        for (size_t i = 0; i < receivers_.size(); ++i) {
            if (auto* r = dynamic_cast<Receiver*>(receivers_[i])) (r->*event)(args...);
        }
    }

private:
    os::CLock lock_;
    std::vector<CEventReceiver*> receivers_;  // not owned; empty entries are null
};

// A source whose receivers are of one interface.
template <class Receiver>
class CEventSourceOf : public CEventSource {
public:
    void AddReceiver(Receiver* r) { CEventSource::AddReceiver(r); }
    void RemoveReceiver(Receiver* r) { CEventSource::RemoveReceiver(r); }
};

}  // namespace korax3300
