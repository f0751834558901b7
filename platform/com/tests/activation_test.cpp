// Creation by class id: registration, loading, factories, aggregation, error information and
// events of a server library that the test loads only through the registry.
#include <comrt/activation.h>
#include <comrt/connpoint_impl.h>
#include <comrt/errorinfo.h>
#include <comrt/marshal.h>
#include <comrt/memstream.h>
#include <comrt/message.h>
#include <comrt/server.h>

#include "test_env.h"
#include "test_objects.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <thread>

namespace reg = comrt::registry;
using namespace comrt_test;

namespace {

// Tests use this path both as the registered location and as the key for dlopen. It has to be
// absolute, because LoadLibraryW refuses anything else and one test splits it at its last slash.
const std::string kServer = COMRT_TEST_SERVER;
const std::string kWidgetKey = "CLSID\\" + comrt::GuidToString(CLSID_TestWidget);

// RTLD_NOLOAD yields a handle only when the library is already in the process. That handle still
// counts as a reference, so it is closed at once; otherwise the probe itself would keep the
// library loaded and spoil the unload checks.
bool ServerIsLoaded() {
    void* h = dlopen(kServer.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Serves DllRegisterServer and DllUnregisterServer alike, since both take no arguments and return
// an HRESULT. A library that does not load and a missing export both give E_FAIL. The function
// must run before FreeLibrary, after which its address may no longer be mapped.
HRESULT CallEntryPoint(const std::string& library, const char* name) {
    HMODULE lib = LoadLibraryW(comrt::Utf8ToUtf16(library).c_str());
    if (!lib) return E_FAIL;
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, name));
    const HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(lib);
    return hr;
}

class Activation : public PrivateRegistry {
protected:
    // S_OK, not S_FALSE, is required: an initialisation left over from an earlier test in this
    // process would show up here.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override {
        // The test body's smart pointers are gone by now, so no local object holds the server and
        // it can be unloaded. Tests that start by asserting that the server is not loaded depend
        // on this.
        CoUninitialize();
        CoFreeUnusedLibraries();
    }
    // A failed ASSERT leaves only this helper; the calling test carries on and then fails at its
    // first creation.
    void Register() { ASSERT_EQ(CallEntryPoint(kServer, "DllRegisterServer"), S_OK) << reg::LastErrorText(); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // pointer comes back null, so a caller must check it before use if it is to fail without
    // crashing.
    ComPtr<ITestWidget> Widget() {
        ComPtr<ITestWidget> w;
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf())),
                  S_OK)
            << comrt::LastActivationError();
        return w;
    }
};

