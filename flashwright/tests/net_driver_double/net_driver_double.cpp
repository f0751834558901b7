// libNetDriverDouble.so: the network driver's two classes as the tests script them (see
// net_driver_double.h).
#include "net_driver_double.h"

#include "main_frame_not_used.h"

#include "SorvaneDriver.h"

#include <comrt/bstr.h>
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch_impl.h>
#include <comrt/server.h>
#include <comrt/storage.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace netdouble {
namespace {

// State keeps only a pointer to this class, so the declaration is enough here. State::Announce
// calls into it and is therefore defined after the full class.
class CMonitor;

// The family's code for a mainframe that cannot be reached.
constexpr HRESULT kCannotBeReached = static_cast<HRESULT>(0x81037004);

// Everything the classes share, made once and never destroyed: reboot threads may still run
// while the process ends.
struct State final : Control {
    // Guards the fields below. It is not recursive, so code that holds it must not call a Control
    // method or anything else that locks it again.
    std::mutex mutex;
    std::vector<Mainframe> mainframes;
    std::map<std::string, std::vector<Load>> pending;  // loaded since the last reboot, by address
    std::vector<ConnectAttempt> attempts;
    std::vector<Load> loads;
    std::vector<std::string> reboots;
    // Counts open connections. Connect raises it and Disconnect lowers it, while Clear leaves it
    // alone because CMainFrame objects may still be connected.
    int connected = 0;
    int mostConnected = 0;
    bool oneConnection = false;
    int meet = 0;     // loads wait for this many to have started
    int started = 0;  // loads started since LoadsMeet
    std::condition_variable loadStarted;
    std::condition_variable connectedChanged;
    CMonitor* monitor = nullptr;  // the live monitor object, not counted
    bool hangsReleased = false;
    int hanging = 0;
    std::condition_variable hangChanged;

    // Waits, under `lock`, while the mainframe is scripted to hang; true when it hung.
    bool HangIfScripted(std::unique_lock<std::mutex>& lock, const std::string& name) {
        // The wait gives up the lock, so the list may change meanwhile and `m` must not be used
        // afterwards. Callers look the mainframe up again when this returns false. An unknown name
        // does not hang.
        Mainframe* m = Find(name);
        if (!m || !m->hangs || hangsReleased) return false;
        ++hanging;
        hangChanged.wait(lock, [&] { return hangsReleased; });
        --hanging;
        return true;
    }

    // Returns the first entry whose address or name matches. The caller must hold the mutex and
    // drop the pointer when it unlocks, because AddMainframe can move the vector's elements.
    Mainframe* Find(std::string_view nameOrAddress) {
        for (Mainframe& m : mainframes)
            if (m.address == nameOrAddress || m.name == nameOrAddress) return &m;
        return nullptr;
    }

