// Connection points, their container and the two enumerators; see comrt/connpoint_impl.h.
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch.h>
#include <comrt/object.h>

#include <algorithm>

namespace comrt {

namespace {

// An enumerator over a snapshot of references.
template <class Itf, class Element>
class CEnum final : public Object<CEnum<Itf, Element>, Itf> {
public:
    // One shape serves both enumerators. The reference in unk keeps a sink alive for the snapshot
    // even after Unadvise has dropped it; cookie matters only for connections and is 0 for
    // connection points.
    struct Item {
        ComPtr<IUnknown> unk;
        DWORD cookie;
    };
    // Clones share the same constant vector and differ only in pos_, so the mutex has just the
    // position to guard.
    CEnum(std::shared_ptr<const std::vector<Item>> items, size_t position) : items_(std::move(items)), pos_(position) {}

    // A caller may leave fetched null only when asking for exactly one element. Running short is
    // not an error: with 3 items and pos_ at 2, Next(2) hands out one element, sets fetched to 1
    // and returns S_FALSE.
    HRESULT Next(ULONG count, Element* out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!out || (!fetched && count != 1)) return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG n = 0;
        while (n < count && pos_ < items_->size()) Put(out[n++], (*items_)[pos_++]);
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(mutex_);
        // pos_ never passes the end, so this subtraction cannot wrap. With 5 items and pos_ at 3,
        // Skip(4) finds 2 left, moves to 5 and returns S_FALSE.
        const size_t left = items_->size() - pos_;
        pos_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(Itf** out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        // The clone starts at the current position, not at the beginning; the lock keeps a
        // concurrent Next from moving pos_ while it is read.
        return CreateObject<CEnum>(nullptr, uuidof<Itf>(), reinterpret_cast<void**>(out), items_, pos_);
    }

private:
    static void Put(CONNECTDATA& out, const Item& item) {
        // The receiver owns one reference per element and must release it, independently of the
        // one the snapshot keeps.
        out.pUnk = item.unk.Get();
        out.pUnk->AddRef();
        out.dwCookie = item.cookie;
    }
    static void Put(IConnectionPoint*& out, const Item& item) {
        // The downcast holds because EnumConnectionPoints fills its items from ConnectionPoint
        // objects only. Putting another kind of IUnknown into such a snapshot would break it.
        out = static_cast<IConnectionPoint*>(item.unk.Get());
        out->AddRef();
    }

