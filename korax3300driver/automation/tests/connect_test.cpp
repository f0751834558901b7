// Connecting through DrvMainFrame: every outcome of the local log-on rule and of the mainframe's
// own log-on, the holder as the monitor reports it with its events, one automation connection
// per process, failed connects that leave nothing behind, XML parameters, a fresh object that
// refuses everything but Connect, and the texts of the error information.
#include "driver_client.h"

#include <comrt/registry.h>

#include <gtest/gtest.h>

namespace korax3300_test {
namespace {

// Event numbers of the monitor. The occupied event carries the display name as argument 0, the
// user as 2 and the workstation as 3; the free event has the display name as argument 0.
constexpr DISPID kMainframeOccupied = 3, kMainframeFree = 4;
constexpr HRESULT kAlreadyConnected = HRESULT(0x81063601), kLogOnRefused = HRESULT(0x81063602),
                  kFirmwareVersion = HRESULT(0x81037007), kUsbConnection = HRESULT(0x81037004),
                  kMainframeRefused = HRESULT(0x81004003);

// Mind the order: this helper takes the password before the workstation, so that the workstation
// can be left at its default, while the interface wants the workstation first. The parameters are
// a display name or an XML document.
HRESULT Connect(IDrvCtrlMainFrame* mf, const std::string& parameters, const std::string& user = "",
                const std::string& password = "", const std::string& workstation = "Bench") {
    return mf->Connect(VortaConnectionType_USB, Text(parameters).Get(), Text(user).Get(), Text(workstation).Get(),
                       Text(password).Get());
}

TEST(Connect, EveryOutcomeOfTheLogOnRule) {
    // One monitor serves all cases. It is a separate object from the one that connects, so it
    // shows the holder as another client would see it.
    auto monitor = Create<IDrvConfigurationMonitor>(CLSID_DrvConfiguration);
    ASSERT_TRUE(monitor);
    Subscription monitorEvents(monitor.Get(), DIID__IDrvConfigurationMonitorEvents);
    using Config = korax3300sim::MainframeConfig;
    // A case is a change to the simulated mainframe, the log-on data and the result of Connect. An
    // empty function stands for a plain mainframe.
    struct Case {
        const char* what;
        std::function<void(Config&)> mainframe;
        std::string user, password;
        HRESULT result;
    } cases[] = {
        {"anonymous", {}, "", "", S_OK},
        {"the upgrader with its password", {}, "Upgrader", "quilt7182", S_OK},
        {"the upgrader with another password", {}, "Upgrader", "BrindleyZ", kLogOnRefused},
        {"a named user on a plain mainframe", {}, "alice", "secret", kLogOnRefused},
        {"a named user on a memory mainframe", [](Config& c) { c.type = "KORAX3300m Memory"; }, "alice", "secret",
         S_OK},
        {"a memory mainframe with firmware 0",
         [](Config& c) {
             // Same type and user as in the accepted row above, so the version alone causes the
             // refusal. A major of 0 is refused here and a negative one in the next row.
             c.type = "KORAX3300m Memory";
             c.version = {0, 10, 100};
         },
         "alice", "secret", kFirmwareVersion},
        {"a memory mainframe with a negative major",
         [](Config& c) {
             c.type = "KORAX3300m Memory";
             c.version = {-1, 0, 0};
         },
         "alice", "secret", kFirmwareVersion},
        {"a user the mainframe refuses", [](Config& c) { c.refusedUsers = {"Upgrader"}; }, "Upgrader", "quilt7182",
         kMainframeRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mainframes mf({Mainframe(c.mainframe)});
        // The monitor is asked by serial, Connect by display name. The serial is what follows the
        // first underscore; without one, npos + 1 wraps to 0 and the whole name is used.
        std::string display = mf.DisplayName(0), serial = display.substr(display.find('_') + 1);
        // Other tests repeat Connect until it succeeds. Here a refusal can be the expected result,
        // so the device has to be in place before the single attempt.
        ASSERT_TRUE(WaitAttached(monitor.Get(), serial));
        auto mainframe = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
        ASSERT_TRUE(mainframe);
        // Marks the position before connecting: an event that arrives before the wait begins is
        // still found, and events of earlier cases are not taken for this one.
        size_t from = monitorEvents.Sink().Count();
        EXPECT_EQ(Connect(mainframe.Get(), display, c.user, c.password), c.result);
        comrt::BStr user, workstation;
        VARIANT_BOOL connected = VARIANT_FALSE;
        ASSERT_EQ(monitor->RequestConnectionStatus(Text(serial).Get(), user.GetAddressOf(),
                                                   workstation.GetAddressOf(), &connected),
                  S_OK);
        if (c.result == S_OK) {
            EXPECT_EQ(connected, VARIANT_TRUE);
            EXPECT_EQ(user.Utf8(), c.user);
            EXPECT_EQ(workstation.Utf8(), "Bench");
            EXPECT_TRUE(monitorEvents.Sink().WaitFor(
                [&](const Event& e) {
                    return e.id == kMainframeOccupied && e.Text(0) == display && e.Text(2) == c.user &&
                           e.Text(3) == "Bench";
                },
                from));
            EXPECT_TRUE(mf.Status(0).loggedOn);
            // A new mark, set before Disconnect for the same reason.
            from = monitorEvents.Sink().Count();
            EXPECT_EQ(mainframe->Disconnect(), S_OK);
            EXPECT_TRUE(monitorEvents.Sink().WaitFor(
                [&](const Event& e) { return e.id == kMainframeFree && e.Text(0) == display; }, from));
        } else {
            EXPECT_EQ(connected, VARIANT_FALSE) << "a refused user holds nothing";
        }
        // Polled, because the device may notice the end of a connection a little later. Either
        // sign will do, the host gone or the log-on ended. This holds for refused cases as well as
        // for those disconnected above.
        EXPECT_TRUE(Eventually([&] { return !mf.Status(0).hostConnected || !mf.Status(0).loggedOn; }))
            << "nothing stays logged on";
    }
}

TEST(Connect, OneAutomationConnectionPerProcess) {
    // Two devices, so that the refusal for the second one cannot come from its being occupied: the
    // limit belongs to the process.
    Mainframes mf({Mainframe(), Mainframe()});
    auto a = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame), b = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Eventually([&] { return Connect(a.Get(), mf.DisplayName(0)) == S_OK; }));
    EXPECT_EQ(Connect(b.Get(), mf.DisplayName(1)), kAlreadyConnected) << "even for another mainframe";
    EXPECT_EQ(Connect(b.Get(), mf.DisplayName(0)), kAlreadyConnected) << "or the same one";
    // Succeeds although b never got a connection, because it has at least tried Connect. An object
    // on which Connect was never called answers E_FAIL.
    EXPECT_EQ(b->Disconnect(), S_OK);
    LONG recorders = 0;
    EXPECT_EQ(a->get_NumRecorders(&recorders), S_OK) << "the other object's Disconnect leaves this one alone";
    VARIANT_BOOL active = VARIANT_FALSE;
    EXPECT_EQ(a->IsCommunicationActive(&active), S_OK) << "still connected";
    EXPECT_EQ(a->Disconnect(), S_OK);
    // A single attempt: the process's one connection must be free as soon as a's Disconnect has
    // returned.
    EXPECT_EQ(Connect(b.Get(), mf.DisplayName(1)), S_OK) << "free again";