TEST_F(Activation, RegisteredClassIsCreatedByClassId) {
    Register();
    ComPtr<ITestWidget> w = Widget();
    ASSERT_TRUE(w);
    LONG sum = 0;
    EXPECT_EQ(w->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
}

TEST_F(Activation, RegistrationWritesTheClassKeysOnceAndUnregistrationRemovesThem) {
    Register();
    char real[PATH_MAX];
    // The registered path is expected with symbolic links resolved, so it is compared with the
    // realpath result and not with kServer, which may run through a link.
    ASSERT_NE(realpath(kServer.c_str(), real), nullptr);
    const std::string clsid = comrt::GuidToString(CLSID_TestWidget);
    EXPECT_EQ(reg::GetValue(kWidgetKey), "TestWidget Class");
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\InprocServer32"), std::string(real)) << "the library's own absolute path";
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\ProgID"), kWidgetProgId);
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\VersionIndependentProgID"), kWidgetViProgId);
    EXPECT_TRUE(reg::KeyExists(kWidgetKey + "\\Programmable"));
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\TypeLib"), comrt::GuidToString(LIBID_Test));
    // The links run both ways: the class names its ProgIDs, and each ProgID names the class.
    // CurVer leads from the version-independent name to the versioned one.
    EXPECT_EQ(reg::GetValue(std::string(kWidgetProgId) + "\\CLSID"), clsid);
    EXPECT_EQ(reg::GetValue(std::string(kWidgetViProgId) + "\\CLSID"), clsid);
    EXPECT_EQ(reg::GetValue(std::string(kWidgetViProgId) + "\\CurVer"), kWidgetProgId);

    // A stale value from an older registration is not kept; a second registration changes
    // nothing.
    ASSERT_EQ(reg::SetValue(kWidgetKey + "\\InprocServer32", "Stale", "x"), S_OK);
    Register();
    // The snapshot is taken after the stale value has been dropped, and the whole file is
    // compared, so reordered or duplicated entries would count as a change too.
    const std::string once = ReadFile(RegistryFile());
    Register();
    EXPECT_EQ(ReadFile(RegistryFile()), once);
    EXPECT_EQ(reg::GetValue(kWidgetKey + "\\InprocServer32", "Stale"), std::nullopt);

    // Another class has since taken the singleton's ProgID: unregistering leaves it alone.
    const std::string other = "{5E1F0100-0000-4000-8000-0000000000AA}";
    // An empty value name addresses the default value of the key, here the class that the ProgID
    // stands for.
    ASSERT_EQ(reg::SetValue(std::string(kSingletonProgId) + "\\CLSID", "", other), S_OK);
    ASSERT_EQ(CallEntryPoint(kServer, "DllUnregisterServer"), S_OK);
    // The singleton's own class key must go even though its ProgID stays, because that ProgID's
    // CLSID value now names another class.
    for (const std::string& key : {kWidgetKey, std::string(kWidgetProgId), std::string(kWidgetViProgId),
                                   "CLSID\\" + comrt::GuidToString(CLSID_TestSingleton)})
        EXPECT_FALSE(reg::KeyExists(key)) << key;
    EXPECT_EQ(reg::GetValue(std::string(kSingletonProgId) + "\\CLSID"), other);

    ComPtr<ITestWidget> w;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
}

// One row of the table below: fault labels a failing case, and why has to occur somewhere in the
// error text, so the rest of the wording may change freely.
struct BadServer {
    const char* fault;
    std::string path;  // what InprocServer32 says
    HRESULT hr;
    const char* why;  // part of LastActivationError
};

TEST_F(Activation, BadRegistrationsAreRefusedWithTheReason) {
    const std::string notALibrary = dir_ / "not-a-library.so";
    WriteFile(notALibrary, "plain text");
    const std::string serverFolder = kServer.substr(0, kServer.rfind('/'));
    const std::string serverName = kServer.substr(kServer.rfind('/') + 1);
    ASSERT_EQ(chdir(serverFolder.c_str()), 0);  // a relative path would find the library here
    // The rows go from early to late failures: three paths refused for their form, then an
    // absolute path with no file, a file that is no library, and last a real library that loads
    // but lacks the export.
    const BadServer cases[] = {
        {"relative path", serverName, REGDB_E_INVALIDVALUE, "not an absolute path"},
        {"dot path", "./" + serverName, REGDB_E_INVALIDVALUE, "not an absolute path"},
        {"empty path", "", REGDB_E_INVALIDVALUE, "not an absolute path"},
        {"missing file", dir_ / "missing.so", CO_E_DLLNOTFOUND, "cannot be found"},
        {"not a library", notALibrary, CO_E_ERRORINDLL, "cannot be loaded"},
        {"no DllGetClassObject", COMRT_LIBRARY, CO_E_ERRORINDLL, "does not export DllGetClassObject"},
    };
    for (const auto& c : cases) {
        // The server's own registration never runs in this test, so this default value is all that
        // the registry says about the class, and each pass overwrites it.
        ASSERT_EQ(reg::SetValue(kWidgetKey + "\\InprocServer32", "", c.path), S_OK);
        ComPtr<ITestWidget> w;
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf())),
                  c.hr)
            << c.fault;
        EXPECT_EQ(w.Get(), nullptr);
        EXPECT_NE(comrt::LastActivationError().find(c.why), std::string::npos)
            << c.fault << ": " << comrt::LastActivationError();
    }
    EXPECT_FALSE(ServerIsLoaded()) << "the relative paths must not have loaded the library";
}

