// COwnerDispatcher: the dispatcher of an object of the model (the mainframe, a recorder) that
// hands the messages and broadcasts ending at it to its owner. The owner is set once after
// construction; it must offer AddRef, Release, HandleMessage(CReply&) and
// HandleBroadcast(uint32_t). Until it is set, or after it is cleared, nothing happens.
#pragma once

#include "transport/dispatcher.h"

#include <os/lock.h>

#include <mutex>

namespace korax3300 {

template <class Owner>
class COwnerDispatcher : public CDispatcher {
public:
    explicit COwnerDispatcher(std::string name) : CDispatcher(std::move(name)) {}

    void SetOwner(Owner* owner) {
        std::lock_guard lock(ownerLock_);
        owner_ = owner;
    }

protected:
    void OnMessage(CReply& reply) override {
        if (Owner* o = TakeOwner()) {
            o->HandleMessage(reply);
            o->Release();
        }
    }
    void OnBroadcast(uint32_t code) override {
        if (Owner* o = TakeOwner()) {
            o->HandleBroadcast(code);
            o->Release();
        }
    }

private:
    // The owner with a reference added, read under the owner lock, which is not held while the
    // owner runs. An owner that offers TryAddRef is not handed out once its count has reached
    // zero (it is being destroyed and clears itself from here as it goes).
    Owner* TakeOwner() {
        std::lock_guard lock(ownerLock_);
        if (!owner_) return nullptr;
        if constexpr (requires(Owner* o) { o->TryAddRef(); }) {
            return owner_->TryAddRef() ? owner_ : nullptr;
        } else {
            owner_->AddRef();
            return owner_;
        }
    }

    os::CLock ownerLock_;
    Owner* owner_ = nullptr;  // not owned: the owner clears it before it goes
};

}  // namespace korax3300
