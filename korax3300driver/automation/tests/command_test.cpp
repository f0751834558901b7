// Generic commands and their replies against korax3300-sim: every parameter kind there and back
// (the device's echo writes them again), every typed read of a reply, routes with and without the
// mainframe hop by Send and by SendAndWaitForReply, extended data of every element type, an
// error reply, a time-out, a closed connection, and the client values a device message cannot
// carry, which are refused instead of being sent cut short.
#include "connected_mainframe.h"

#include <comrt/safearray.h>

#include <gtest/gtest.h>

#include <cstring>

namespace korax3300_test {
namespace {

// The simulator's diagnostic requests (korax3300sim/README.md).
constexpr LONG kEcho = 0x1F00, kBulkPattern = 0x1F01;
// The driver's codes for what a client gave that a message cannot carry.
constexpr HRESULT kMessageOverflow = HRESULT(0x81063502), kRouteFull = HRESULT(0x81063610),
                  kParameterText = HRESULT(0x81063611), kParameterBytes = HRESULT(0x81063612),
                  kNoParameter = HRESULT(0x81063613);

// Helpers for building a command, exchanging it and reading its reply. They check with EXPECT, so
// a failed step is recorded but the test runs on, and a pointer they return can then be null.
class Commands : public ConnectedMainframe {
protected:
    // The steps are added in list order, outermost hop first. Types come in as plain LONGs and are
    // cast, so a test can also give one by number, such as 0x1005. Gives a null pointer when no
    // command was allocated.
    ComPtr<IDrvCtrlCommand> Allocate(LONG code, std::initializer_list<std::pair<LONG, LONG>> route = {}) {
        ComPtr<IDrvCtrlCommand> c;
        EXPECT_EQ(mainframe_->AllocateMessage(code, c.GetAddressOf()), S_OK);
        if (!c) return c;
        for (auto [type, index] : route) EXPECT_EQ(c->AddRoutingEntry(VortaRoutingType(type), index), S_OK);
        return c;
    }
    // S_OK here does not mean that the device answered: after a time-out or on a closed connection
    // the call succeeds too, with a reply whose code is 0xFFFF. What came back has to be judged by
    // Code.
    ComPtr<IDrvCtrlReply> Exchange(IDrvCtrlCommand* c) {
        ComPtr<IDrvCtrlReply> r;
        EXPECT_EQ(c->SendAndWaitForReply(r.GetAddressOf()), S_OK);
        return r;
    }
    static LONG Code(IDrvCtrlReply* r) {
        LONG code = -1;
        EXPECT_EQ(r->get_MessageCode(&code), S_OK);
        return code;
    }
    // A read takes the next parameter and moves on, so calls to String and Integer must follow the
    // order of the parameters in the reply.
    static std::string String(IDrvCtrlReply* r) {
        comrt::BStr s;
        EXPECT_EQ(r->ReadStringParameter(s.GetAddressOf()), S_OK);
        return s.Utf8();
    }
    static LONG Integer(IDrvCtrlReply* r) {
        LONG v = 0;
        EXPECT_EQ(r->ReadIntegerParameter(&v), S_OK);
        return v;
    }
    // Builds a one-dimensional array with lower bound 0. SafeArrayPutElement copies as many bytes
    // as the element type has, so VT_I4 needs the four-byte `wide` as its source; a pointer to the
    // single byte would make it read past it.
    static comrt::Variant Bytes(std::initializer_list<uint8_t> bytes, VARTYPE vt = VT_UI1) {
        comrt::Variant v;
        v.vt = VARTYPE(VT_ARRAY | vt);
        v.parray = SafeArrayCreateVector(vt, 0, ULONG(bytes.size()));
        LONG i = 0;
        for (uint8_t b : bytes) {
            LONG wide = b;
            SafeArrayPutElement(v.parray, &i, vt == VT_I4 ? static_cast<void*>(&wide) : &b);
            ++i;
        }
        return v;
    }
    // Looks the code up in a snapshot of the simulator's counters; a code that never arrived has
    // no entry and counts as 0. A test compares the counts before and after to show that nothing
    // was sent.
    size_t Seen(uint32_t code) {
        auto s = mf_->Status(0).requestsSeen;
        auto it = s.find(code);
        return it == s.end() ? 0 : it->second;
    }
};

TEST_F(Commands, EveryParameterKindThereAndBackWithEveryTypedRead) {
    ComPtr<IDrvCtrlCommand> c = Allocate(kEcho, {{VortaRoutingType_Recorder, 1}, {VortaRoutingType_Channel, 2}});
    ASSERT_TRUE(c);
    // Byte arrays are added through a second interface of the same command, so their place in the
    // message follows from the order of the calls on both pointers.
    ComPtr<IKorax3300Command> bytes = As<IKorax3300Command>(c);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(c->AddStringParameter(Text("IIIDSBI").Get()), S_OK);  // the echo's layout
    ASSERT_EQ(c->AddIntegerParameter(-123456), S_OK);
    ASSERT_EQ(c->AddBooleanParameter(VARIANT_TRUE), S_OK);
    ASSERT_EQ(c->AddBooleanParameter(VARIANT_FALSE), S_OK);
    ASSERT_EQ(c->AddDoubleParameter(-2.5e-7), S_OK);
    ASSERT_EQ(c->AddStringParameter(Text("Rig 3, bay 12").Get()), S_OK);
    ASSERT_EQ(bytes->AddByteArrayParameter(Bytes({0xDE, 0xAD})), S_OK);
    ASSERT_EQ(c->AddIntegerParameter(7), S_OK);

    ComPtr<IDrvCtrlReply> r = Exchange(c.Get());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.Get()), kEcho);
    // The echo puts the name of the place that handled the request in front of the parameters, so
    // this string has to be read before the first echoed value.
    EXPECT_EQ(String(r.Get()), "channel 2") << "delivered along (recorder 1), (channel 2)";
    EXPECT_EQ(Integer(r.Get()), -123456);
    EXPECT_EQ(Integer(r.Get()), -1) << "true travels as 0xFFFFFFFF";
    // Starts as true, so the false expected below must have been written by the read.
    VARIANT_BOOL b = VARIANT_TRUE;
    ASSERT_EQ(r->ReadBooleanParameter(&b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
    double d = 0;
    ASSERT_EQ(r->ReadDoubleParameter(&d), S_OK);
    EXPECT_EQ(d, -2.5e-7);
    EXPECT_EQ(String(r.Get()), "Rig 3, bay 12");
    // One integer read covers four bytes, the most significant first: the count 00 02, then DE AD.
    EXPECT_EQ(Integer(r.Get()), 0x0002DEAD) << "a byte array: its 16-bit count, then the bytes";
    EXPECT_EQ(Integer(r.Get()), 7) << "after the byte array's padding";
    // A reply without extended data is no error: the call succeeds with type 0, overwriting the
    // -1, and an empty variant.
    INT type = -1;
    comrt::Variant data;
    ASSERT_EQ(r->GetExtendedData(&type, &data), S_OK);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(data.vt, VT_EMPTY);

    // A boolean read takes any non-zero value as true; a second reply reads from its start.
    ComPtr<IDrvCtrlReply> again = Exchange(c.Get());
    // The same command object was sent a second time with its parameters intact. The place name
    // must be read off first, so that the boolean read lands on -123456.
    EXPECT_EQ(String(again.Get()), "channel 2");
    ASSERT_EQ(again->ReadBooleanParameter(&b), S_OK);
    EXPECT_EQ(b, VARIANT_TRUE) << "-123456 read as a boolean";
}

// The limit on reads is the end of the fixed block, not the last parameter the device wrote: just
// one integer is echoed, yet the reads after it succeed until the block is used up.
TEST_F(Commands, ReadsStopAtTheEndOfTheBlock) {
    ComPtr<IDrvCtrlCommand> c = Allocate(kEcho);
    ASSERT_EQ(c->AddStringParameter(Text("I").Get()), S_OK);
    ASSERT_EQ(c->AddIntegerParameter(1), S_OK);
    ComPtr<IDrvCtrlReply> r = Exchange(c.Get());
    EXPECT_EQ(String(r.Get()), "mainframe");
    // 512 - 118 - 66 bytes are left: 82 integers, then the block ends.
    LONG v = -1;
    // The place name takes 66 bytes whatever its length, which leaves 328 bytes, or 82 integers of
    // four bytes.
    for (int i = 0; i < 82; ++i) ASSERT_EQ(r->ReadIntegerParameter(&v), S_OK) << i;
    // Clears the thread's error information, so that what TakeError finds was set by the read
    // below.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(r->ReadIntegerParameter(&v), kNoParameter);
    EXPECT_EQ(v, 0);
    ErrorSeen e = TakeError();
    EXPECT_EQ(e.iid, IID_IDrvCtrlReply);
    EXPECT_FALSE(e.description.empty());
    // The string and double reads fail at the same position and also reset their results: the
    // string stays null and the -1 becomes 0.
    comrt::BStr s;
    EXPECT_EQ(r->ReadStringParameter(s.GetAddressOf()), kNoParameter);
    EXPECT_EQ(s.Get(), nullptr);
    double d = -1;
    EXPECT_EQ(r->ReadDoubleParameter(&d), kNoParameter);
    EXPECT_EQ(d, 0.0);
}

TEST_F(Commands, RoutesDeliverBySendAndBySendAndWaitForReply) {
    struct Case {
        std::initializer_list<std::pair<LONG, LONG>> route;
        size_t channel;  // 0-based index of the channel the route names
    } cases[] = {
        {{{VortaRoutingType_Recorder, 1}, {VortaRoutingType_Channel, 2}}, 1},
        {{{0x1005, 0}, {VortaRoutingType_Recorder, 1}, {VortaRoutingType_Channel, 3}}, 2},
    };
    // Both routes run the same steps: write without waiting, look into the device, read back by
    // command, reset. The second route names the mainframe hop first and must reach its channel
    // just the same.
    for (const Case& c : cases) {
        // Writing a calibration value is sent without waiting; the device keeps it where it arrived.
        ComPtr<IDrvCtrlCommand> write = Allocate(0x2035, c.route);
        ASSERT_EQ(write->AddIntegerParameter(VortaCalValue_Usr3), S_OK);
        // The value depends on the channel, 1.5 for index 1 and 2.5 for index 2, so it is never 0
        // and a value left by the other case would be noticed.
        ASSERT_EQ(write->AddDoubleParameter(double(c.channel) + 0.5), S_OK);
        ASSERT_EQ(write->Send(), S_OK);
        // Send returns before the device has handled the message, so the device is polled. Waiting
        // for a non-zero value works because the value is 0 before each case.
        EXPECT_TRUE(Eventually([&] { return Device().channels[c.channel].calValues[VortaCalValue_Usr3] != 0; }));
        // A new snapshot, taken once the value has arrived. All four channels are compared, so a
        // message delivered to a wrong channel as well would fail.
        korax3300sim::RecorderStatus d = Device();
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(d.channels[i].calValues[VortaCalValue_Usr3], i == c.channel ? double(c.channel) + 0.5 : 0.0);

        ComPtr<IDrvCtrlCommand> read = Allocate(0x107E, c.route);
        ASSERT_EQ(read->AddIntegerParameter(VortaCalValue_Usr3), S_OK);
        ComPtr<IDrvCtrlReply> r = Exchange(read.Get());
        EXPECT_EQ(Code(r.Get()), 0x107E);
        double v = 0;
        ASSERT_EQ(r->ReadDoubleParameter(&v), S_OK);
        EXPECT_EQ(v, double(c.channel) + 0.5);
        // Back to 0 for the next case.
        ComPtr<IDrvCtrlCommand> zero = Allocate(0x2035, c.route);
        zero->AddIntegerParameter(VortaCalValue_Usr3);
        zero->AddDoubleParameter(0);
        // Waits for the reply, unlike the write above, so that the device has handled the reset
        // before the next case looks at the channels. The earlier reply is released as the pointer
        // is reused.
        ASSERT_EQ(zero->SendAndWaitForReply(r.ReleaseAndGetAddressOf()), S_OK);
    }

    // Without routing steps the message is the mainframe's: its information settings.
    ComPtr<IDrvCtrlCommand> info = Allocate(0x1089);
    ASSERT_EQ(info->AddIntegerParameter(1), S_OK);
    ComPtr<IDrvCtrlReply> r = Exchange(info.Get());
    EXPECT_EQ(Code(r.Get()), 0x1089);
    EXPECT_EQ(Integer(r.Get()), 0) << "a settings reply's leading integer";
    EXPECT_EQ(String(r.Get()), mf_->DisplayName(0));
}

TEST_F(Commands, ExtendedDataOfEveryElementType) {
    // The type numbers in the request are the automation VARTYPE values themselves, for example 8
    // for VT_BSTR and 17 for VT_UI1.
    struct Case {
        LONG type;
        VARTYPE vt;
    } cases[] = {{2, VT_I2},   {3, VT_I4},   {4, VT_R4},   {5, VT_R8},  {8, VT_BSTR},
                 {17, VT_UI1}, {18, VT_UI2}, {19, VT_UI4}, {20, VT_I8}, {21, VT_UI8}};
    for (const Case& c : cases) {
        ComPtr<IDrvCtrlCommand> cmd = Allocate(kBulkPattern, {{VortaRoutingType_Recorder, 1}});
        ASSERT_EQ(cmd->AddIntegerParameter(c.type), S_OK);
        // The element count. 300 is more than a byte can count to, so the VT_UI1 pattern has to
        // wrap around.
        ASSERT_EQ(cmd->AddIntegerParameter(300), S_OK);
        ComPtr<IDrvCtrlReply> r = Exchange(cmd.Get());
        ASSERT_EQ(Code(r.Get()), kBulkPattern) << c.type;
        EXPECT_EQ(String(r.Get()), "recorder 1");
        INT type = 0;
        comrt::Variant data;
        ASSERT_EQ(r->GetExtendedData(&type, &data), S_OK);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(data.vt, VARTYPE(VT_ARRAY | c.vt)) << c.type;
        ASSERT_EQ(SafeArrayGetDim(data.parray), 1u);
        ASSERT_EQ(data.parray->rgsabound[0].cElements, 300u);
        // The first two elements, the last before a byte wraps, and the last of all.
        for (LONG k : {0, 1, 255, 299}) {
            comrt::Variant element;
            if (c.vt == VT_BSTR) {
                BSTR s = nullptr;
                // SafeArrayGetElement gives the caller a copy of a string element, which has to be
                // freed here.
                ASSERT_EQ(SafeArrayGetElement(data.parray, &k, &s), S_OK);
                EXPECT_EQ(comrt::Utf16ToUtf8(comrt::View(s)), std::to_string(k));
                SysFreeString(s);
                continue;
            }
            element.vt = c.vt;
            // The members of the variant's union share one address, and llVal is wide enough for
            // the largest element type in the table. With vt set beforehand, the variant is then
            // valid whatever the type.
            ASSERT_EQ(SafeArrayGetElement(data.parray, &k, &element.llVal), S_OK);
            ASSERT_EQ(element.ChangeType(VT_R8), S_OK);
            // Elements hold their own index. As a byte, index 299 becomes 299 & 0xFF = 43.
            EXPECT_EQ(element.dblVal, double(c.vt == VT_UI1 ? k & 0xFF : k)) << c.type << " element " << k;
        }
        // The array was handed over: a second call gives the type alone.
        comrt::Variant second;
        ASSERT_EQ(r->GetExtendedData(&type, &second), S_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(second.vt, VT_EMPTY);
    }
}

// A request the device rejects still counts as a successful exchange: the call gives S_OK, and the
// error is in the reply, as its message code, then the code of the rejected request, then a text.
TEST_F(Commands, ErrorRepliesAreRepliesToRead) {
    struct Case {
        LONG code;
        std::initializer_list<std::pair<LONG, LONG>> route;
        LONG error;
        const char* text;
    } cases[] = {
        {0x1ABC, {}, 0x4001, "unknown request"},
        {kEcho, {{VortaRoutingType_Module, 1}}, 0x4005, "unknown destination"},
        {kEcho, {{VortaRoutingType_Recorder, 1}, {VortaRoutingType_Channel, 9}}, 0x4005, "unknown destination"},
        {kEcho, {{VortaRoutingType_Recorder, 1}}, 0x4002, "layout letters are I, D, S, B"},
    };
    for (const Case& c : cases) {
        // Module 1 and channel 9 are accepted as routing steps; that no such destination exists
        // comes out when the device answers.
        ComPtr<IDrvCtrlCommand> cmd = Allocate(c.code, c.route);
        // Q is no layout letter, which is what the last case needs. The two cases with an unknown
        // destination carry it too and still give 0x4005, so the destination is judged before the
        // layout.
        ASSERT_EQ(cmd->AddStringParameter(Text("Q").Get()), S_OK);
        ComPtr<IDrvCtrlReply> r = Exchange(cmd.Get());
        ASSERT_TRUE(r);
        EXPECT_EQ(Code(r.Get()), c.error);
        EXPECT_EQ(Integer(r.Get()), c.code) << "the request's code";
        EXPECT_EQ(String(r.Get()), c.text);
    }
}

TEST_F(Commands, ATimeOutAndAClosedConnectionGiveAnEmptyReply) {
    // 0x1F00 is kEcho: the simulator swallows this request, so no reply ever comes.
    ASSERT_EQ(mf_->Sim().Set(0, "drop", "0x1F00"), "");
    ComPtr<IDrvCtrlCommand> c = Allocate(kEcho);
    ASSERT_EQ(c->AddStringParameter(Text("").Get()), S_OK);
    // The device's reply time passes (25 s) before the reply object comes back.
    ComPtr<IDrvCtrlReply> lost = Exchange(c.Get());
    ASSERT_TRUE(lost);
    // The code of a reply object that stands for no answer. It has no parameters to read, and its
    // extended data are type 0 and empty.
    EXPECT_EQ(Code(lost.Get()), 0xFFFF);
    LONG v = -1;
    EXPECT_EQ(lost->ReadIntegerParameter(&v), kNoParameter);
    INT type = -1;
    comrt::Variant data;
    ASSERT_EQ(lost->GetExtendedData(&type, &data), S_OK);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(data.vt, VT_EMPTY);

    ASSERT_EQ(mainframe_->Disconnect(), S_OK);
    // The command outlives the connection. Send reports the missing connection as a failure, while
    // SendAndWaitForReply succeeds and hands out an empty reply, as after a time-out.
    EXPECT_EQ(c->Send(), E_FAIL);
    ComPtr<IDrvCtrlReply> none = Exchange(c.Get());
    ASSERT_TRUE(none);
    EXPECT_EQ(Code(none.Get()), 0xFFFF);
}

TEST_F(Commands, ClientValuesAMessageCannotCarryAreRefused) {
    // Taken before the first refusal, since the check at the end covers the whole test.
    const size_t echoes = Seen(kEcho);
    struct Case {
        const char* what;
        std::function<HRESULT(IDrvCtrlCommand*, IKorax3300Command*)> call;
        HRESULT result;
    } cases[] = {
        {"a negative hop index", [](auto* c, auto*) { return c->AddRoutingEntry(VortaRoutingType_Channel, -1); },
         E_INVALIDARG},
        {"a sixth routing step",
         [](auto* c, auto*) {
             // Indexes 0 to 4 fill the five places of a route; the step after the loop is the one
             // too many.
             for (LONG i = 0; i < 5; ++i)
                 if (HRESULT hr = c->AddRoutingEntry(VortaRoutingType_Usr1, i); FAILED(hr)) return hr;
             return c->AddRoutingEntry(VortaRoutingType_Usr1, 5);
         },
         kRouteFull},
        {"32 characters", [](auto* c, auto*) { return c->AddStringParameter(Text(std::string(32, 'x')).Get()); },
         kParameterText},
        {"a zero inside a text",
         [](auto* c, auto*) {
             // The length is given explicitly because a BSTR may contain zeros; taken as a plain C
             // string, this text would end after "ab".
             comrt::BStr s(std::u16string_view(u"ab\0cd", 5));
             return c->AddStringParameter(s.Get());
         },
         kParameterText},
        {"32-bit elements",
         [](auto*, auto* b) {
             return b->AddByteArrayParameter(Bytes({1, 2}, VT_I4));
         },
         kParameterBytes},
        {"no array", [](auto*, auto* b) { return b->AddByteArrayParameter(comrt::Variant::I4(3)); }, kParameterBytes},
        {"two dimensions",
         [](auto*, auto* b) {
             // Two elements in each dimension, lower bound 0. The element type is the right one,
             // so the shape alone is the reason for the refusal.
             SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
             comrt::Variant v;
             v.vt = VT_ARRAY | VT_UI1;
             v.parray = SafeArrayCreate(VT_UI1, 2, bounds);
             return b->AddByteArrayParameter(v);
         },
         kParameterBytes},
        {"more bytes than the block holds",
         [](auto*, auto* b) {
             comrt::Variant v;
             v.vt = VT_ARRAY | VT_UI1;
             // Parameters have 512 - 118 = 394 bytes. With its 16-bit count this array needs 395,
             // one more than there is.
             v.parray = SafeArrayCreateVector(VT_UI1, 0, 393);
             return b->AddByteArrayParameter(v);
         },
         kMessageOverflow},
    };
    for (const Case& c : cases) {
        // A new command for each case, so that a refusal cannot influence the next one.
        ComPtr<IDrvCtrlCommand> cmd = Allocate(kEcho);
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.call(cmd.Get(), As<IKorax3300Command>(cmd).Get()), c.result) << c.what;
        ErrorSeen e = TakeError();
        EXPECT_TRUE(e.present && !e.description.empty()) << c.what;
    }

    // A message that lost a parameter for want of room is never sent, even when later ones fit.
    ComPtr<IDrvCtrlCommand> full = Allocate(kEcho);
    // The layout string and the four texts take 5 * 66 = 330 of the 394 bytes. A sixth string
    // needs 66 but finds 64, however short it is.
    ASSERT_EQ(full->AddStringParameter(Text("SSSSD").Get()), S_OK);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(full->AddStringParameter(Text("x").Get()), S_OK);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(full->AddStringParameter(Text("y").Get()), kMessageOverflow) << "64 bytes are left";
    EXPECT_FALSE(TakeError().description.empty());
    EXPECT_EQ(full->AddDoubleParameter(1.0), S_OK) << "a smaller parameter still fits";
    // The overflow sticks to the command: the double that was accepted afterwards does not make it
    // sendable again. Both ways of sending repeat the code, and no reply object is created, unlike
    // after a time-out.
    EXPECT_EQ(full->Send(), kMessageOverflow);
    ComPtr<IDrvCtrlReply> r;
    EXPECT_EQ(full->SendAndWaitForReply(r.GetAddressOf()), kMessageOverflow);
    EXPECT_FALSE(r);
    EXPECT_EQ(Seen(kEcho), echoes) << "nothing reached the device";
}

// The same exchange as a late-bound client makes it: methods are found by name, and each result,
// the command and reply objects included, comes back in a variant.
TEST_F(Commands, ThroughIDispatch) {
    ComPtr<IDispatch> mainframe = As<IDispatch>(mainframe_);
    comrt::Variant commandV, ignored, replyV, code, where, value;
    ASSERT_EQ(CallByName(mainframe.Get(), "AllocateMessage", {comrt::Variant::I4(kEcho)}, &commandV), S_OK);
    ComPtr<IDispatch> command = Object<IDispatch>(commandV);
    ASSERT_TRUE(command);
    ASSERT_EQ(CallByName(command.Get(), "AddRoutingEntry",
                         {comrt::Variant::I4(VortaRoutingType_Recorder), comrt::Variant::I4(1)}, &ignored),
              S_OK);
    ASSERT_EQ(CallByName(command.Get(), "AddStringParameter", {comrt::Variant::Utf8("D")}, &ignored), S_OK);
    ASSERT_EQ(CallByName(command.Get(), "AddDoubleParameter", {comrt::Variant::R8(6.25)}, &ignored), S_OK);
    ASSERT_EQ(CallByName(command.Get(), "SendAndWaitForReply", {}, &replyV), S_OK);
    ComPtr<IDispatch> reply = Object<IDispatch>(replyV);
    ASSERT_TRUE(reply);
    // The message code is a property, so it is fetched with a property get, not a method call.
    ASSERT_EQ(CallByName(reply.Get(), "MessageCode", {}, &code, true), S_OK);
    EXPECT_EQ(code.lVal, kEcho);
    ASSERT_EQ(CallByName(reply.Get(), "ReadStringParameter", {}, &where), S_OK);
    EXPECT_EQ(comrt::Utf16ToUtf8(comrt::View(where.bstrVal)), "recorder 1");
    ASSERT_EQ(CallByName(reply.Get(), "ReadDoubleParameter", {}, &value), S_OK);
    EXPECT_EQ(value.dblVal, 6.25);
}

}  // namespace
}  // namespace korax3300_test