    std::mutex mutex_;
    std::shared_ptr<const std::vector<Item>> items_;
    size_t pos_;
};

using CEnumConnections = CEnum<IEnumConnections, CONNECTDATA>;
using CEnumConnectionPoints = CEnum<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID eventIid, SinkRule rule, size_t maxSinks)
    : container_(container), iid_(eventIid), rule_(rule), maxSinks_(maxSinks) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The container's interfaces are not answered here although the reference count is shared: a
    // point has its own identity, and GetConnectionPointContainer is the way back.
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

// A point has no count of its own. Its container owns it through a unique_ptr, so a reference to
// the point has to keep the whole container alive, and Release here may drop the container's last
// reference.
ULONG ConnectionPoint::AddRef() {
    return container_->AddRef();
}
ULONG ConnectionPoint::Release() {
    return container_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie) *pdwCookie = 0;
    if (!pUnkSink || !pdwCookie) return E_POINTER;
    // The sink is asked before the lock is taken: its QueryInterface may call back into us.
    ComPtr<IUnknown> sink;
    HRESULT hr = E_NOINTERFACE;
    // SinkRule::Dispatch skips the event interface, SinkRule::EventInterface allows nothing else,
    // and any other rule tries the event interface first and falls back to IDispatch. hr starts as
    // a failure so that the second query also runs when the first is skipped.
    if (rule_ != SinkRule::Dispatch)
        hr = pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()));
    if (FAILED(hr) && rule_ != SinkRule::EventInterface)
        hr = pUnkSink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()));
    // The sink's own error code is not passed on, and a sink that reports success but returns null
    // is refused too.
    if (FAILED(hr) || !sink) return CONNECT_E_CANNOTCONNECT;
    try {
        std::lock_guard lock(mutex_);
        // A maxSinks_ of 0 means no limit. On this return the lock is released before sink, which
        // is declared outside the block, so the sink's Release does not run under the lock.
        if (maxSinks_ && connections_.size() >= maxSinks_) return CONNECT_E_ADVISELIMIT;
        // The search starts after the last cookie given out, so a cookie just freed is not reused
        // at once. After 0xFFFFFFFF the counter wraps to 0, which is skipped because 0 stands for
        // no connection, and goes on with 1, or with 2 if 1 is still in use.
        DWORD cookie = lastCookie_;
        auto inUse = [this](DWORD c) {
            return std::any_of(connections_.begin(), connections_.end(),
                               [c](const Connection& x) { return x.cookie == c; });
        };
        do {
            ++cookie;
        } while (cookie == 0 || inUse(cookie));
        connections_.push_back({cookie, std::move(sink)});
        // Stored only once push_back has succeeded: if it throws, the counter is unchanged and the
        // caller's cookie is still 0.
        lastCookie_ = cookie;
        *pdwCookie = cookie;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return CONNECT_E_ADVISELIMIT;
    }
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
    ComPtr<IUnknown> gone;  // released after the lock: its Release may call back into us
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [dwCookie](const Connection& c) { return c.cookie == dwCookie; });
        if (dwCookie == 0 || it == connections_.end()) return CONNECT_E_NOCONNECTION;
        // Moved out before the erase, so that erasing the entry does not drop the sink's reference
        // under the lock.
        gone = std::move(it->sink);
        connections_.erase(it);
    }
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    try {
        // The enumerator gets its own copy with its own references, so later Advise and Unadvise
        // calls neither change nor invalidate a running enumeration.
        auto items = std::make_shared<std::vector<CEnumConnections::Item>>();
        {
            std::lock_guard lock(mutex_);
            items->reserve(connections_.size());
            for (const Connection& c : connections_) items->push_back({c.sink, c.cookie});
        }
        return CreateObject<CEnumConnections>(nullptr, IID_IEnumConnections, reinterpret_cast<void**>(ppEnum),
                                              std::move(items), size_t{0});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns referenced copies so that events can be fired without the lock, and a sink may call
// Advise or Unadvise from its handler. A sink removed after the copy was made stays alive and can
// still receive that event.
std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
    std::vector<ComPtr<IUnknown>> out;
    try {
        std::lock_guard lock(mutex_);
        out.reserve(connections_.size());
        for (const Connection& c : connections_) out.push_back(c.sink);
    } catch (const std::bad_alloc&) {
        out.clear();  // firing code runs in interface methods: no exception may reach them
    }
    return out;
}

size_t ConnectionPoint::Count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

ConnectionPointContainerImpl::ConnectionPointContainerImpl() = default;
ConnectionPointContainerImpl::~ConnectionPointContainerImpl() = default;

ConnectionPoint& ConnectionPointContainerImpl::AddConnectionPoint(REFIID eventIid, SinkRule rule, size_t maxSinks) {
    // points_ is used without a lock throughout, so points must be added before other threads can
    // reach the container. The returned reference survives later additions, because growing the
    // vector moves the unique_ptrs and not the points.
    points_.push_back(std::make_unique<ConnectionPoint>(this, eventIid, rule, maxSinks));
    return *points_.back();
}

ConnectionPoint* ConnectionPointContainerImpl::Point(REFIID eventIid) const {
    for (const auto& p : points_) {
        // If two points were added for the same interface, the first one wins.
        if (p->EventIid() == eventIid) return p.get();
    }
    return nullptr;
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    ConnectionPoint* p = Point(riid);
    // Here the code means that no point exists for this interface, not that a cookie is unknown.
    if (!p) return CONNECT_E_NOCONNECTION;
    *ppCP = p;
    p->AddRef();
    return S_OK;
}

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    try {
        auto items = std::make_shared<std::vector<CEnumConnectionPoints::Item>>();
        // Each reference goes through the point's AddRef to the container, so an enumerator keeps
        // the container, and with it all the points, alive.
        for (const auto& p : points_) items->push_back({ComPtr<IUnknown>(p.get()), 0});
        return CreateObject<CEnumConnectionPoints>(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum),
                                                   std::move(items), size_t{0});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace comrt
