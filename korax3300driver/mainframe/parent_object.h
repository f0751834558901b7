// CParentObject: the reference count at the root of the driver's model tree. The mainframe is
// the only one: a reference taken on one of its recorders, channels or calibration points is
// taken on the mainframe (through their parent pointers), so the whole tree lives as long as any
// part of it is referenced.
//
// The count starts at 0; the creator adds the first reference. When Release brings it to 0,
// BeforeDestroy runs (the object may still use everything it owns there) and the object is
// deleted. TryAddRef adds a reference only while the count is above 0, for holders of a pointer
// that does not keep the object alive (the mainframe registry, a dispatcher's owner pointer):
// they never bring back an object that is already going.
#pragma once

#include <atomic>
#include <cstdint>

namespace korax3300 {

class CParentObject {
public:
    CParentObject() = default;
    virtual ~CParentObject() = default;
    CParentObject(const CParentObject&) = delete;
    CParentObject& operator=(const CParentObject&) = delete;

    virtual void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            BeforeDestroy();
            if (!keep_) delete this;
        }
    }
    bool TryAddRef() {
        int32_t n = refs_.load(std::memory_order_relaxed);
        do {
            if (n <= 0) return false;
        } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        return true;
    }
    int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }

protected:
    virtual void BeforeDestroy() {}
    // Called from BeforeDestroy when freeing the object now would pull memory from under a
    // thread that still uses it: the object is then left allocated.
    void KeepAfterRelease() { keep_ = true; }

private:
    std::atomic<int32_t> refs_{0};
    bool keep_ = false;
};

}  // namespace korax3300
