// The base of every component object: reference counting, QueryInterface from an interface
// list, aggregation, and the per-library count of live objects behind DllCanUnloadNow.
//
// A class lists the interfaces it implements and implements their methods:
//
//     class CStreamOnBytes final : public comrt::Object<CStreamOnBytes, IStream> { ... };
//
// QueryInterface answers IUnknown, each listed interface, the interfaces each one names as its
// `Base` (an interface may declare `using Base = IParent;`), IDispatch for the first listed
// interface that derives from it, and ISequentialStream likewise. `comrt::Also<IItf, IVia>`
// answers IItf with the IVia part of the object (for an IID that is not a base in C++, such as
// an event interface served by a dispatch implementation). A class with more to answer (an
// aggregated free-threaded marshaler) defines a public `HRESULT QueryInterfaceMore(REFIID, void**)`.
//
// Objects are made with CreateObject (for class factories and interface out parameters) or
// MakeObject (for a typed holder); both call the class's public `HRESULT FinalConstruct()` if it
// has one (a private one would be silently skipped), with one reference held, so a failing construction is a result
// code and not an exception. A class that may be aggregated says `static constexpr bool kAggregatable = true;`;
// aggregated, its interfaces delegate IUnknown to the outer object and the creator receives the
// inner IUnknown.
//
// Every live object of a library counts in that library's module lock (one counter per shared
// library, as the counter is hidden), so DllCanUnloadNow can say when no code of it is in use.
#pragma once

#include <comrt/unknown.h>

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

struct IDispatch;
struct ISequentialStream;

