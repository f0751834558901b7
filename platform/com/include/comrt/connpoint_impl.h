// The reusable connection point and container: what an event source derives from and holds.
//
//     class CDrvRecorder final
//         : public comrt::Object<CDrvRecorder, DispatchImpl<IDrvCtrlRecorder>, comrt::SupportErrorInfoImpl<..>,
//                                comrt::ConnectionPointContainerImpl> {
//         CDrvRecorder() { events_ = &AddConnectionPoint(DIID__IDrvCtrlRecorderEvents, comrt::SinkRule::Dispatch); }
//         comrt::ConnectionPoint* events_;
//     };
//
// The points live inside the object: their AddRef and Release are the object's, so a client
// holding a point keeps the object alive. Each point keeps its sinks under its own lock;
// Advise queries the sink before it takes the lock, and nothing in this file calls a sink while
// holding it. Events are fired from a snapshot (Sinks(), or EnumConnections as FireEvent of
// comrt/event_proxy.h does), each sink with a reference, so a sink may Unadvise or release the
// source from inside its handler.
#pragma once

#include <comrt/connpoint.h>

#include <memory>
#include <mutex>
#include <vector>

namespace comrt {

// What Advise asks of a sink.
enum class SinkRule {
    EventInterfaceOrDispatch,  // the event interface, else IDispatch
    EventInterface,            // the event interface only
    Dispatch,                  // IDispatch only
};

class ConnectionPoint final : public IConnectionPoint {
public:
    // container owns the point and is its controlling object; maxSinks 0 means no limit.
    ConnectionPoint(IConnectionPointContainer* container, REFIID eventIid, SinkRule rule, size_t maxSinks);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;  // IUnknown, IConnectionPoint
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // E_POINTER for a null sink or cookie; CONNECT_E_CANNOTCONNECT when the sink does not
    // answer what the rule asks; CONNECT_E_ADVISELIMIT when maxSinks are connected. Cookies
    // are nonzero and unique among the point's connections.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;  // CONNECT_E_NOCONNECTION for an unknown cookie
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    const IID& EventIid() const { return iid_; }
    // The connected sinks now (the interface each answered for the rule), each with a reference;
    // empty when there is no memory for the list.
    std::vector<ComPtr<IUnknown>> Sinks() const;
    size_t Count() const;

private:
    struct Connection {
        DWORD cookie;
        ComPtr<IUnknown> sink;
    };
    IConnectionPointContainer* container_;  // not counted: it owns this point
    const IID iid_;
    const SinkRule rule_;
    const size_t maxSinks_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    DWORD lastCookie_ = 0;
};

// IConnectionPointContainer over the points the object adds in its constructor.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    // CONNECT_E_NOCONNECTION when the object has no point for riid.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

protected:
    ConnectionPointContainerImpl();
    ~ConnectionPointContainerImpl();
    ConnectionPoint& AddConnectionPoint(REFIID eventIid, SinkRule rule = SinkRule::EventInterfaceOrDispatch,
                                        size_t maxSinks = 0);
    ConnectionPoint* Point(REFIID eventIid) const;  // null when there is none

private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;  // fixed once the constructor is done
};

}  // namespace comrt
