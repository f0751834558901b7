// CDestination: one node of the tree that received messages travel through (the mainframe's
// dispatcher at the root, the reply slots, the notification dispatcher, recorders, channels).
// Deliver hands it a message whose route has reached it; DeliverBroadcast hands it a code that
// goes to every destination (0xFFFF: the connection is closed).
//
// Reference counted: the count starts at 1 for the creator; the last Release runs
// BeforeDestroy and destroys the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace korax3300 {

class CReply;

class CDestination {
public:
    explicit CDestination(std::string name) : name_(std::move(name)) {}
    virtual ~CDestination() = default;
    CDestination(const CDestination&) = delete;
    CDestination& operator=(const CDestination&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            BeforeDestroy();
            delete this;
        }
    }

    virtual void Deliver(CReply& reply) { OnMessage(reply); }
    virtual void DeliverBroadcast(uint32_t code) { OnBroadcast(code); }

    const std::string& Name() const { return name_; }

protected:
    virtual void BeforeDestroy() {}
    virtual void OnMessage(CReply& reply) = 0;
    virtual void OnBroadcast(uint32_t code) = 0;

private:
    std::atomic<int32_t> refs_{1};
    std::string name_;
};

}  // namespace korax3300