TEST_F(Activation, UnknownClassesAndContexts) {
    Register();
    const CLSID unknown = comrt::ParseGuid("{5E1F0100-0000-4000-8000-0000000000EE}");
    ComPtr<IUnknown> u;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_PPV_ARGS(u.GetAddressOf())), REGDB_E_CLASSNOTREG);
    // The registration holds only an in-process path, so a request limited to a local server finds
    // nothing, although the class itself is registered.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(u.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
    // The id is passed by hand because IID_PPV_ARGS would take it from the pointer's type and ask
    // for IUnknown, which the widget does have.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IStream,
                               reinterpret_cast<void**>(u.GetAddressOf())),
              E_NOINTERFACE);
    // A registered class id that the library does not serve.
    ASSERT_EQ(reg::SetValue("CLSID\\" + comrt::GuidToString(unknown) + "\\InprocServer32", "", kServer), S_OK);
    // The lookup succeeds here and the library loads; the refusal comes from the server's class
    // lookup, hence a different code from the one for an unregistered class.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_PPV_ARGS(u.GetAddressOf())),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(Activation, ALibraryIsLoadedOnceAndUnloadedWhenUnused) {
    Register();
    // Registering has already loaded and freed the server once, so this also checks that
    // CallEntryPoint left no reference behind.
    ASSERT_FALSE(ServerIsLoaded());
    ComPtr<ITestWidget> a = Widget(), b = Widget();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(ServerIsLoaded());
    EXPECT_EQ(a->LiveObjects(), 2) << "both objects live in the same copy of the library";
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerIsLoaded()) << "objects are alive";
    // Both objects have to go before the next call, since a single live one keeps the library in
    // memory.
    a.Reset();
    b.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerIsLoaded()) << "one dlopen, one dlclose";
    // The temporary pointer is released at the end of this statement, so TearDown can unload the
    // library again.
    ASSERT_TRUE(Widget()) << "loaded again on demand";
}

TEST_F(Activation, TheSameFileUnderTwoPathsIsOneLibrary) {
    const std::string link = dir_ / "link-to-server.so";
    std::filesystem::create_symlink(kServer, link);
    Register();
    // Only the singleton is redirected to the link; the widget keeps the resolved path. The two
    // creations below therefore reach one file by two different texts.
    ASSERT_EQ(reg::SetValue("CLSID\\" + comrt::GuidToString(CLSID_TestSingleton) + "\\InprocServer32", "", link), S_OK);
    ComPtr<ITestWidget> w = Widget(), s;
    ASSERT_EQ(CoCreateInstance(CLSID_TestSingleton, nullptr, CLSCTX_ALL, IID_PPV_ARGS(s.GetAddressOf())), S_OK);
    // One widget and one singleton make 2. Two separate copies of the library would each report 1.
    EXPECT_EQ(w->LiveObjects(), 2);
    w.Reset();
    s.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerIsLoaded());
}

// A class registered machine-wide is created for a user who registered nothing; the user's own
// registration of the same class wins over it.
TEST_F(Activation, TheMachineWideLayerServesWhatThePerUserOneLacks) {
    // Points the machine-wide layer at a file in the test's own folder, so the system scope below
    // does not write to the real one.
    ScopedEnv machine("COMRT_SYSTEM_REGISTRY", (dir_ / "machine-registry").c_str());
    reg::SetScope(reg::Scope::kSystem);
    const HRESULT registered = CallEntryPoint(kServer, "DllRegisterServer");
    // The scope goes back before the result is asserted. An ASSERT placed earlier could leave the
    // test with the system scope still set for those that follow.
    reg::SetScope(reg::Scope::kUser);
    ASSERT_EQ(registered, S_OK) << reg::LastErrorText();
    EXPECT_FALSE(std::filesystem::exists(RegistryFile())) << "nothing was registered per user";
    ASSERT_TRUE(Widget());

    // The user's entry names a file that does not exist. Getting its error, and not a widget,
    // shows that a failed load does not fall back to the machine-wide layer.
    ASSERT_EQ(reg::SetValue(kWidgetKey + "\\InprocServer32", "", dir_ / "missing.so"), S_OK);
    ComPtr<ITestWidget> w;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(w.GetAddressOf())),
              CO_E_DLLNOTFOUND)
        << "the per-user registration wins";
    // The scope is per user again, so this removes only the overriding key.
    ASSERT_EQ(reg::DeleteKey(kWidgetKey), S_OK);
    EXPECT_TRUE(Widget()) << "the machine-wide one shows again";
}

