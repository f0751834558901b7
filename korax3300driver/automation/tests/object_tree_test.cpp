// The objects below the mainframe object as a client that links only the runtime sees them:
// mainframe -> recorder -> channels -> calibration points, walked through the tables of
// functions and through IDispatch with the registered type library; the events of a channel on
// every object of that channel, on the thread of the change; which sinks each connection point
// takes; calibration points within their limits; failures with their interface and text.
#include "connected_mainframe.h"

#include <gtest/gtest.h>

#include <map>

namespace korax3300_test {
namespace {

// Takes recorder, channel and calibration point objects from the fixture's connected mainframe,
// changes settings through them and checks the outcome in the simulated device, which Device()
// shows. Channel numbers start at 1 in the interfaces but at 0 in the device's channels vector, so
// channel 3 is channels[2]. Tests of events attach a sink before making the change, and detach it
// with the cookie they got. Where older events could match, they take the sink's count before
// acting and wait only for what comes after it.
constexpr DISPID kCommonScSettingsChanged = 1;
constexpr DISPID kSweepSettingsChanged = 1, kAcquisitionStateChanged = 3, kAcquisitionCommandAccepted = 16,
                 kSettingsLoaded = 17;

using ObjectTree = ConnectedMainframe;

TEST_F(ObjectTree, WalkedThroughTheTableOfFunctions) {
    LONG recorders = 0;
    ASSERT_EQ(mainframe_->get_NumRecorders(&recorders), S_OK);
    EXPECT_EQ(recorders, 1);
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ASSERT_TRUE(recorder);
    LONG channels = 0;
    ASSERT_EQ(recorder->get_NumChannels(&channels), S_OK);
    ASSERT_EQ(channels, 4);
    for (LONG index = 1; index <= channels; ++index) {
        ComPtr<IDrvCtrlChannel> channel;
        ASSERT_EQ(recorder->get_Channel(index, channel.GetAddressOf()), S_OK);
        comrt::BStr physical, serial, type, version;
        LONG k[4] = {};
        // The mask 0xF asks for four items, and each text has a number of its own beside it,
        // collected in k.
        ASSERT_EQ(channel->GetInfoSettings(0xF, physical.GetAddressOf(), &k[0], serial.GetAddressOf(), &k[1],
                                           type.GetAddressOf(), &k[2], version.GetAddressOf(), &k[3]),
                  S_OK);
        EXPECT_EQ(physical.Utf8(), "Ch " + std::to_string(index));
        ComPtr<IDrvCtrlCalPoint> point;
        ASSERT_EQ(channel->get_CalPoint(VortaCalPoint_Offset, point.GetAddressOf()), S_OK);
        // Starts at a value other than the expected one, so OK must have been written by Adjust.
        VortaCalStatus status = VortaCalStatus_NoAccess;
        ASSERT_EQ(point->Adjust(0.25, &status), S_OK);
        EXPECT_EQ(status, VortaCalStatus_OK);
        // Adjust adds to the present value: the offset stood at 0, so a change of 0.25 leaves
        // exactly 0.25 in the device. The index drops by one for the vector.
        EXPECT_EQ(Device().channels[size_t(index - 1)].calValues[VortaCalPoint_Offset], 0.25);
    }
    // The calibration view is the same channel, with the methods of its own interface.
    ComPtr<IDrvCalibrationChannel> calibration;
    ASSERT_EQ(recorder->get_CalibrationChannel(3, calibration.GetAddressOf()), S_OK);
    ASSERT_EQ(calibration->put_CalibrationMode(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(Device().channels[2].calibrationMode);
    VortaMainframeType mt{};
    VortaMainframeModel mm{};
    VortaFrontpanelType fp{};
    VortaIsolationType it{};
    ASSERT_EQ(calibration->GetFrontPanelTypeInfo(&mt, &mm, &fp, &it), S_OK);
    EXPECT_EQ(fp, VortaFrontpanelType_Fiber);
    EXPECT_EQ(it, VortaIsolationType_Fiber);
    // Asks the calibration view for the other channel interface, which works only if a single
    // object implements both.
    ComPtr<IDrvCtrlChannel> same = As<IDrvCtrlChannel>(calibration);
    ASSERT_TRUE(same) << "one object offers both channel interfaces";

    comrt::BStr xml;
    ASSERT_EQ(recorder->get_ConfigurationString(2, xml.GetAddressOf()), S_OK);
    std::string text = xml.Utf8();
    size_t elements = 0;
    // Each search starts one character after the last match, which both moves the loop on and
    // keeps a match from being counted twice. The recorder's four channels must give four
    // elements.
    for (size_t at = text.find("<Channel>"); at != std::string::npos; at = text.find("<Channel>", at + 1)) ++elements;
    EXPECT_EQ(elements, 4u) << text;
}

TEST_F(ObjectTree, WalkedThroughIDispatchWithTheTypeLibrary) {
    ComPtr<IDispatch> mainframe = As<IDispatch>(mainframe_);
    ASSERT_TRUE(mainframe);
    comrt::Variant recorderV, count, channelV, pointV, status, calibrationV, mode;
    // The trailing true goes with the property reads; Adjust further down is a method call and
    // leaves it out.
    ASSERT_EQ(CallByName(mainframe.Get(), "Recorder", {comrt::Variant::I4(1)}, &recorderV, true), S_OK);
    ComPtr<IDispatch> recorder = Object<IDispatch>(recorderV);
    ASSERT_TRUE(recorder);
    ASSERT_EQ(CallByName(recorder.Get(), "NumChannels", {}, &count, true), S_OK);
    // The type is checked before lVal is read, because the variant's value field has a meaning
    // only for the type it carries.
    EXPECT_EQ(count.vt, VT_I4);
    EXPECT_EQ(count.lVal, 4);
    ASSERT_EQ(CallByName(recorder.Get(), "Channel", {comrt::Variant::I4(2)}, &channelV, true), S_OK);
    ComPtr<IDispatch> channel = Object<IDispatch>(channelV);
    ASSERT_TRUE(channel);
    ASSERT_EQ(CallByName(channel.Get(), "CalPoint", {comrt::Variant::I4(VortaCalPoint_Gain)}, &pointV, true), S_OK);
    ComPtr<IDispatch> point = Object<IDispatch>(pointV);
    ASSERT_TRUE(point);
    // The gain point starts at the device's 1.0; +5 stops at its upper limit 2.0.
    ASSERT_EQ(CallByName(point.Get(), "Adjust", {comrt::Variant::R8(5.0)}, &status), S_OK);
    // The status is brought to VT_I4 first, so that lVal can be read whichever number type the
    // call returned.
    ASSERT_EQ(status.ChangeType(VT_I4), S_OK);
    EXPECT_EQ(status.lVal, VortaCalStatus_OutOfRange);
    EXPECT_EQ(Device().channels[1].calValues[VortaCalPoint_Gain], 2.0);

    // A channel got as the calibration view dispatches the calibration interface's own ids.
    ASSERT_EQ(CallByName(recorder.Get(), "CalibrationChannel", {comrt::Variant::I4(4)}, &calibrationV, true), S_OK);
    // The object offers two channel interfaces, so it matters which of them this dispatch pointer
    // speaks for. The name in its type information settles that before any member is called.
    ComPtr<IDispatch> calibration = Dispatch(calibrationV);
    ASSERT_TRUE(calibration);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(calibration->GetTypeInfo(0, 0, info.GetAddressOf()), S_OK);
    comrt::BStr name;
    // MEMBERID_NIL asks for the name of the interface itself, not of one of its members.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.GetAddressOf(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.Utf8(), "IDrvCalibrationChannel");
    ASSERT_EQ(CallByName(calibration.Get(), "CalibrationMode", {}, &mode, true), S_OK);
    EXPECT_EQ(mode.vt, VT_BOOL);
    // The channel's calibration mode is off at the start, and it arrives as a real VT_BOOL, not as
    // a number.
    EXPECT_EQ(mode.boolVal, VARIANT_FALSE);
}

TEST_F(ObjectTree, TwoObjectsOfOneChannelBothReceiveItsSettingsEvents) {
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ComPtr<IDrvCtrlChannel> first, second, other;
    ASSERT_EQ(recorder->get_Channel(1, first.GetAddressOf()), S_OK);
    ASSERT_EQ(recorder->get_Channel(1, second.GetAddressOf()), S_OK);
    ASSERT_EQ(recorder->get_Channel(2, other.GetAddressOf()), S_OK);
    // Two COM objects are told apart by their IUnknown pointers, the only ones guaranteed to be
    // the same for every query on one object.
    EXPECT_NE(As<IUnknown>(first).Get(), As<IUnknown>(second).Get()) << "each call makes a new object";

    ComPtr<TypedSink<_IDrvCtrlChannelEvents>> sinks[3];
    DWORD cookies[3] = {};
    // These are bare pointers without a reference of their own, so an entry is usable only while
    // the matching ComPtr above holds its object.
    IDrvCtrlChannel* objects[3] = {first.Get(), second.Get(), other.Get()};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(comrt::MakeObject(sinks[i]), S_OK);
        ASSERT_EQ(Advise(objects[i], DIID__IDrvCtrlChannelEvents, static_cast<IDispatch*>(sinks[i].Get()), &cookies[i]),
                  S_OK);
    }
    // Through the second object: enabled goes to the device and is read back; the name is kept.
    comrt::BStr name = Text("Strain A");
    // The mask 0x6 picks the enabled flag and the name. The mode is passed too but lies outside
    // the mask.
    ASSERT_EQ(second->SetScCommonSettings(0x2 | 0x4, VortaScMode_Differential, VARIANT_FALSE, name.Get(), 0, 0, 0),
              S_OK);
    EXPECT_FALSE(Device().channels[0].enabled);
    // Both sinks on channel 1 must hear the change, although only the second object made it. In
    // the event the mask is at position 0, the enabled flag at 3 and the name at 5.
    for (int i = 0; i < 2; ++i) {
        auto e = sinks[i]->Events().WaitFor(kCommonScSettingsChanged);
        ASSERT_TRUE(e) << "object " << i;
        EXPECT_EQ(e->Long(0), 0x6);
        EXPECT_EQ(e->Long(3), VARIANT_FALSE) << "enabled as read back";
        EXPECT_EQ(e->Text(5), "Strain A");
        // Comparing with a list of one thread id checks two things at once: the event came exactly
        // once, and it came on this thread.
        EXPECT_EQ(sinks[i]->Threads(kCommonScSettingsChanged), std::vector<std::thread::id>{std::this_thread::get_id()})
            << "fired once, on the thread of the change";
    }
    // No waiting is needed to show the silence, because the events above were delivered on this
    // thread during the Set call.
    EXPECT_TRUE(sinks[2]->Threads(kCommonScSettingsChanged).empty()) << "another channel's object hears nothing";

    // An object that is let go stops hearing; the other goes on.
    Unadvise(first.Get(), DIID__IDrvCtrlChannelEvents, cookies[0]);
    first.Reset();
    // Events already held by the second sink are skipped, so the note found next must come from
    // the call that follows the release.
    size_t seen = sinks[1]->Events().Count();
    ASSERT_EQ(second->SetUserNote(1, 2, Text("bridge 4").Get()), S_OK);
    EXPECT_TRUE(sinks[1]->Events().WaitFor([](const Event& e) { return e.id == 24 && e.Text(2) == "bridge 4"; }, seen));
    // Starts at 1 because the first object was detached and released above; objects[0] no longer
    // points to anything usable.
    for (int i = 1; i < 3; ++i) Unadvise(objects[i], DIID__IDrvCtrlChannelEvents, cookies[i]);
}

TEST_F(ObjectTree, EachConnectionPointTakesTheSinksItAsksFor) {
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ComPtr<IDrvCtrlChannel> channel;
    ASSERT_EQ(recorder->get_Channel(1, channel.GetAddressOf()), S_OK);
    ComPtr<EventSink> plain;
    ComPtr<TypedSink<_IDrvCtrlChannelEvents>> typed;
    ASSERT_EQ(comrt::MakeObject(plain), S_OK);
    ASSERT_EQ(comrt::MakeObject(typed), S_OK);
    // The rows separate three kinds of refusal. A sink without the channel's event interface gives
    // CONNECT_E_CANNOTCONNECT, a null sink E_POINTER, and a source without that connection point
    // CONNECT_E_NOCONNECTION. The recorder is content with a sink that has only IDispatch; the
    // channel is not.
    struct Case {
        const char* what;
        IUnknown* source;
        const IID& events;
        IUnknown* sink;
        HRESULT result;
    } cases[] = {
        {"recorder, IDispatch only", recorder.Get(), DIID__IDrvCtrlRecorderEvents, static_cast<IDispatch*>(plain.Get()),
         S_OK},
        {"channel, IDispatch only", channel.Get(), DIID__IDrvCtrlChannelEvents, static_cast<IDispatch*>(plain.Get()),
         CONNECT_E_CANNOTCONNECT},
        {"channel, event interface", channel.Get(), DIID__IDrvCtrlChannelEvents, static_cast<IDispatch*>(typed.Get()),
         S_OK},
        {"channel, no sink", channel.Get(), DIID__IDrvCtrlChannelEvents, nullptr, E_POINTER},
        {"recorder, channel events", recorder.Get(), DIID__IDrvCtrlChannelEvents, static_cast<IDispatch*>(typed.Get()),
         CONNECT_E_NOCONNECTION},
    };
    for (const Case& c : cases) {
        DWORD cookie = 0;
        EXPECT_EQ(Advise(c.source, c.events, c.sink, &cookie), c.result) << c.what;
        // The cookie stays 0 when the connection was refused, so only connections that were made
        // are taken down again.
        if (cookie) Unadvise(c.source, c.events, cookie);
    }
}

TEST_F(ObjectTree, CalibrationPointsMoveWithinTheirLimits) {
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ComPtr<IDrvCtrlChannel> channel;
    ASSERT_EQ(recorder->get_Channel(4, channel.GetAddressOf()), S_OK);
    // The order of the rows matters, because each change starts from the value the point was left
    // at. Gain goes from 1.0 + 5 to the limit 2.0, then to 1.5, back to 1.0, and 1.0 - 9 stops at
    // 0.5. Point 102 climbs from 0 to its limit 0.5, and 0.5 - 2 stops at -0.5.
    struct Step {
        VortaCalPoint kind;
        const char* call;  // Adjust, Reset or Restore
        double change;
        VortaCalStatus status;
        double value;  // in the device afterwards
    } steps[] = {
        {VortaCalPoint_Gain, "Adjust", 5.0, VortaCalStatus_OutOfRange, 2.0},  // from the device's 1.0
        {VortaCalPoint_Gain, "Adjust", -0.5, VortaCalStatus_OK, 1.5},
        {VortaCalPoint_Gain, "Reset", 0, VortaCalStatus_OK, 1.0},  // the centre
        {VortaCalPoint_Gain, "Adjust", -9, VortaCalStatus_OutOfRange, 0.5},
        {VortaCalPoint_Gain, "Restore", 0, VortaCalStatus_OK, 0.5},  // the last value written
        {VortaCalPoint(102), "Adjust", 0.75, VortaCalStatus_OutOfRange, 0.5},
        {VortaCalPoint(102), "Adjust", -2, VortaCalStatus_OutOfRange, -0.5},
        {VortaCalPoint_BalanceZero, "Adjust", 1e6, VortaCalStatus_OK, 1e6},
    };
    // One object is kept for each kind of point, so that Restore is called on the same object that
    // wrote the last value.
    std::map<LONG, ComPtr<IDrvCtrlCalPoint>> points;
    for (const Step& s : steps) {
        // Looking up a new kind adds an empty pointer to the map, which the next lines fill; later
        // rows find the object already there.
        ComPtr<IDrvCtrlCalPoint>& p = points[s.kind];
        if (!p) {
            ASSERT_EQ(channel->get_CalPoint(s.kind, p.GetAddressOf()), S_OK);
        }
        // Reset and Restore report no status, so this starting value is what their rows compare
        // with.
        VortaCalStatus status = VortaCalStatus_OK;
        std::string call = s.call;
        HRESULT hr = call == "Adjust" ? p->Adjust(s.change, &status) : call == "Reset" ? p->Reset() : p->Restore();
        ASSERT_EQ(hr, S_OK) << s.call << " " << s.kind;
        EXPECT_EQ(status, s.status) << s.call << " " << s.change;
        // The device is checked after the status, since a move reported as out of range still
        // writes the limit value.
        EXPECT_EQ(Device().channels[3].calValues[s.kind], s.value) << s.call << " " << s.change;
    }
}

TEST_F(ObjectTree, FailuresCarryTheirInterfaceAndText) {
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ComPtr<IDrvCtrlChannel> channel;
    ASSERT_EQ(recorder->get_Channel(1, channel.GetAddressOf()), S_OK);
    ComPtr<IDrvCtrlRecorder> none;
    ComPtr<IDrvCtrlChannel> noChannel;
    ComPtr<IDrvCtrlParameterData> data;
    ComPtr<IDrvCtrlMonitorData> monitor;
    VortaTriggerState trigger{};
    ASSERT_EQ(mf_->Sim().Set(0, "error", "0x1036:0x4002"), "");
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
        const IID& iid;
    } cases[] = {
        {"recorder 2", [&] { return mainframe_->get_Recorder(2, none.GetAddressOf()); }, E_INVALIDARG,
         IID_IDrvCtrlMainFrame},
        {"channel 0", [&] { return recorder->get_Channel(0, noChannel.GetAddressOf()); }, E_INVALIDARG,
         IID_IDrvCtrlRecorder},
        {"channel 5", [&] { return recorder->get_Channel(5, noChannel.GetAddressOf()); }, E_INVALIDARG,
         IID_IDrvCtrlRecorder},
        {"an error reply", [&] { return recorder->get_TriggerState(&trigger); }, HRESULT(0x81004002),
         IID_IDrvCtrlRecorder},
        {"parameter data", [&] { return recorder->SubscribeParameterData(1, data.GetAddressOf()); }, E_NOTIMPL,
         IID_IDrvCtrlRecorder},
        {"monitor data",
         [&] {
             return channel->SubscribeMonitorData(1, 1, VortaMoniTgMode_FreeRunning, 0, VortaMoniDataMode_MinMax, 1,
                                                  monitor.GetAddressOf());
         },
         E_NOTIMPL, IID_IDrvCtrlChannel},
        {"user note 5", [&] { return channel->SetUserNote(1, 5, Text("x").Get()); }, E_FAIL, IID_IDrvCtrlChannel},
    };
    for (const Case& c : cases) {
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.call(), c.result) << c.what;
        ErrorSeen e = TakeError();
        EXPECT_TRUE(e.present) << c.what;
        EXPECT_EQ(e.iid, c.iid) << c.what;
    }
    EXPECT_FALSE(none || noChannel || data || monitor) << "a failed call hands out nothing";