    // An object let go without Disconnect gives its connection back.
    b.Reset();
    EXPECT_EQ(Connect(a.Get(), mf.DisplayName(0)), S_OK);
    a->Disconnect();
}

TEST(Connect, AFailedConnectLeavesNothingAndTheNextOneTriesAgain) {
    // The mainframe exists and has a display name but is not attached, so Connect has nothing to
    // reach.
    Mainframes mf({Mainframe([](auto& c) { c.attached = false; })});
    auto mainframe = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(mainframe);
    EXPECT_EQ(Connect(mainframe.Get(), mf.DisplayName(0)), kUsbConnection);
    EXPECT_NE(ErrorDescription().find("cannot be reached"), std::string::npos) << ErrorDescription();
    VARIANT_BOOL active = VARIANT_TRUE;
    // After a failed Connect the object answers with the link's own error code, not with the
    // E_FAIL that a fresh object gives for its calls.
    EXPECT_EQ(mainframe->IsCommunicationActive(&active), kUsbConnection) << "no link";
    ASSERT_EQ(mf.Sim().Attach(0), "");
    // The same object connects once the device is there. The attempt is repeated because the
    // device may take a moment to be found.
    EXPECT_TRUE(Eventually([&] { return Connect(mainframe.Get(), mf.DisplayName(0)) == S_OK; }));
    EXPECT_EQ(mainframe->Disconnect(), S_OK);
}

TEST(Connect, ParametersMayBeAConnectArgumentsDocument) {
    Mainframes mf({Mainframe()});
    std::string display = mf.DisplayName(0);
    auto mainframe = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(mainframe);
    // The Serial element holds the full display name, the same text that is otherwise passed
    // directly.
    std::string xml = "<ConnectArguments><DriverID>{8098371E-98AD-0501-BEF3-21B9A51D6B3E}</DriverID><KORAX3300><Serial>" +
                      display + "</Serial></KORAX3300></ConnectArguments>";
    ASSERT_TRUE(Eventually([&] { return Connect(mainframe.Get(), xml) == S_OK; }));
    comrt::BStr name;
    LONG conflict = 0;
    // Results the caller does not want may be null. The returned name is the display name from the
    // document, which shows that its Serial element chose the mainframe.
    ASSERT_EQ(mainframe->GetInfoSettings(15, name.GetAddressOf(), &conflict, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
              S_OK);
    EXPECT_EQ(name.Utf8(), display);
    EXPECT_EQ(mainframe->Disconnect(), S_OK);
}

// Needs no simulated mainframe, since nothing here gets as far as a device. The image loader
// interfaces belong to the same object and refuse in the same way.
TEST(Connect, AFreshObjectRefusesEverythingButConnect) {
    auto mainframe = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(mainframe);
    auto loader = As<IImageLoader>(mainframe);
    auto progress = As<IImageLoaderProgress>(mainframe);
    ASSERT_TRUE(loader && progress);
    LONG n = 0;
    VortaDriverDebugMask mask{};
    comrt::BStr text;
    VARIANT_BOOL flag = 0;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    } cases[] = {
        {"NumRecorders", [&] { return mainframe->get_NumRecorders(&n); }},
        {"Disconnect", [&] { return mainframe->Disconnect(); }},
        {"DebugMask", [&] { return mainframe->get_DebugMask(&mask); }},
        {"ConfigurationString", [&] { return mainframe->get_ConfigurationString(1, text.ReleaseAndGetAddressOf()); }},
        {"SimultaneousPrepare", [&] { return mainframe->SimultaneousPrepare(); }},
        {"OfflineSupported", [&] { return mainframe->OfflineSupported(&flag); }},
        {"GetMainframeInfo", [&] { return loader->GetMainframeInfo(text.ReleaseAndGetAddressOf(), &n); }},
        {"Completion", [&] { return progress->get_Completion(&n); }},
    };
    // The error information must be set as well as the code; for E_FAIL it has the general text.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), E_FAIL) << c.what;
        EXPECT_EQ(ErrorDescription(), "Unspecified error") << c.what;
    }
}

