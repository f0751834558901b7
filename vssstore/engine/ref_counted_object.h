// CRefCountedObject: the reference-counted base of the engine's objects (entries, streams,
// tables, byte arrays), and CRef, the holder that owns one reference.
//
// Objects start with count 0; whoever stores a pointer adds a reference. When a release brings
// the count to 0, the count is parked at 100 while OnFinalRelease runs, so that references taken
// and dropped there do not delete the object a second time; then the object is deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vss {

class CRefCountedObject {
public:
    CRefCountedObject() = default;
    CRefCountedObject(const CRefCountedObject&) = delete;
    CRefCountedObject& operator=(const CRefCountedObject&) = delete;
    virtual ~CRefCountedObject() = default;

    int32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() {
        const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            refs_.store(100, std::memory_order_relaxed);
            OnFinalRelease();
            delete this;
        }
        return left;
    }

protected:
    // Runs once, just before the object is deleted; the object is still whole here.
    virtual void OnFinalRelease() {}

private:
    std::atomic<int32_t> refs_{0};
};

// Owns one reference to a CRefCountedObject (or a class derived from it).
template <class T>
class CRef {
public:
    CRef() = default;
    CRef(std::nullptr_t) {}
    CRef(T* p) : p_(p) { if (p_) p_->AddRef(); }
    CRef(const CRef& o) : CRef(o.p_) {}
    CRef(CRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    CRef(const CRef<U>& o) : CRef(o.Get()) {}
    ~CRef() { Reset(); }

    CRef& operator=(CRef o) noexcept { std::swap(p_, o.p_); return *this; }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }

    friend bool operator==(const CRef& a, const CRef& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

template <class T, class... Args>
CRef<T> MakeRef(Args&&... args) {
    return CRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace vss