TEST_F(Activation, CreationNeedsAnInitialisedProcessButNotThread) {
    Register();
    // Initialisations are counted. This test goes from 1 to 0 here, back to 1, up to 2 with the
    // nested call and down to 1 again, which leaves exactly the one that TearDown undoes.
    CoUninitialize();  // undo the fixture's initialisation: now no thread has initialised
    ComPtr<ITestWidget> w;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(w.GetAddressOf())),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "nested";
    CoUninitialize();
    // A refused change of mode does not count as an initialisation, so no CoUninitialize belongs
    // to it.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // Starts as a failure so that a thread which never stored its result cannot pass the check.
    HRESULT fromOtherThread = E_FAIL;
    std::thread([&] {
        ComPtr<ITestWidget> t;
        fromOtherThread = CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(t.GetAddressOf()));
    }).join();
    EXPECT_EQ(fromOtherThread, S_OK) << "a thread without CoInitializeEx uses the process's apartment";
}

TEST_F(Activation, ProgIdsAndClassIds) {
    Register();
    CLSID c{};
    EXPECT_EQ(CLSIDFromProgID(u"ComrtTest.Widget", &c), S_OK);
    EXPECT_EQ(c, CLSID_TestWidget);
    EXPECT_EQ(CLSIDFromProgID(u"comrttest.widget.1", &c), S_OK) << "ProgIDs ignore case";
    EXPECT_EQ(c, CLSID_TestWidget);
    EXPECT_EQ(CLSIDFromProgID(u"ComrtTest.Nothing", &c), CO_E_CLASSSTRING);
    // The variable still held the widget's id from the lookup before, so this proves that a failed
    // lookup clears its output.
    EXPECT_EQ(c, GUID_NULL);
    EXPECT_EQ(CLSIDFromProgID(u"CLSID\\{5E1F0100-0000-4000-8000-000000000001}", &c), CO_E_CLASSSTRING)
        << "a ProgID cannot reach into other keys";
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"ComrtTest.Widget.1");
    // The string belongs to the caller and comes from the task allocator, so it must be freed with
    // CoTaskMemFree and not with delete or free.
    CoTaskMemFree(progId);
    EXPECT_EQ(ProgIDFromCLSID(comrt::ParseGuid("{5E1F0100-0000-4000-8000-0000000000EE}"), &progId),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromString(u"{5E1F0100-0000-4000-8000-000000000002}", &c), S_OK);
    EXPECT_EQ(c, CLSID_TestSingleton);
    // Text without braces is taken as a ProgID, so this function accepts both forms.
    EXPECT_EQ(CLSIDFromString(u"ComrtTest.Singleton.1", &c), S_OK);
    EXPECT_EQ(c, CLSID_TestSingleton);
    // The last group has 11 digits where 12 are needed.
    EXPECT_EQ(CLSIDFromString(u"{5E1F0100-0000-4000-8000-00000000000}", &c), CO_E_CLASSSTRING);
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_TestWidget, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{5E1F0100-0000-4000-8000-000000000001}");
    CoTaskMemFree(text);
    // The text takes 32 digits, 4 hyphens and 2 braces, 38 characters, and the terminator makes
    // 39. One element too few gives 0, not a cut-off string; success returns the count with the
    // terminator.
    OLECHAR small[38], enough[39];
    EXPECT_EQ(StringFromGUID2(CLSID_TestWidget, small, 38), 0);
    EXPECT_EQ(StringFromGUID2(CLSID_TestWidget, enough, 39), 39);
    ComPtr<ITestWidget> w = Widget();
    EXPECT_EQ(OleRun(w.Get()), S_OK);
}