TEST(Connect, FixedAnswersOfAConnectedMainframe) {
    Mainframes mf({Mainframe()});
    auto mainframe = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(mainframe);
    ASSERT_TRUE(Eventually([&] { return Connect(mainframe.Get(), mf.DisplayName(0)) == S_OK; }));
    comrt::BStr text;
    // The results start with values other than the expected ones, so that the checks after the
    // loop prove they were written.
    LONG n = 5;
    VARIANT_BOOL flag = VARIANT_TRUE;
    ComPtr<IDrvCtrlRecorder> recorder;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
    } cases[] = {
        {"NumRecorders", [&] { return mainframe->get_NumRecorders(&n); }, S_OK},
        {"Recorder 2", [&] { return mainframe->get_Recorder(2, recorder.ReleaseAndGetAddressOf()); }, E_INVALIDARG},
        {"SimultaneousExecute", [&] { return mainframe->SimultaneousExecute(); }, S_OK},
        {"SynchClocks", [&] { return mainframe->SynchClocks(); }, E_FAIL},
        {"SetCurrentRecording", [&] { return mainframe->SetCurrentRecording(Text("r").Get()); }, E_FAIL},
        {"CopyLocalFile", [&] { return mainframe->CopyLocalFile(Text("r").Get(), 1, VortaDiskLocation_Local1, nullptr); },
         E_NOTIMPL},
        {"CreateRecording without a recording", [&] { return mainframe->CreateRecording(nullptr, VARIANT_FALSE); },
         E_FAIL},
        {"OfflineSupported", [&] { return mainframe->OfflineSupported(&flag); }, S_OK},
        {"CommunicationPort", [&] { return mainframe->get_CommunicationPort(&n); }, S_OK},
        {"GetCommunicationAddress", [&] { return mainframe->GetCommunicationAddress(text.ReleaseAndGetAddressOf()); },
         S_OK},
    };
    // The order of the rows matters: NumRecorders and CommunicationPort both write n, and the
    // check for 0 below is meant for the port, so that row has to come later.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(text.Utf8(), "USB");
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(n, 0);

    // The debug mask is the process's; with the receive bits the log shows named messages.
    ASSERT_EQ(mainframe->put_DebugMask(VortaDriverDebugMask(8)), S_OK);
    VortaDriverDebugMask mask{};
    EXPECT_EQ(mainframe->get_DebugMask(&mask), S_OK);
    EXPECT_EQ(mask, 8);
    LONG recorders = 0;
    // This call and GetInfoSettings are made for the messages they cause while the mask is set;
    // their results are not checked.
    mainframe->get_NumRecorders(&recorders);
    comrt::BStr physical;
    LONG conflict = 0;
    mainframe->GetInfoSettings(15, physical.GetAddressOf(), &conflict, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    // The mask outlives this object, so it is set back to 0 or later tests in the process would
    // run with it.
    mainframe->put_DebugMask(VortaDriverDebugMask(0));
    EXPECT_EQ(mainframe->Disconnect(), S_OK);
}

