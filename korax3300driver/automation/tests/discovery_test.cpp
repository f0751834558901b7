// The configuration monitor as clients see it: discovery events in attach order and on detach,
// PollForMainframes, the Address forms of both connection protocols, the anonymous questions
// about one mainframe, the fixed answers, one monitor per process (refused in a second
// process), and calls through IDispatch.
#include "driver_client.h"

#include <comrt/dispatch.h>

#include <gtest/gtest.h>

#include <comrt/typeinfo.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// The environment is copied from here when a test starts a child process, so the child inherits
// the variables that DriverEnvironment::SetUp has set.
extern char** environ;

namespace korax3300_test {
namespace {

// Dispatch ids of the monitor events. Id 3 is not used by these tests.
constexpr DISPID kNewMainframe = 1, kMainframeDisconnected = 2, kMainframeFree = 4;
constexpr HRESULT kUsbConnection = HRESULT(0x81037004);

// Compares only the first two arguments. Event::Text yields "?" for a missing or non-string
// argument, so an event with fewer arguments does not match instead of reading past the end. The
// first argument is the address for an arrival, but the bare serial number for the two departure
// events.
bool Names(const Event& e, DISPID id, const std::string& address, const std::string& name) {
    return e.id == id && e.Text(0) == address && e.Text(1) == name;
}

// The second mainframe starts detached, so the test decides when it arrives. Each wait starts at
// an index taken before the action it checks, so an earlier event cannot satisfy it.
TEST(Discovery, ArrivalsInAttachOrderAndADepartureForTheOneDetached) {
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    // The subscription exists before the simulator starts, so the first arrival cannot slip past
    // the sink.
    Subscription events(monitor.Get(), DIID__IDrvConfigurationMonitorEvents);
    Mainframes mf({Mainframe(), Mainframe([](auto& c) { c.attached = false; })});
    std::string a = mf.DisplayName(0), b = mf.DisplayName(1);
    // A display name such as KORAX3300_IES1000001 splits at the first underscore, which leaves
    // IES1000001.
    std::string serialA = a.substr(a.find('_') + 1);

    auto first = events.Sink().WaitFor([&](const Event& e) { return Names(e, kNewMainframe, a, a); });
    ASSERT_TRUE(first) << "the first mainframe is announced";
    // Taken once the first arrival is in the list and before Attach, so the second mainframe's
    // event has to sit at this index or later.
    size_t afterFirst = events.Sink().Count();
    ASSERT_EQ(mf.Sim().Attach(1), "");
    ASSERT_TRUE(events.Sink().WaitFor([&](const Event& e) { return Names(e, kNewMainframe, b, b); }, afterFirst))
        << "the second one after it";

    size_t beforeDetach = events.Sink().Count();
    ASSERT_EQ(mf.Sim().Detach(0), "");
    // Free is the later of the two departure events. Once it is recorded, the snapshot below can
    // be checked for a Disconnected in front of it.
    ASSERT_TRUE(events.Sink().WaitFor([&](const Event& e) { return Names(e, kMainframeFree, serialA, a); },
                                      beforeDetach));
    std::vector<Event> departures;
    std::vector<Event> seen = events.Sink().Events();
    // Keeps only events naming one of this test's two mainframes, so other events on the shared
    // bus do not disturb the positions checked below.
    for (size_t i = beforeDetach; i < seen.size(); ++i)
        if (seen[i].Text(1) == a || seen[i].Text(1) == b) departures.push_back(seen[i]);
    // Must stay a fatal check, because the next lines index elements 0 and 1.
    ASSERT_GE(departures.size(), 2u);
    EXPECT_TRUE(Names(departures[0], kMainframeDisconnected, serialA, a)) << "Disconnected, then Free";
    EXPECT_TRUE(Names(departures[1], kMainframeFree, serialA, a));
    for (const Event& e : departures) EXPECT_NE(e.Text(1), b) << "nothing about the mainframe still attached";
}

// Polls once before the mainframe exists and then once for each protocol, and compares the address
// form in the announcements.
TEST(Discovery, PollReportsWhatIsAttachedWithTheAddressOfTheProtocol) {
    auto monitor = Create<IDrvConfigurationMonitorEx>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Subscription events(monitor.Get(), DIID__IDrvConfigurationMonitorEvents);
    // Reserved before any simulator runs, so the first poll can be checked for a serial number
    // that is not on the bus yet.
    std::string serial = NextSerial();
    ASSERT_EQ(monitor->PollForMainframes(), S_OK);
    for (const Event& e : events.Sink().Events()) EXPECT_EQ(e.Text(1).find(serial), std::string::npos);

    // Replaces the serial number that Mainframe() has just filled in with the reserved one.
    Mainframes mf({Mainframe([&](auto& c) { c.serial = serial; })});
    std::string name = mf.DisplayName(0);
    // WaitAttached polls through a subscription of its own, but this test's sink hears those
    // announcements too. The loop below therefore takes a new start index for each case.
    ASSERT_TRUE(WaitAttached(monitor.Get(), serial));
    // With a single argument the address is the display name itself. With XML the Serial element
    // also carries the display name, not the bare serial number, and the second event argument
    // stays the display name in both cases.
    struct Case {
        ConnectionProtocolType protocol;
        std::string address;
    } cases[] = {
        {ConnectionProtocolType_SingleArgument, name},
        {ConnectionProtocolType_XML, "<ConnectArguments><DriverID>{8098371E-98AD-0501-BEF3-21B9A51D6B3E}</DriverID>"
                                     "<KORAX3300><Serial>" + name + "</Serial></KORAX3300></ConnectArguments>"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(monitor->put_ConnectionProtocol(c.protocol), S_OK);
        ConnectionProtocolType now{};
        ASSERT_EQ(monitor->get_ConnectionProtocol(&now), S_OK);
        EXPECT_EQ(now, c.protocol);
        // Taken after the protocol is switched and before the poll, so that only announcements
        // made from here on count.
        size_t from = events.Sink().Count();
        ASSERT_EQ(monitor->PollForMainframes(), S_OK);
        EXPECT_TRUE(events.Sink().WaitFor([&](const Event& e) { return Names(e, kNewMainframe, c.address, name); }, from))
            << c.address;
    }
    // The process shares one monitor object, so a protocol left at XML could reach later tests
    // that expect the plain display name as the address.
    monitor->put_ConnectionProtocol(ConnectionProtocolType_SingleArgument);
}

// Two mainframes with different type and firmware go through the same questions, none of which
// needs a connection first. The end of the test asks about a serial number that is not attached.
TEST(Discovery, AnonymousQuestionsAboutOneMainframe) {
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Mainframes mf({Mainframe(), Mainframe([](auto& c) {
                       c.type = "KORAX3300m Memory";
                       c.version = {1, 5, 42};
                   })});
    // The version text pads minor to two digits and build to five: {1, 5, 42} reads 1.05.00042,
    // while RequestFirmwareVersion returns the plain numbers 1, 5 and 42.
    struct Case {
        size_t index;
        std::string type, version, connection;
        LONG major, minor, build;
        VARIANT_BOOL compatible;
    } cases[] = {
        {0, "KORAX3300", "2.10.00100", "0", 2, 10, 100, VARIANT_TRUE},
        {1, "KORAX3300m Memory", "1.05.00042", "1", 1, 5, 42, VARIANT_FALSE},
    };
    for (const Case& c : cases) {
        std::string display = mf.DisplayName(c.index), serial = display.substr(display.find('_') + 1);
        // The questions are answered only for a mainframe the monitor can find, so the test waits
        // until a poll announces it.
        ASSERT_TRUE(WaitAttached(monitor.Get(), serial));
        // By serial number, by display name, and by "serial (anything)".
        for (std::string name : {serial, display, serial + " (" + display + ")"}) {
            comrt::BStr xml;
            ASSERT_EQ(monitor->RequestMainFrameInfo(Text(name).Get(), 1, xml.GetAddressOf()), S_OK) << name;
            std::string text = xml.Utf8();
            // The physical name is cut from the type, whereas DisplayName cuts the model.
            // "KORAX3300m Memory" gives KORAX3300m, its first ten characters, and the nine
            // characters of "KORAX3300" stay whole.
            std::string physical = c.type.substr(0, 10) + "_" + serial;
            // Several fragments end in a bare "<", which pins the end of the value without
            // spelling out the closing tag. The explicit std::string on the last one gives all the
            // elements one type, which the braced list needs.
            for (std::string part : {"<PhysicalName>" + physical + "</PhysicalName>", "<SerialNumber>" + serial + "<",
                                     "<Type>" + c.type + "</Type>", "<FirmwareVersion>" + c.version + "<",
                                     "<Connection>" + c.connection + "</Connection>",
                                     std::string("<CommunicationProtocolVersion>4.05<")})
                EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        }
        LONG major = 0, minor = 0, build = 0;
        EXPECT_EQ(monitor->RequestFirmwareVersion(Text(serial).Get(), &major, &minor, &build), S_OK);
        EXPECT_EQ(std::vector<LONG>({major, minor, build}), std::vector<LONG>({c.major, c.minor, c.build}));
        comrt::BStr type;
        EXPECT_EQ(monitor->RequestMainframeType(Text(display).Get(), type.GetAddressOf()), S_OK);
        EXPECT_EQ(type.Utf8(), c.type);
        VARIANT_BOOL compatible = 0;
        EXPECT_EQ(monitor->CompatibleVersions(Text(serial).Get(), &compatible), S_OK);
        EXPECT_EQ(compatible, c.compatible);
        comrt::BStr user, workstation;
        // Starts as true, so the false expected below has to be written by the call.
        VARIANT_BOOL connected = VARIANT_TRUE;
        EXPECT_EQ(monitor->RequestConnectionStatus(Text(serial).Get(), user.GetAddressOf(), workstation.GetAddressOf(),
                                                   &connected),
                  S_OK);
        EXPECT_EQ(connected, VARIANT_FALSE) << "nobody holds it";
        EXPECT_TRUE(workstation.Empty());
    }

    // A name no attached mainframe has.
    comrt::BStr xml, type;
    EXPECT_EQ(monitor->RequestMainFrameInfo(Text("IES9999999").Get(), 1, xml.GetAddressOf()), E_FAIL);
    EXPECT_EQ(monitor->RequestMainframeType(Text("IES9999999").Get(), type.GetAddressOf()), E_FAIL);
    // Reboot answers with the USB connection error for an unknown name, where the two information
    // requests above give E_FAIL.
    EXPECT_EQ(monitor->Reboot(Text("IES9999999").Get(), Text("x").Get()), kUsbConnection);
    // Starts as false, so the true expected below has to come from the monitor.
    VARIANT_BOOL compatible = VARIANT_FALSE;
    EXPECT_EQ(monitor->CompatibleVersions(Text("IES9999999").Get(), &compatible), S_OK);
    EXPECT_EQ(compatible, VARIANT_TRUE) << "a mainframe that cannot be asked counts as compatible";
    // This text begins an XML element that is never closed. It is rejected as a bad argument,
    // unlike a well-formed name that no mainframe has, which gives E_FAIL.
    EXPECT_EQ(monitor->RequestMainFrameInfo(Text("<ConnectArguments>").Get(), 1, xml.GetAddressOf()), E_INVALIDARG)
        << "XML that cannot be read";
}

// No simulator is started here: these answers do not depend on an attached mainframe, and the
// names passed in are made up.
TEST(Discovery, FixedAnswersOfTheMonitor) {
    auto monitor = Create<IDrvConfigurationMonitorEx>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    // The port starts at 7 because GetCommunicationPort must set it to 0 even though it fails.
    LONG major = 0, minor = 0, build = 0, port = 7;
    EXPECT_EQ(monitor->RequestCurrentVersion(&major, &minor, &build), S_OK);
    EXPECT_EQ(std::vector<LONG>({major, minor, build}), std::vector<LONG>({6, 30, -1}));
    EXPECT_EQ(monitor->EnabledOfflineMode(), E_FAIL);
    EXPECT_EQ(monitor->GetCommunicationPort(Text("x").Get(), &port), E_FAIL);
    EXPECT_EQ(port, 0);
    comrt::BStr address, id, info, replaced;
    EXPECT_EQ(monitor->GetCommunicationAddress(address.GetAddressOf()), S_OK);
    EXPECT_EQ(address.Utf8(), "USB");
    EXPECT_EQ(monitor->get_DriverID(id.GetAddressOf()), S_OK);
    EXPECT_EQ(id.Utf8(), "{8098371E-98AD-0501-BEF3-21B9A51D6B3E}");
    // Both start as true, so each false expected below has to be written by its call.
    VARIANT_BOOL supported = VARIANT_TRUE, cancelled = VARIANT_TRUE;
    EXPECT_EQ(monitor->get_ConnectionInfoSupported(&supported), S_OK);
    EXPECT_EQ(supported, VARIANT_FALSE);
    EXPECT_EQ(monitor->GetConnectionInfo(nullptr, nullptr, &cancelled), S_OK);
    EXPECT_EQ(cancelled, VARIANT_FALSE);
    EXPECT_EQ(monitor->GetMainframeInformation(Text("<x/>").Get(), info.GetAddressOf()), S_OK);
    EXPECT_EQ(info.Utf8(), "USB");
    EXPECT_EQ(monitor->ReplaceMainframe(Text("IES1").Get(), Text("IES2").Get(), replaced.GetAddressOf()), S_OK);
    EXPECT_EQ(replaced.Utf8(), "IES2");

    // Text from the opening parenthesis on is ignored, with or without a space before it, and XML
    // is reduced to its Serial element. The comparison is case sensitive. Unreadable XML fails and
    // still reports the two as different.
    struct Same {
        const char* a;
        const char* b;
        VARIANT_BOOL same;
        HRESULT result;
    } same[] = {
        {"IES1234567 (X)", "IES1234567", VARIANT_TRUE, S_OK},
        {"<ConnectArguments><KORAX3300><Serial>IES1234567</Serial></KORAX3300></ConnectArguments>", "IES1234567(",
         VARIANT_TRUE, S_OK},
        {"IES1234567", "ies1234567", VARIANT_FALSE, S_OK},
        {"<broken", "IES1234567", VARIANT_FALSE, E_INVALIDARG},
    };
    for (const Same& s : same) {
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the comparison also proves that
        // the call wrote a result, including in the failing case.
        VARIANT_BOOL result = 7;
        EXPECT_EQ(monitor->IsSameMainframe(Text(s.a).Get(), Text(s.b).Get(), &result), s.result) << s.a;
        EXPECT_EQ(result, s.same) << s.a << " / " << s.b;
    }

    // The firmware helper is a second interface of the monitor object, reached by QueryInterface.
    auto helper = As<IDrvFirmwareHelper>(monitor);
    ASSERT_TRUE(helper);
    comrt::BStr file;
    LONG b = 3;
    EXPECT_EQ(helper->GetCurrentFirmwareFile(Text("IES1").Get(), file.GetAddressOf()), S_OK);
    EXPECT_TRUE(file.Empty());
    // ReleaseAndGetAddressOf frees what the previous call left in the string before it is filled
    // again.
    EXPECT_EQ(helper->GetLatestFirmwareFile(Text("IES1").Get(), 1, 2, &b, file.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(file.Empty());

    ComPtr<IDrvCtrlMainFrame> fresh;
    // Making a mainframe object succeeds even for XML that names no mainframe. The first question
    // to it is what fails.
    ASSERT_EQ(monitor->GetMainframe(Text("<x/>").Get(), fresh.GetAddressOf()), S_OK);
    ASSERT_TRUE(fresh);
    LONG count = 0;
    EXPECT_EQ(fresh->get_NumRecorders(&count), E_FAIL) << "a new mainframe object before Connect";
}

TEST(Discovery, OneMonitorPerProcessAndNoneInASecondProcess) {
    // Both references are held at the same time. COM identity is defined by the IUnknown pointer,
    // so equal pointers mean one object.
    auto first = Create<IUnknown>(CLSID_DrvConfiguration);
    auto second = Create<IUnknown>(CLSID_DrvConfiguration);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get()) << "the same object";

    // This process holds the machine-wide mutex; another process loading the driver does not.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ChildProcess.MonitorIsRefused";
    // Gives the child this process's root folder. DriverEnvironment::SetUp then uses that folder
    // instead of making its own, and MonitorIsRefused runs instead of skipping itself.
    std::string child = std::string(kChildVariable) + "=" + DriverEnvironment::Root();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(child);
    // The pointers refer into the strings of env, self and filter, so they are taken only after
    // the last push_back, which could move the strings, and those must outlive the spawn. Both
    // arrays have to end with a null pointer.
    std::vector<char*> envp, argv = {self.data(), filter.data(), nullptr};
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    // The child runs this same test program. The filter has to match the name of the child's test
    // exactly, because by default gtest also exits with 0 when no test matches.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    // Blocks until the child ends, while first still keeps this process's monitor alive.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed";
}

// In a normal run the variable is unset and the test skips itself. The result is S_OK beforehand,
// so E_FAIL has to come from the creation call.
TEST(ChildProcess, MonitorIsRefused) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "run by Discovery.OneMonitorPerProcessAndNoneInASecondProcess";
    HRESULT hr = S_OK;
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration, &hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(monitor);
    HRESULT mainframe = S_OK;
    EXPECT_TRUE(Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame, &mainframe)) << "mainframe objects are made anyway";
}

TEST(Discovery, DispatchCallsGoThroughTheRegisteredLibrary) {
    auto monitor = Create<IDispatch>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    // Looks up one name. The cast is needed because GetIDsOfNames takes non-const strings, and d
    // holds DISPID_UNKNOWN in case the lookup leaves it untouched.
    auto id = [&](const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID d = DISPID_UNKNOWN;
        EXPECT_EQ(monitor->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &d), S_OK);
        return d;
    };
    EXPECT_EQ(id(u"RequestCurrentVersion"), 4);
    EXPECT_EQ(id(u"DriverID"), 12);