TEST_F(Activation, SingleInstanceClassGivesTheSameObjectWhileItLives) {
    Register();
    auto create = [] {
        ComPtr<ITestWidget> s;
        EXPECT_EQ(CoCreateInstance(CLSID_TestSingleton, nullptr, CLSCTX_ALL, IID_PPV_ARGS(s.GetAddressOf())), S_OK);
        return s;
    };
    ComPtr<ITestWidget> first = create();
    // Sized before the threads start, so the slots never move. Each thread writes only its own
    // slot and all are joined before the reads, so no lock is needed.
    std::vector<ComPtr<ITestWidget>> fromThreads(8);
    std::vector<std::thread> threads;
    // The reference captured here is bound to the vector element, not to the loop variable, so it
    // stays valid after the iteration ends.
    for (auto& slot : fromThreads) threads.emplace_back([&slot, &create] { slot = create(); });
    for (auto& t : threads) t.join();
    for (auto& s : fromThreads) EXPECT_EQ(s.Get(), first.Get());
    // Nine pointers are held at this point, yet there is one object.
    EXPECT_EQ(first->LiveObjects(), 1);
    // These eight references must go now, or resetting first further down would not be the last
    // release.
    fromThreads.clear();

    ComPtr<IUnknown> aggregated;
    ComPtr<comrt_test::CThing> outer;
    ASSERT_EQ(comrt::MakeObject(outer), S_OK);
    // IUnknown is requested, as aggregation demands, so the refusal is due to the class being a
    // single instance and not to a wrong interface id.
    EXPECT_EQ(CoCreateInstance(CLSID_TestSingleton, outer.Get(), CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(aggregated.GetAddressOf())),
              CLASS_E_NOAGGREGATION);

    // When the last client lets go, the object goes; the next creation makes a new one.
    first.Reset();
    ComPtr<ITestWidget> again = create();
    // The count tells that the old object is gone. Comparing addresses would prove nothing, since
    // a new object may be placed where the old one was.
    EXPECT_EQ(again->LiveObjects(), 1);
}

// An outer object that aggregates the widget and hands out its interfaces as its own.
class COuter final : public comrt::Object<COuter, comrt_test::ITestThing> {
public:
    LONG Value() override { return 7; }
    HRESULT FinalConstruct() {
        // An aggregated object is created with the outer's controlling unknown and may be asked
        // only for IUnknown. What comes back is the inner's own IUnknown, the one that does not
        // delegate to the outer.
        return CoCreateInstance(CLSID_TestWidget, ControllingUnknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(inner_.GetAddressOf()));
    }
    // Has to go to the inner's non-delegating IUnknown: any other interface of the inner would
    // send the query back to the outer, and an unknown id would go round without end.
    HRESULT QueryInterfaceMore(REFIID riid, void** ppv) { return inner_->QueryInterface(riid, ppv); }
    // Owns the inner object. Its references are counted on the inner itself, so holding it does
    // not keep the outer alive in a cycle.
    ComPtr<IUnknown> inner_;
};