namespace comrt {

// ---- Module lock ----------------------------------------------------------------------------

namespace detail {
inline __attribute__((visibility("hidden"))) std::atomic<long> g_moduleLocks{0};
}  // namespace detail

inline void ModuleLock() {
    detail::g_moduleLocks.fetch_add(1, std::memory_order_relaxed);
}
inline void ModuleUnlock() {
    detail::g_moduleLocks.fetch_sub(1, std::memory_order_acq_rel);
}
inline long ModuleLockCount() {
    return detail::g_moduleLocks.load(std::memory_order_acquire);
}
// The answer of DllCanUnloadNow for the calling library.
inline HRESULT ModuleCanUnloadNow() {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// ---- Interface list -------------------------------------------------------------------------

template <class Itf, class Via>
struct Also {
    static_assert(std::is_base_of_v<IUnknown, Via>);
};

namespace detail {

template <class E>
struct IsAlso : std::false_type {};
template <class I, class V>
struct IsAlso<Also<I, V>> : std::true_type {};

template <size_t N>
struct Slot {};  // stands in for an Also<> entry in the list of base classes

template <size_t N, class E>
using BaseFor = std::conditional_t<IsAlso<E>::value, Slot<N>, E>;

template <class Seq, class... E>
struct Bases;
template <size_t... N, class... E>
struct Bases<std::index_sequence<N...>, E...> : BaseFor<N, E>... {};

template <class... E>
struct First;
template <class E, class... Rest>
struct First<E, Rest...> {
    using type = E;
};

template <class T>
concept HasBase = requires {
    typename T::Base;
};

// Does the interface T, or one of the bases it names, have the IID riid?
template <class T>
bool Names(REFIID riid) {
    if (riid == uuidof<T>()) return true;
    if constexpr (HasBase<T>) return Names<typename T::Base>(riid);
    return false;
}

template <class O>
struct InnerUnknown final : IUnknown {
    explicit InnerUnknown(O* o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner->InternalAddRef(); }
    ULONG Release() override { return owner->InternalRelease(); }
    O* owner;
};

}  // namespace detail

template <class Derived, class... Entries>
class Object : public detail::Bases<std::index_sequence_for<Entries...>, Entries...> {
    using First = typename detail::First<Entries...>::type;
    static_assert(!detail::IsAlso<First>::value, "the first entry must be an interface the object derives from");

public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return outer_ ? outer_->QueryInterface(riid, ppv) : InternalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return outer_ ? outer_->AddRef() : InternalAddRef(); }
    ULONG Release() override { return outer_ ? outer_->Release() : InternalRelease(); }

    // The object's own reference count and interface lookup, whatever the aggregation.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        IUnknown* found = nullptr;
        if (riid == IID_IUnknown)
            found = outer_ ? static_cast<IUnknown*>(&inner_) : static_cast<IUnknown*>(static_cast<First*>(this));
        if (!found) (void)(... || (found = Match<Entries>(riid)));
        if (!found) (void)(... || (found = MatchDerived<Entries, IDispatch>(riid)));
        if (!found) (void)(... || (found = MatchDerived<Entries, ISequentialStream>(riid)));
        if (found) {
            found->AddRef();
            *ppv = found;
            return S_OK;
        }
        if constexpr (requires(Derived & d) { d.QueryInterfaceMore(riid, ppv); })
            return static_cast<Derived*>(this)->QueryInterfaceMore(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG InternalRelease() {
        const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    // Adds a reference unless the count already reached zero (the object is being destroyed);
    // for holders of a reference that does not keep the object alive.
    bool TryAddRef() {
        ULONG n = refs_.load(std::memory_order_relaxed);
        do {
            if (n == 0) return false;
        } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        return true;
    }

    // The identity of the object: the outer object's IUnknown when aggregated. Not counted.
    IUnknown* ControllingUnknown() { return outer_ ? outer_ : static_cast<IUnknown*>(static_cast<First*>(this)); }
    IUnknown* InnerUnknownPtr() { return &inner_; }
    bool IsAggregated() const { return outer_ != nullptr; }

    // For a holder that keeps an uncounted pointer to this object in *slot, guarded by mutex
    // (the single-instance class factory): the object empties the slot as it is destroyed,
    // before its memory goes, so the holder's TryAddRef never touches freed memory.
    void SetWeakSlot(std::mutex* mutex, void** slot) {
        weakMutex_ = mutex;
        weakSlot_ = slot;
        weakSelf_ = static_cast<Derived*>(this);
    }

protected:
    Object() { ModuleLock(); }
    virtual ~Object() {
        if (weakMutex_) {
            std::lock_guard lock(*weakMutex_);
            if (*weakSlot_ == weakSelf_) *weakSlot_ = nullptr;
        }
        ModuleUnlock();
    }

private:
    template <class T, class... A>
    friend HRESULT CreateObjectImpl(IUnknown*, T**, A&&...);

    template <class E>
    IUnknown* Match(REFIID riid) {
        if constexpr (detail::IsAlso<E>::value) {
            return MatchAlso(riid, static_cast<E*>(nullptr));
        } else {
            return detail::Names<E>(riid) ? static_cast<IUnknown*>(static_cast<E*>(this)) : nullptr;
        }
    }
    template <class I, class V>
    IUnknown* MatchAlso(REFIID riid, Also<I, V>*) {
        return riid == uuidof<I>() ? static_cast<IUnknown*>(static_cast<V*>(static_cast<Derived*>(this))) : nullptr;
    }
    template <class E, class B>
    IUnknown* MatchDerived(REFIID riid) {
        if constexpr (!detail::IsAlso<E>::value && std::is_base_of_v<B, E>) {
            if (riid == uuidof<B>()) return static_cast<IUnknown*>(static_cast<E*>(this));
        }
        return nullptr;
    }

    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;  // the aggregating object; it keeps us alive, we hold no reference
    detail::InnerUnknown<Object> inner_{this};
    std::mutex* weakMutex_ = nullptr;
    void** weakSlot_ = nullptr;
    void* weakSelf_ = nullptr;
};

// ---- Creation -------------------------------------------------------------------------------

template <class T>
concept Aggregatable = requires {
    requires T::kAggregatable;
};

// Constructs T, sets its outer object and runs FinalConstruct with one reference held. On
// success *obj carries that reference.
template <class T, class... A>
HRESULT CreateObjectImpl(IUnknown* outer, T** obj, A&&... args) {
    *obj = nullptr;
    T* p = nullptr;
    try {
        p = new (std::nothrow) T(std::forward<A>(args)...);
    } catch (...) {
        return E_OUTOFMEMORY;  // a constructor that allocates can only fail for want of memory
    }
    if (!p) return E_OUTOFMEMORY;
    p->outer_ = outer;
    p->InternalAddRef();
    HRESULT hr = S_OK;
    if constexpr (requires { p->FinalConstruct(); }) {
        try {
            hr = p->FinalConstruct();
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        p->InternalRelease();
        return hr;
    }
    *obj = p;
    return S_OK;
}

// For class factories and out parameters: a new T queried for riid. With an outer object,
// riid must be IID_IUnknown and T aggregatable; *ppv is then T's inner IUnknown.
template <class T, class... A>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv, A&&... args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) {
        if constexpr (!Aggregatable<T>) return CLASS_E_NOAGGREGATION;
        if (riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    }
    T* p;
    HRESULT hr = CreateObjectImpl(outer, &p, std::forward<A>(args)...);
    if (FAILED(hr)) return hr;
    hr = p->InternalQueryInterface(riid, ppv);
    p->InternalRelease();
    return hr;
}

// A new, not aggregated T in a typed holder: `ComPtr<CThing> t; MakeObject(t, args...)`.
template <class T, class... A>
HRESULT MakeObject(ComPtr<T>& out, A&&... args) {
    out.Reset();
    T* p;
    HRESULT hr = CreateObjectImpl(nullptr, &p, std::forward<A>(args)...);
    if (FAILED(hr)) return hr;
    out.Attach(p);
    return S_OK;
}

}  // namespace comrt
