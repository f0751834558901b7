// IUnknown, IClassFactory and ComPtr: reference-counted interfaces and their holder.
//
// Every interface is an abstract struct whose first three slots are those of IUnknown and which
// names its identifier as `static constexpr const IID& kIID`. uuidof<T>() reads it, so that
// IID_PPV_ARGS and ComPtr::As work for generated interfaces too.
#pragma once

#include <comrt/guid.h>

#include <memory>
#include <type_traits>
#include <utility>

inline constexpr IID IID_IUnknown = comrt::ParseGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = comrt::ParseGuid("{00000001-0000-0000-C000-000000000046}");

struct IUnknown {
    static constexpr const IID& kIID = IID_IUnknown;
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
    static constexpr const IID& kIID = IID_IClassFactory;
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

template <class T>
constexpr const IID& uuidof() {
    return std::remove_cv_t<T>::kIID;
}

#define IID_PPV_ARGS(pp) uuidof<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), reinterpret_cast<void**>(pp)

// Owning holder of one interface reference. Copy adds a reference, move transfers it.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p (as WRL's ComPtr does); use Attach to adopt one.
    ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) : p_(o.Get()) { if (p_) p_->AddRef(); }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o) {
        if (this != std::addressof(o)) ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != std::addressof(o)) { Reset(); p_ = std::exchange(o.p_, nullptr); }
        return *this;
    }
    ComPtr& operator=(T* p) { ComPtr(p).Swap(*this); return *this; }
    ComPtr& operator=(std::nullptr_t) { Reset(); return *this; }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // For out parameters: the holder must be empty or its reference is released first.
    T** GetAddressOf() { return &p_; }
    T** ReleaseAndGetAddressOf() { Reset(); return &p_; }
    T** operator&() = delete;

    void Attach(T* p) { Reset(); p_ = p; }
    [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // Hands a new reference to an out parameter.
    HRESULT CopyTo(T** out) const {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }
    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(uuidof<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }
    // The same for a holder (operator& is deleted, so `x.As(&y)` does not compile): x.As(y).
    template <class U>
    HRESULT As(ComPtr<U>& out) const { return As(std::addressof(out)); }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};