TEST_F(Activation, AggregatedWidgetSharesItsOutersIdentityAndCount) {
    Register();
    ComPtr<COuter> outer;
    ASSERT_EQ(comrt::MakeObject(outer), S_OK);
    ComPtr<ITestWidget> widget;
    // COuter does not implement ITestWidget, so this query is answered by the inner object through
    // QueryInterfaceMore.
    ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(widget.GetAddressOf())), S_OK);
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(widget->QueryInterface(IID_PPV_ARGS(a.GetAddressOf())), S_OK);
    ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(b.GetAddressOf())), S_OK);
    EXPECT_EQ(a.Get(), b.Get()) << "one identity: the outer object's";
    ComPtr<comrt_test::ITestThing> thing;
    ASSERT_EQ(widget->QueryInterface(IID_PPV_ARGS(thing.GetAddressOf())), S_OK) << "the inner asks the outer";
    EXPECT_EQ(thing->Value(), 7);
    // Several pointers already hold the outer here, so only the difference from this baseline
    // means anything.
    const ULONG before = RefCount(outer->ControllingUnknown());
    widget->AddRef();
    EXPECT_EQ(RefCount(outer->ControllingUnknown()), before + 1) << "the inner's AddRef counts on the outer";
    widget->Release();

    // Aggregation hands out only the inner IUnknown.
    ComPtr<ITestWidget> direct;
    // Differs from the creation in COuter::FinalConstruct only in asking for ITestWidget and not
    // IUnknown, which is enough for the refusal.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, outer->ControllingUnknown(), CLSCTX_ALL,
                               IID_PPV_ARGS(direct.GetAddressOf())),
              CLASS_E_NOAGGREGATION);
}

TEST_F(Activation, ServerErrorInformationCarriesItsTexts) {
    Register();
    ComPtr<ITestWidget> w = Widget();
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(w.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ITestWidget), S_OK);
    // S_FALSE is a success code, so SUCCEEDED would not tell this answer from a yes; the exact
    // value matters.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IStream), S_FALSE);

    struct {
        HRESULT hr;
        std::u16string description;
    } cases[] = {
        {E_WIDGET_BROKEN, kWidgetBrokenText},  // the server's own message table
        {E_INVALIDARG, u"The parameter is incorrect."},
        {static_cast<HRESULT>(0x82000002u), u""},  // a code nobody has a text for
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w->Fail(c.hr), c.hr);
        ComPtr<IErrorInfo> info;
        // Taking the error object also clears it from the thread, so every pass sees the one set
        // by its own call. The code without a text must still yield an object, only with an empty
        // description.
        ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
        comrt::BStr source, description;
        GUID iid{};
        info->GetSource(source.GetAddressOf());
        info->GetDescription(description.GetAddressOf());
        info->GetGUID(&iid);
        EXPECT_EQ(source.View(), u"ComrtTest.Widget.1");
        EXPECT_EQ(description.View(), c.description);
        EXPECT_EQ(iid, IID_ITestWidget);
    }
}

TEST_F(Activation, ExportedMessageTableIsFoundThroughTheModule) {
    HMODULE lib = LoadLibraryW(comrt::Utf8ToUtf16(kServer).c_str());
    ASSERT_NE(lib, nullptr) << comrt::LastModuleError();
    char16_t buf[256];
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, lib, static_cast<DWORD>(E_WIDGET_BROKEN), 0, buf, 256, nullptr);
    // The length n leaves out the terminator. The message ends in a line break here, while the
    // error description in the test above carries the same text without one.
    EXPECT_EQ(std::u16string(buf, n), std::u16string(kWidgetBrokenText) + u"\r\n");
    // The runtime itself exports no table: a module without one gives nothing, not a dependency's.
    HMODULE runtime = LoadLibraryW(comrt::Utf8ToUtf16(COMRT_LIBRARY).c_str());
    EXPECT_EQ(
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, runtime, static_cast<DWORD>(E_WIDGET_BROKEN), 0, buf, 256, nullptr),
        0u);
    FreeLibrary(runtime);
    FreeLibrary(lib);
    // A bare file name is refused for its form, even though this test has just loaded the runtime
    // by its full path.
    EXPECT_EQ(LoadLibraryW(u"libcomrt.so"), nullptr);
    EXPECT_NE(comrt::LastModuleError().find("not an absolute path"), std::string::npos);
}

class CEventSink final : public comrt::Object<CEventSink, ITestEvents> {
public:
    HRESULT OnValue(LONG value) override {
        last = value;
        ++calls;
        // The call is counted before the sink disconnects, so the event being handled is still
        // recorded.
        if (unadviseFrom) unadviseFrom->Unadvise(cookie);  // from inside the handler
        return S_OK;
    }
    LONG last = 0;
    int calls = 0;
    // Not owned: the connection point holds the sink, and a reference back would form a cycle. The
    // test's own pointer keeps the point alive while events are fired.
    IConnectionPoint* unadviseFrom = nullptr;
    DWORD cookie = 0;
};