    // IDispatch takes arguments last to first. args[0] therefore points at values[2], the build
    // number, and args[2] at values[0], the major number, so the array reads 6, 30, -1 in
    // declaration order.
    LONG values[3] = {};
    VARIANTARG args[3];
    for (int i = 0; i < 3; ++i) {
        VariantInit(&args[i]);
        args[i].vt = VT_BYREF | VT_I4;
        args[i].plVal = &values[2 - i];  // reverse order
    }
    DISPPARAMS params{args, nullptr, 3, 0};
    ASSERT_EQ(monitor->Invoke(4, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(std::vector<LONG>(values, values + 3), std::vector<LONG>({6, 30, -1}));

    // A failure comes back with its description.
    comrt::Variant name = comrt::Variant::Utf8("IES9999999"), type;
    VARIANTARG typeArg;
    VariantInit(&typeArg);
    BSTR out = nullptr;
    typeArg.vt = VT_BYREF | VT_BSTR;
    typeArg.pbstrVal = &out;
    // Reversed again: the output string comes first and the name second. These are plain
    // structures without destructors, so name stays the owner of its string and nothing in the
    // array may be cleared.
    VARIANTARG two[2] = {typeArg, name};
    DISPPARAMS p2{two, nullptr, 2, 0};
    // Zeroed so that the string fields are null if the call leaves them unset. SysFreeString
    // accepts null, so the clean-up below needs no checks.
    EXCEPINFO info{};
    HRESULT hr = monitor->Invoke(id(u"RequestMainframeType"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p2,
                                 nullptr, &info, nullptr);
    // Invoke returns the method's own error code here, not DISP_E_EXCEPTION.
    EXPECT_EQ(hr, E_FAIL);
    SysFreeString(out);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
}

}  // namespace
}  // namespace korax3300_test

namespace korax3300_test {
namespace {

// Calls the driver's own registration functions against a separate registry file, looks the
// entries up through the runtime, and then checks that unregistering removes them.
TEST(Registration, ProgIdsAndTheDriversTypeLibraryComeAndGo) {
    // In a registry of its own, so that the other tests keep theirs.
    std::string saved = std::getenv("COMRT_REGISTRY");
    std::string own = DriverEnvironment::Root() + "/registration-registry";
    setenv("COMRT_REGISTRY", own.c_str(), 1);
    // RTLD_NOLOAD returns a handle only if the library is already in the process, which
    // DriverEnvironment has seen to. It still adds a reference, which the dlclose at the end gives
    // back.
    void* lib = dlopen(KORAX3300_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
    // Registering over an existing registration must succeed as well.
    for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(reg(), S_OK);
    struct Case {
        const char16_t* progId;
        CLSID clsid;
    } cases[] = {{u"Korax3300Driver.DrvConfiguration.1", CLSID_DrvConfiguration},
                 {u"Korax3300Driver.DrvConfiguration", CLSID_DrvConfiguration},
                 {u"Korax3300Driver.DrvMainFrame.1", CLSID_DrvMainFrame},
                 {u"Korax3300Driver.DrvMainFrame", CLSID_DrvMainFrame}};
    // Both the versioned and the version-independent ProgID have to lead to the same class.
    for (const Case& c : cases) {
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(c.progId, &found), S_OK);
        EXPECT_EQ(found, c.clsid);
    }
    ComPtr<ITypeLib> typeLib;
    ASSERT_EQ(LoadRegTypeLib(LIBID_Korax3300DriverLib, 1, 0, 0, typeLib.GetAddressOf()), S_OK);
    std::vector<std::string> names;
    for (UINT i = 0; i < typeLib->GetTypeInfoCount(); ++i) {
        comrt::BStr name;
        typeLib->GetDocumentation(INT(i), name.GetAddressOf(), nullptr, nullptr, nullptr);
        names.push_back(name.Utf8());
    }
    // Comparing whole lists fixes the number of types and their order as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"DrvConfiguration", "DrvMainFrame"}));
    comrt::BStr libName;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    typeLib->GetDocumentation(-1, libName.GetAddressOf(), nullptr, nullptr, nullptr);
    EXPECT_EQ(libName.Utf8(), "Korax3300DriverLib");

    ASSERT_EQ(unreg(), S_OK);
    CLSID gone{};
    EXPECT_EQ(CLSIDFromProgID(u"Korax3300Driver.DrvMainFrame.1", &gone), CO_E_CLASSSTRING);
    ComPtr<ITypeLib> none;
    EXPECT_NE(LoadRegTypeLib(LIBID_Korax3300DriverLib, 1, 0, 0, none.GetAddressOf()), S_OK);
    dlclose(lib);
    // Later tests in this process create their objects through the shared registry, so the
    // variable has to point there again.
    setenv("COMRT_REGISTRY", saved.c_str(), 1);
}

}  // namespace
}  // namespace korax3300_test