TEST(Connect, ErrorTextsComeFromTheErrorLibraryWhenOneIsRegistered) {
    Mainframes mf({Mainframe()});
    auto a = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame), b = Create<IDrvCtrlMainFrame>(CLSID_DrvMainFrame);
    ASSERT_TRUE(Eventually([&] { return Connect(a.Get(), mf.DisplayName(0)) == S_OK; }));
    EXPECT_EQ(Connect(b.Get(), mf.DisplayName(0)), kAlreadyConnected);
    // With no error library registered, the text is the driver's own.
    EXPECT_EQ(ErrorDescription(), "Another mainframe object of this program is connected; disconnect it first.");

    // The registry path of a type library: its identifier, version 1.0, language 0 and the
    // platform.
    const std::string key = "TypeLib\\{8FA22420-6ECC-11D5-8EFA-005004ED952C}\\1.0\\0\\linux";
    ASSERT_EQ(comrt::registry::SetValue(key, "", ERROR_LIBRARY_PATH), S_OK);
    // The same refusal again now has the library's text, so a registration takes effect in a
    // running process, even after an error was reported without it.
    EXPECT_EQ(Connect(b.Get(), mf.DisplayName(0)), kAlreadyConnected);
    EXPECT_EQ(ErrorDescription(), "The error-message library's text for 0x81063601");
    // When the library has no text for a code, the description falls back to the general one.
    EXPECT_EQ(b->SynchClocks(), E_FAIL);
    EXPECT_EQ(ErrorDescription(), "Unspecified error") << "a code the library has no text for";
    // Removes the identifier's key with the version below it, so that other tests get the driver's
    // own texts again. The checks since the registration are EXPECTs, so a failure among them does
    // not skip this step.
    comrt::registry::DeleteKey("TypeLib\\{8FA22420-6ECC-11D5-8EFA-005004ED952C}");
    a->Disconnect();
}

}  // namespace
}  // namespace korax3300_test