    // Logged off, the models fail for want of a link, and the description says so.
    ASSERT_EQ(mainframe_->Disconnect(), S_OK);
    VortaScMode mode{};
    LONG k[6] = {};
    VARIANT_BOOL enabled = VARIANT_FALSE;
    comrt::BStr name;
    OLE_COLOR c1 = 0, c2 = 0;
    LONG type = 0;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(channel->GetScCommonSettings(0x3F, &mode, &k[0], &enabled, &k[1], name.GetAddressOf(), &k[2], &c1, &k[3],
                                           &c2, &k[4], &type, &k[5]),
              E_FAIL);
    ErrorSeen e = TakeError();
    EXPECT_EQ(e.iid, IID_IDrvCtrlChannel);
    EXPECT_EQ(e.description, "The mainframe is not logged on; request 0x103D was not sent.");
}

TEST_F(ObjectTree, RecorderEventsOnTheCallersThreadAndThePollThread) {
    ComPtr<IDrvCtrlRecorder> recorder = Recorder();
    ComPtr<TypedSink<_IDrvCtrlRecorderEvents>> sink;
    ASSERT_EQ(comrt::MakeObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(Advise(recorder.Get(), DIID__IDrvCtrlRecorderEvents, static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    EventSink& events = sink->Events();

    // The mask 0x1 selects only the sweep length, so the 2000 is used and the remaining arguments
    // are not.
    ASSERT_EQ(recorder->SetSweepSettings(0x1, 2000, 0, 0, VortaSweepMode_PreTrigger, 0, 0, 0, 0), S_OK);
    auto sweep = events.WaitFor(kSweepSettingsChanged);
    ASSERT_TRUE(sweep);
    EXPECT_EQ(sweep->Long(1), 2000);
    EXPECT_EQ(Device().sweepLength, 2000);

    size_t from = events.Count();
    // The settings-loaded event is looked for only after both halves of the reload, the start and
    // the finish, have been called.
    ASSERT_EQ(recorder->ReloadSettingsStarting(), S_OK);
    ASSERT_EQ(recorder->ReloadSettingsFinished(), S_OK);
    EXPECT_TRUE(events.WaitFor(kSettingsLoaded, from));

    // One count serves the acknowledgement, the running state and the idle state, so none is
    // missed if it is fired before its own wait begins.
    from = events.Count();
    ASSERT_EQ(recorder->ControlAcquisition(VortaAcquisitionCommand_Run), S_OK);
    EXPECT_TRUE(events.WaitFor(kAcquisitionCommandAccepted, from));
    ASSERT_EQ(mainframe_->SimultaneousExecute(), S_OK);
    auto running =
        events.WaitFor([](const Event& e) { return e.id == kAcquisitionStateChanged && e.Long(0) == 1; }, from);
    ASSERT_TRUE(running);
    // The mainframe's poll thread sees the device finish and says so on its own thread.
    auto idle =
        events.WaitFor([](const Event& e) { return e.id == kAcquisitionStateChanged && e.Long(0) == 0; }, from, 60s);
    // A missing idle event ends the test here, so the thread comparison below is made only when
    // both states have been seen.
    ASSERT_TRUE(idle);
    std::vector<Event> states;
    for (const Event& e : events.Events())
        if (e.id == kAcquisitionStateChanged) states.push_back(e);
    std::vector<std::thread::id> threads = sink->Threads(kAcquisitionStateChanged);
    // The events and their threads come from two separate lists and are matched by position, which
    // is valid only if both have the same length.
    ASSERT_EQ(threads.size(), states.size());
    // The equality works in both directions: a running state must have come on this thread, and
    // any other state must have come on a different one.
    for (size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(threads[i] == std::this_thread::get_id(), states[i].Long(0) == 1) << "state " << states[i].Long(0);
    Unadvise(recorder.Get(), DIID__IDrvCtrlRecorderEvents, cookie);
}

}  // namespace
}  // namespace korax3300_test