TEST_F(Activation, EventsReachAdvisedSinksOfAServerObject) {
    Register();
    ComPtr<ITestWidget> w = Widget();
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(w.As(cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_ITestEvents, cp.GetAddressOf()), S_OK);
    ComPtr<CEventSink> sink;
    ASSERT_EQ(comrt::MakeObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->ControllingUnknown(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(w->Fire(42), S_OK);
    EXPECT_EQ(sink->last, 42);

    // A sink that unadvises while its event runs: no deadlock, and it is gone afterwards.
    sink->unadviseFrom = cp.Get();
    // The cookie has to be in place before the next event, because the handler passes it to
    // Unadvise.
    sink->cookie = cookie;
    EXPECT_EQ(w->Fire(43), S_OK);
    EXPECT_EQ(w->Fire(44), S_OK);
    // Only 42 and 43 arrived. Firing 44 still succeeds, since having no sinks is not an error.
    EXPECT_EQ(sink->calls, 2);
    EXPECT_EQ(sink->last, 43);

    ComPtr<CValueObject> dispatchOnly;
    ASSERT_EQ(comrt::MakeObject(dispatchOnly, 1), S_OK);
    EXPECT_EQ(cp->Advise(dispatchOnly->ControllingUnknown(), &cookie), CONNECT_E_CANNOTCONNECT)
        << "this point takes only sinks of its event interface";
}

TEST_F(Activation, InterfacesHandedToAnotherThreadAreTheSameObject) {
    Register();
    ComPtr<ITestWidget> w = Widget();
    ComPtr<IUnknown> marshaler;
    ASSERT_EQ(w->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(marshaler.GetAddressOf())), S_OK)
        << "the widget aggregates the free-threaded marshaler";
    ComPtr<IUnknown> viaMarshaler, direct;
    marshaler->QueryInterface(IID_PPV_ARGS(viaMarshaler.GetAddressOf()));
    w->QueryInterface(IID_PPV_ARGS(direct.GetAddressOf()));
    EXPECT_EQ(viaMarshaler.Get(), direct.Get()) << "the marshaler answers with the widget's identity";
    // These are released before the baseline count is taken, so that the comparison after the
    // thread concerns the stream's reference alone.
    marshaler.Reset();
    viaMarshaler.Reset();
    direct.Reset();

    const ULONG before = RefCount(w.Get());
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestWidget, w.Get(), &stream), S_OK);
    ITestWidget* received = nullptr;
    LONG sum = 0;
    // The receiving call releases the stream whether or not it succeeds, so nothing here does. The
    // join makes it valid to read received and sum afterwards.
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&received)))) {
            received->Add(20, 22, &sum);
            received->Release();
        }
        CoUninitialize();
    }).join();
    // The thread has already released this reference. The pointer is only compared, not used, and
    // w keeps the object alive.
    EXPECT_EQ(received, w.Get());
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(RefCount(w.Get()), before) << "the stream's reference went with the interface";

    // A marshalled reference is taken once; a stream that never carried one carries nothing.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestWidget, w.Get(), &stream), S_OK);
    // Each receiving call gives up one stream reference, so the second call needs one of its own:
    // the count goes from 2 to 1 to 0.
    stream->AddRef();
    ComPtr<ITestWidget> once, twice;
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(once.GetAddressOf())), S_OK);
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(twice.GetAddressOf())), E_UNEXPECTED);
    IStream* plain = nullptr;
    ASSERT_EQ(comrt::CreateMemoryStream({}, &plain), S_OK);
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(plain, IID_PPV_ARGS(twice.GetAddressOf())), E_INVALIDARG);
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IStorage, w.Get(), &stream), E_NOINTERFACE);
    // The variable still held the address of the stream used up above, so this shows that a failed
    // call sets its output to null.
    EXPECT_EQ(stream, nullptr);
}

}  // namespace
