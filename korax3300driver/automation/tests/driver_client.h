// What the driver's tests share: they are clients that link only the component runtime (and the
// generated interface headers), create the driver's classes by class id from a private registry,
// and talk to simulated mainframes on a private simbus folder.
//
// The process environment (DriverEnvironment) is made once, before the driver is loaded: a
// private folder with the bus, the lock folder of the machine-wide mutex, the registry and the
// diagnostics log; both servers registered there. Each test starts its own simulator with
// mainframes of its own serial numbers (NextSerial), so that tests in one process never see
// each other's mainframes.
#pragma once

#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <korax3300sim/simulator.h>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/connpoint.h>
#include <comrt/object.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korax3300_test {

using namespace std::chrono_literals;

// Set in the environment of a child process that a test starts: it keeps the parent's folders.
inline constexpr const char* kChildVariable = "KORAX3300_DRIVER_TEST_CHILD";

class DriverEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static const std::string& Root();
    static std::string Bus();
};

// A serial number no other test of this process uses.
std::string NextSerial();

// One event as a sink received it: its dispatch id and its arguments in declaration order.
struct Event {
    DISPID id;
    std::vector<comrt::Variant> args;
    std::string Text(size_t i) const;
    LONG Long(size_t i) const;
    double Double(size_t i) const;
    // The elements of an array argument.
    std::vector<double> Numbers(size_t i) const;
};

// A sink for any event interface: records every Invoke.
class EventSink final : public comrt::Object<EventSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::vector<Event> Events();
    // The first event after `from` (an index into Events) that matches, waiting up to `limit`.
    std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match, size_t from = 0,
                                 std::chrono::milliseconds limit = 30s);
    std::optional<Event> WaitFor(DISPID id, size_t from = 0, std::chrono::milliseconds limit = 30s) {
        return WaitFor([id](const Event& e) { return e.id == id; }, from, limit);
    }
    size_t Count();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// An advised sink, unadvised when it goes.
class Subscription {
public:
    Subscription(IUnknown* source, REFIID events);
    ~Subscription();
    EventSink& Sink() { return *sink_.Get(); }

private:
    ComPtr<IConnectionPoint> point_;
    ComPtr<EventSink> sink_;
    DWORD cookie_ = 0;
};

// The simulated mainframes of one test, in-process on the shared bus.
class Mainframes {
public:
    explicit Mainframes(std::vector<korax3300sim::MainframeConfig> configs);
    ~Mainframes();
    korax3300sim::Simulator& Sim() { return *sim_; }
    korax3300sim::MainframeStatus Status(size_t index);
    // The display name the driver gives mainframe `index` (model + "_" + serial).
    std::string DisplayName(size_t index);

private:
    std::unique_ptr<korax3300sim::Simulator> sim_;
    std::vector<korax3300sim::MainframeConfig> configs_;
};

// A mainframe configuration with a fresh serial number.
korax3300sim::MainframeConfig Mainframe(std::function<void(korax3300sim::MainframeConfig&)> change = {});

template <class T>
ComPtr<T> Create(REFCLSID clsid, HRESULT* result = nullptr) {
    ComPtr<T> object;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::kIID,
                                  reinterpret_cast<void**>(object.GetAddressOf()));
    if (result) *result = hr;
    return object;
}

template <class T, class U>
ComPtr<T> As(const ComPtr<U>& from) {
    ComPtr<T> to;
    if (from) from->QueryInterface(T::kIID, reinterpret_cast<void**>(to.GetAddressOf()));
    return to;
}

inline comrt::BStr Text(std::string_view s) { return comrt::BStr::FromUtf8(s); }

// Waits until cond holds, polling, up to `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s);

// Until the monitor has seen the mainframe, which the driver's device list reports as attached.
bool WaitAttached(IDrvConfigurationMonitor* monitor, const std::string& serial);

// The error information a failing call left, or "" when there is none.
std::string ErrorDescription();

}  // namespace korax3300_test