    void Clear() override {
        std::lock_guard lock(mutex);
        mainframes.clear();
        pending.clear();
        attempts.clear();
        loads.clear();
        reboots.clear();
        // Connections still open count toward the new peak: with two left open, the peak restarts
        // at 2 and not at 0.
        mostConnected = connected;
        meet = started = 0;
        oneConnection = false;
        // Arms scripted hangs again, since ReleaseHangs leaves the flag set for every later call.
        hangsReleased = false;
    }
    void AddMainframe(Mainframe mainframe) override {
        std::lock_guard lock(mutex);
        mainframes.push_back(std::move(mainframe));
    }
    // `change` runs under the mutex, so it must not call back into Control. An unknown address is
    // ignored without notice.
    void Update(const std::string& address, const std::function<void(Mainframe&)>& change) override {
        std::lock_guard lock(mutex);
        if (Mainframe* m = Find(address)) change(*m);
    }
    // Returns a copy that stays valid after the lock is gone. An unknown address yields a
    // default-constructed Mainframe, not an error.
    Mainframe Get(const std::string& address) override {
        std::lock_guard lock(mutex);
        Mainframe* m = Find(address);
        return m ? *m : Mainframe{};
    }
    void Announce(const std::string& address, const std::string& name) override;
    std::vector<ConnectAttempt> Attempts() override {
        std::lock_guard lock(mutex);
        return attempts;
    }
    std::vector<Load> Loads() override {
        std::lock_guard lock(mutex);
        return loads;
    }
    std::vector<std::string> Reboots() override {
        std::lock_guard lock(mutex);
        return reboots;
    }
    int MostConnectedAtOnce() override {
        std::lock_guard lock(mutex);
        return mostConnected;
    }
    int ConnectedNow() override {
        std::lock_guard lock(mutex);
        return connected;
    }
    void OneConnectionAtATime(bool on) override {
        std::lock_guard lock(mutex);
        oneConnection = on;
    }
    // With a count of 2, the first load waits in LoadModuleImage until a second has started. The
    // count of started loads restarts here, so earlier loads do not satisfy the new meeting. A
    // count of 0 makes no load wait.
    void LoadsMeet(int count) override {
        std::lock_guard lock(mutex);
        meet = count;
        started = 0;
    }
    void ReleaseHangs() override {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that a thread about to wait cannot miss the change. The flag
            // stays set, so mainframes scripted to hang answer normally until Clear.
            hangsReleased = true;
        }
        hangChanged.notify_all();
    }
    int HangingNow() override {
        std::lock_guard lock(mutex);
        return hanging;
    }
};

// The first call creates the state, and the language makes that initialisation thread-safe. The
// pointer is deliberately never deleted.
State& Shared() {
    static State* state = new State;
    return *state;
}

// The mainframe argument: the text up to the first blank or '('.
std::string MainframeName(BSTR text) {
    // "M1 ( M1 )" gives "M1". Text without a blank or '(' is returned whole, and text that starts
    // with one of them gives an empty name.
    const std::string s = comrt::Utf16ToUtf8(comrt::View(text));
    return s.substr(0, s.find_first_of(" ("));
}

// Reports mainframes to its connected sinks. It publishes itself in the shared state so that
// reboot threads and State::Announce can reach it without holding a reference all the time.
class CMonitor final : public comrt::Object<CMonitor, comrt::DispatchImpl<IDrvConfigurationMonitor>,
                                            comrt::ConnectionPointContainerImpl>,
                       public CProxy_IDrvConfigurationMonitorEvents<CMonitor> {
public:
    CMonitor() {
        AddConnectionPoint(DIID__IDrvConfigurationMonitorEvents, comrt::SinkRule::Dispatch);
        // The connection point is added before the object is published, so a thread that gets it
        // from Live can fire at once.
        std::lock_guard lock(Shared().mutex);
        Shared().monitor = this;
    }
    ~CMonitor() override {
        std::lock_guard lock(Shared().mutex);
        // Clears the pointer only if it still names this object, so a monitor created later stays
        // published.
        if (Shared().monitor == this) Shared().monitor = nullptr;
    }

    // The live monitor with a reference, or none.
    static ComPtr<CMonitor> Live() {
        // The destructor needs this same mutex, so the object cannot finish dying while TryAddRef
        // runs. If TryAddRef refuses, the result is empty and callers skip the event.
        std::lock_guard lock(Shared().mutex);
        ComPtr<CMonitor> m;
        if (Shared().monitor && Shared().monitor->TryAddRef()) m.Attach(Shared().monitor);
        return m;
    }

    // Must be called without the shared mutex: a sink may answer the event by calling Connect or
    // RequestMainFrameInfo, which take it.
    void Fire(const std::string& address, const std::string& name) {
        comrt::BStr a = comrt::BStr::FromUtf8(address), n = comrt::BStr::FromUtf8(name);
        (void)Fire_NewMainframe(a.Get(), n.Get());
    }

    HRESULT PollForMainframes() override {
        // The reachable mainframes are copied under the lock and announced after it is released,
        // so sinks can call back into these classes.
        std::vector<std::pair<std::string, std::string>> up;
        {
            std::lock_guard lock(Shared().mutex);
            for (const Mainframe& m : Shared().mainframes)
                if (m.up) up.emplace_back(m.address, m.name);
        }
        for (const auto& [address, name] : up) Fire(address, name);
        return S_OK;
    }
    HRESULT RequestMainFrameInfo(BSTR nameOrAddress, LONG, BSTR* configString) override {
        if (!configString) return E_POINTER;
        *configString = nullptr;
        std::unique_lock lock(Shared().mutex);
        if (Shared().HangIfScripted(lock, MainframeName(nameOrAddress))) return kCannotBeReached;
        const Mainframe* m = Shared().Find(MainframeName(nameOrAddress));
        if (!m || !m->up) return E_FAIL;
        *configString = comrt::AllocBstrUtf8(m->infoXml);
        return S_OK;
    }
    HRESULT Reboot(BSTR nameOrAddress, BSTR) override {
        Mainframe copy;
        {
            std::lock_guard lock(Shared().mutex);
            const std::string name = MainframeName(nameOrAddress);
            // Recorded before the lookup, so a request for an unknown mainframe also shows up in
            // Reboots.
            Shared().reboots.push_back(name);
            Mainframe* m = Shared().Find(name);
            if (!m) return E_FAIL;
            m->up = false;
            // The delay and whether the mainframe comes back are fixed at this moment; a later
            // Update of those settings does not affect this reboot.
            copy = *m;
        }
        // The call returns at once while the thread plays the reboot. The thread uses only its
        // copy and the shared state, never `this`, so the monitor object may go away in the
        // meantime.
        std::thread([copy] {
            std::this_thread::sleep_for(std::chrono::milliseconds(copy.rebootMs));
            {
                std::lock_guard lock(Shared().mutex);
                Mainframe* m = Shared().Find(copy.address);
                // Clear may have removed the mainframe during the delay; then there is nothing to
                // bring back or announce.
                if (!m) return;
                // Loaded versions take effect only here, as the reboot ends. Loads apply in the
                // order they were made, so the last one for an image wins, and indexes outside the
                // mainframe's modules or images are skipped.
                for (const Load& l : Shared().pending[m->address]) {
                    if (l.module < 0 || static_cast<size_t>(l.module) >= m->modules.size()) continue;
                    auto& images = m->modules[static_cast<size_t>(l.module)];
                    if (l.image < 0 || static_cast<size_t>(l.image) >= images.size()) continue;
                    Image& image = images[static_cast<size_t>(l.image)];
                    image.major = l.major;
                    image.minor = l.minor;
                    image.build = l.build;
                }
                // Without this the next reboot would apply the same loads again.
                Shared().pending.erase(m->address);
                m->up = copy.comesBack;
            }
            // Fired after `up` is set and the lock is released, so a sink that connects straight
            // from the event finds the mainframe reachable.
            if (copy.comesBack)
                if (ComPtr<CMonitor> monitor = Live()) monitor->Fire(copy.address, copy.name);
        }).detach();
        return S_OK;
    }
    HRESULT RequestConnectionStatus(BSTR, BSTR*, BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT RequestCurrentVersion(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT RequestFirmwareVersion(BSTR, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT CompatibleVersions(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT RequestMainframeType(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT EnabledOfflineMode() override { return E_FAIL; }
    HRESULT GetCommunicationPort(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT GetCommunicationAddress(BSTR*) override { return E_NOTIMPL; }
};

// The event is fired from a thread other than the caller's, and the join makes sure that firing is
// over on return. The mainframe list is not consulted, so even an unlisted address can be
// announced.
void State::Announce(const std::string& address, const std::string& name) {
    std::thread([address, name] {
        if (ComPtr<CMonitor> monitor = CMonitor::Live()) monitor->Fire(address, name);
    }).join();
}

class CMainFrame final : public comrt::Object<CMainFrame, CMainFrameNotUsed, comrt::DispatchImpl<IImageLoader>>,
                         public comrt::DispatchImpl<IImageLoaderProgress> {
    using Base = comrt::Object<CMainFrame, CMainFrameNotUsed, comrt::DispatchImpl<IImageLoader>>;

public:
    // An object released while connected still gives its connection back, so the shared count
    // stays right. This can take the mainframe's scripted disconnect delay.
    ~CMainFrame() override { Disconnect(); }

    // IImageLoaderProgress is answered only for a mainframe that offers it.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return Base::QueryInterface(riid, ppv); }
    // IImageLoaderProgress brings in a second IUnknown. These overrides send both sides to the one
    // reference count in Base.
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }
    // The answer depends on the mainframe connected now: without a connection the interface is
    // refused, and after a reconnect the answer may differ.
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) {
        if (riid != IID_IImageLoaderProgress) return E_NOINTERFACE;
        std::lock_guard lock(Shared().mutex);
        const Mainframe* m = address_.empty() ? nullptr : Shared().Find(address_);
        if (!m || !m->progress) return E_NOINTERFACE;
        *ppv = static_cast<IImageLoaderProgress*>(this);
        AddRef();
        return S_OK;
    }

    HRESULT Connect(VortaConnectionType type, BSTR parameters, BSTR userName, BSTR workstationName,
                    BSTR password) override {
        // Drops any earlier connection first, so one object never counts twice. It must come
        // before the lock below, because Disconnect takes the same mutex.
        Disconnect();
        ConnectAttempt a;
        a.type = type;
        a.parameters = comrt::Utf16ToUtf8(comrt::View(parameters));
        a.userName = comrt::Utf16ToUtf8(comrt::View(userName));
        a.workstationName = comrt::Utf16ToUtf8(comrt::View(workstationName));
        a.password = comrt::Utf16ToUtf8(comrt::View(password));
        std::unique_lock lock(Shared().mutex);
        if (Mainframe* m = Shared().Find(a.parameters.substr(0, a.parameters.find(' ')));
            m && m->firstConnectWaitsForOther) {
            // Cleared before the wait so that only one Connect is held back. It goes on when any
            // connection is open, or after one minute regardless.
            m->firstConnectWaitsForOther = false;
            Shared().connectedChanged.wait_for(lock, std::chrono::minutes(1), [] { return Shared().connected > 0; });
        }
        // Checked before the mainframe is looked up, so while another connection is open even an
        // unknown name gets this code. The attempt is still recorded.
        if (Shared().oneConnection && Shared().connected > 0) {
            Shared().attempts.push_back(a);
            return static_cast<HRESULT>(0x81063601);
        }
        const std::string name = a.parameters.substr(0, a.parameters.find(' '));
        if (Shared().HangIfScripted(lock, name)) {
            Shared().attempts.push_back(a);
            return kCannotBeReached;
        }
        // Looked up afresh because the waits above may have released the lock.
        const Mainframe* m = Shared().Find(name);
        // The requested type must share a bit with the mainframe's mask: a mask of 3 accepts type
        // 2 but not type 4. The user name only has to be non-empty, while the password must match
        // exactly.
        a.accepted = m && m->up && !a.userName.empty() && (m->connectionTypes & type) != 0 && a.password == m->password;
        Shared().attempts.push_back(a);
        if (!a.accepted) {
            // An unreachable mainframe is reported first, then an unsupported connection type.
            // What remains, a wrong password or an empty user name, is E_ACCESSDENIED.
            if (!m || !m->up) return kCannotBeReached;
            return (m->connectionTypes & type) == 0 ? E_FAIL : E_ACCESSDENIED;
        }
        // The address is kept even if the caller connected by name, because pending loads are
        // filed by address.
        address_ = m->address;
        Shared().mostConnected = std::max(Shared().mostConnected, ++Shared().connected);
        Shared().connectedChanged.notify_all();
        return S_OK;
    }
    HRESULT Disconnect() override {
        int delayMs = 0;
        {
            std::lock_guard lock(Shared().mutex);
            // Makes a repeated call, or one on an object that never connected, harmless to the
            // count.
            if (address_.empty()) return S_OK;
            if (const Mainframe* m = Shared().Find(address_)) delayMs = m->disconnectMs;
        }
        // Sleeps without the lock so that other objects can go on. The connection still counts as
        // open until the delay is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard lock(Shared().mutex);
        address_.clear();
        --Shared().connected;
        Shared().connectedChanged.notify_all();
        return S_OK;
    }
    HRESULT get_ConfigurationString(LONG, BSTR* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = nullptr;
        std::lock_guard lock(Shared().mutex);
        const Mainframe* m = Connected();
        if (!m) return E_FAIL;
        *pVal = comrt::AllocBstrUtf8(m->configurationXml);
        return S_OK;
    }

    HRESULT GetMainframeInfo(BSTR* type, LONG* moduleCount) override {
        if (!type || !moduleCount) return E_POINTER;
        std::lock_guard lock(Shared().mutex);
        const Mainframe* m = Connected();
        if (!m) return E_FAIL;
        *type = comrt::AllocBstrUtf8(m->type);
        *moduleCount = static_cast<LONG>(m->modules.size());
        return S_OK;
    }
    HRESULT GetModuleImageCount(LONG module, LONG* imageCount) override {
        if (!imageCount) return E_POINTER;
        std::lock_guard lock(Shared().mutex);
        const Mainframe* m = Connected();
        if (!m) return E_FAIL;
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one.
        if (module < 0 || static_cast<size_t>(module) >= m->modules.size()) return E_INVALIDARG;
        *imageCount = static_cast<LONG>(m->modules[static_cast<size_t>(module)].size());
        return S_OK;
    }
    HRESULT GetModuleInfo(LONG module, LONG image, BSTR* slotName, BSTR* moduleType, BSTR* imageName, LONG* major,
                          LONG* minor, LONG* build) override {
        if (!slotName || !moduleType || !imageName || !major || !minor || !build) return E_POINTER;
        std::lock_guard lock(Shared().mutex);
        const Mainframe* m = Connected();
        if (!m) return E_FAIL;
        if (module < 0 || static_cast<size_t>(module) >= m->modules.size()) return E_INVALIDARG;
        const auto& images = m->modules[static_cast<size_t>(module)];
        if (image < 0 || static_cast<size_t>(image) >= images.size()) return E_INVALIDARG;
        const Image& i = images[static_cast<size_t>(image)];
        *slotName = comrt::AllocBstrUtf8(i.slot);
        *moduleType = comrt::AllocBstrUtf8(i.moduleType);
        *imageName = comrt::AllocBstrUtf8(i.imageName);
        *major = i.major;
        *minor = i.minor;
        *build = i.build;
        return S_OK;
    }
    HRESULT LoadModuleImage(LONG module, LONG image, LONG major, LONG minor, LONG build, IUnknown* imageStream,
                            IImageLoaderProgress** progress) override {
        // The caller never receives a progress object here; completion is read through the
        // IImageLoaderProgress that QueryInterface hands out.
        if (progress) *progress = nullptr;
        ComPtr<IStream> stream;
        if (!imageStream ||
            FAILED(imageStream->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.GetAddressOf()))))
            return E_FAIL;
        ULARGE_INTEGER end{};
        LARGE_INTEGER zero{};
        // Seeking to the end gives the size. The second seek is needed because Read would
        // otherwise start at the end and return nothing.
        if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end)) || FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
            return E_FAIL;
        Load load;
        load.module = module;
        load.image = image;
        load.major = major;
        load.minor = minor;
        load.build = build;
        load.bytes.resize(end.QuadPart);
        ULONG read = 0;
        // A short read counts as a failure and returns before the load is recorded or counted as
        // started.
        if (FAILED(stream->Read(load.bytes.data(), static_cast<ULONG>(load.bytes.size()), &read)) ||
            read != load.bytes.size())
            return E_FAIL;
        int loadMs;
        {
            std::unique_lock lock(Shared().mutex);
            // Counted before the connection check, so a load that then fails with E_FAIL still
            // helps a meeting to complete. The wait gives up after one minute and the load goes
            // on.
            ++Shared().started;
            Shared().loadStarted.notify_all();
            Shared().loadStarted.wait_for(lock, std::chrono::minutes(1),
                                          [] { return Shared().started >= Shared().meet; });
            const Mainframe* m = Connected();
            if (!m) return E_FAIL;
            load.address = m->address;
            loadMs = m->loadMs;
            load.failed = m->failing.count({module, image}) != 0;
        }
        // Stored directly because Advance refuses to go back, and a second load on the same object
        // must start from 0.
        completion_ = 0;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (elapsed >= loadMs) break;
            // With a load time of 200 ms, 100 ms elapsed gives 100 * 99 / 200 = 49. Even a
            // finished load does not report 100; success shows in the return value.
            Advance(static_cast<LONG>(elapsed * 99 / std::max(loadMs, 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Held only for the check at the end of each pass, so parallel loads and status calls
            // are not blocked during the sleep.
            std::lock_guard lock(Shared().mutex);
            const Mainframe* m = Shared().Find(load.address);
            if (!m || !m->up) load.failed = true;  // the cable was pulled
            // A load scripted to fail stops here after its first pass and does not use up its full
            // load time.
            if (load.failed) break;
        }
        std::lock_guard lock(Shared().mutex);
        // Failed loads are recorded too, but only successful ones become pending and change a
        // version at the next reboot.
        Shared().loads.push_back(load);
        if (load.failed) return E_FAIL;
        Shared().pending[load.address].push_back(load);
        return S_OK;
    }

    HRESULT get_Completion(LONG* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = completion_;
        return S_OK;
    }
    HRESULT put_Completion(LONG value) override {
        // A value that is lower than the current one, or 100 and above, is ignored, yet the call
        // still returns S_OK.
        Advance(value);
        return S_OK;
    }

private:
    // Null when not connected, and also when the mainframe was removed or is down. In those last
    // cases the connection still counts until Disconnect.
    const Mainframe* Connected() {  // under the shared lock
        if (address_.empty()) return nullptr;
        const Mainframe* m = Shared().Find(address_);
        return m && m->up ? m : nullptr;
    }
    // The completion only moves forward, and stays below 100.
    void Advance(LONG value) {
        LONG now = completion_;
        // A failed exchange reloads `now`, and the conditions are tested again. If this thread
        // wants 50 while another has just stored 60, the loop ends and 60 stays.
        while (value < 100 && value > now && !completion_.compare_exchange_weak(now, value)) {
        }
    }

    std::string address_;  // the connected mainframe, guarded by the shared lock
    std::atomic<LONG> completion_{0};
};

// The monitor is a singleton, so clients share the object whose events are fired, while each
// mainframe object carries its own connection and completion.
constexpr comrt::ClassEntry kClasses[] = {
    comrt::SingletonEntry<CMonitor>(CLSID_DrvConfigurationMonitor),
    comrt::FactoryEntry<CMainFrame>(CLSID_DrvCtrlMainFrame),
};

// Registered under the class ids the network driver's clients ask for, so they get these doubles;
// the ProgIDs are the double's own.
constexpr comrt::ClassRegistration kRegistration[] = {
    {CLSID_DrvConfigurationMonitor, "Network driver double: configuration monitor",
     "NetDriverDouble.DrvConfigurationMonitor.1", "NetDriverDouble.DrvConfigurationMonitor", "Free"},
    {CLSID_DrvCtrlMainFrame, "Network driver double: mainframe", "NetDriverDouble.DrvCtrlMainFrame.1",
     "NetDriverDouble.DrvCtrlMainFrame", "Free"},
};

}  // namespace
}  // namespace netdouble

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return comrt::GetClassObject(netdouble::kClasses, rclsid, riid, ppv);
}
COMRT_EXPORT HRESULT DllCanUnloadNow() {
    return S_FALSE;
}  // its state outlives every object
COMRT_EXPORT HRESULT DllRegisterServer() {
    return comrt::RegisterServer(netdouble::kRegistration);
}
COMRT_EXPORT HRESULT DllUnregisterServer() {
    return comrt::UnregisterServer(netdouble::kRegistration);
}
// Gives the tests the same state the COM objects use. The pointer is borrowed and must not be
// deleted.
COMRT_EXPORT netdouble::Control* NetDriverDoubleControl() {
    return &netdouble::Shared();
}
