// The simulated mainframe's answers to each request, its pipes, and the effect of each fault
// knob on the wire, driven in memory (no sockets, a test clock).
#include "knobs.h"
#include "message_codes.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace korax3300sim {
namespace {

using namespace testing;
using simbus::FrameKind;

// Drives one simulated mainframe from the host's side, in memory, and checks the frames, messages
// and status that result. A test fills a MainframeConfig, calls Make to build the MemoryHost and
// take its descriptor, then uses Exchange where a reply is due, or SendHeader, AskIn and Read
// where silence, timing or the size of a single transfer is the point. Read(0) returns nothing
// when no frame is ready, which is how the tests prove that the device stayed quiet. The host
// appends to the log that Logged searches, and calling Make again replaces both device and log, so
// table-driven tests start each case afresh.
class Device : public ::testing::Test {
public:
    // An unset serial gets a fixed default and an unset name follows the serial, so tests can
    // expect exact texts such as KORAX3300_IES1234567. The log is emptied before the new host is
    // built, which keeps whatever its construction writes. A failed ASSERT here leaves only Make;
    // the calling test goes on.
    void Make(MainframeConfig c = {}) {
        if (c.serial.empty()) c.serial = "IES1234567";
        if (c.name.empty()) c.name = c.serial;
        log.clear();
        host = std::make_unique<MemoryHost>(std::move(c), &log, trace);
        // The device sends its descriptor unasked as soon as it exists. Taking it here keeps it
        // from being read as the first reply of the test.
        auto d = host->Read(0);  // the descriptor
        ASSERT_TRUE(d);
        descriptor = *d;
    }
    // For requests that must be answered: a missing reply is recorded as a failure and an empty
    // Message comes back, so the caller can carry on without a null check. Requests that are meant
    // to stay unanswered have to go through SendHeader and AskIn instead, or this would fail the
    // test.
    Message Exchange(const HeaderBlock& request) {
        host->SendHeader(request);
        auto r = host->ReadMessage();
        EXPECT_TRUE(r) << "no reply to 0x" << std::hex << request.Code();
        return r ? *r : Message{};
    }
    // Matches a substring of a single line, among the lines written since the last Make. A text
    // that spans two log lines is never found.
    bool Logged(std::string_view text) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Read only by Make, which passes it to the host's constructor, so a test sets it before
    // calling Make.
    bool trace = false;
    // The host keeps a pointer to this vector. It is declared before host so that it is destroyed
    // after it.
    std::vector<std::string> log;
    std::unique_ptr<MemoryHost> host;
    Frame descriptor{};
};

// --- USB identity ---

TEST_F(Device, DescriptorNamesTheKorax3300AndItsFourPipes) {
    Make();
    EXPECT_EQ(descriptor.kind, FrameKind::Descriptor);
    auto d = simbus::DecodeDescriptor(descriptor.payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vendor, 0x04CC);
    EXPECT_EQ(d->product, 0x1B41);
    EXPECT_EQ(d->bcdUSB, 0x0200);
    // These are USB endpoint addresses, where bit 0x80 marks the direction towards the host: 0x01
    // and 0x02 carry requests and their data out, 0x81 and 0x82 carry replies and their data in.
    EXPECT_EQ(d->pipes, (std::vector<uint8_t>{0x01, 0x02, 0x81, 0x82}));
}

TEST_F(Device, DescriptorKnobsChangeWhatTheHostSees) {
    MainframeConfig c;
    c.usbVersion = 0x0110;
    // This set both lacks 0x02 and adds 0x83, so the check shows that the descriptor repeats the
    // configured list as it is and does not merge it with the usual four.
    c.pipes = {0x01, 0x81, 0x83};
    Make(c);
    auto d = simbus::DecodeDescriptor(descriptor.payload);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bcdUSB, 0x0110);
    EXPECT_EQ(d->pipes, c.pipes);
}

TEST_F(Device, VendorRequestsGiveSerialAndModel) {
    MainframeConfig c;
    c.serial = "IES7654321";
    c.model = "KORAX3300";
    Make(c);
    auto serial = host->VendorRead(10, 11);
    ASSERT_TRUE(serial);
    // The serial travels with its terminating zero, 10 characters and 1 byte. The explicit length
    // is needed because a std::string built from the literal alone would stop before that zero.
    EXPECT_EQ(std::string(serial->begin(), serial->end()), std::string("IES7654321\0", 11));
    // Asking for 32 bytes yields only the 10 that exist, without padding. The request for 4 bytes
    // below shows the opposite case: the text is cut and carries no terminator.
    auto model = host->VendorRead(11, 32);
    ASSERT_TRUE(model);
    EXPECT_EQ(std::string(model->begin(), model->end()), std::string("KORAX3300\0", 10));
    auto cut = host->VendorRead(10, 4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(std::string(cut->begin(), cut->end()), "IES7");
    EXPECT_FALSE(host->VendorRead(12, 8)) << "an unknown request stalls";
}

TEST_F(Device, UnknownControlRequestAndMissingPipesStall) {
    Make();
    // The eight bytes are a USB setup packet with little-endian fields: the standard request for
    // the device descriptor, 18 bytes long. The descriptor reaches the host as a frame of its own,
    // so even this standard request is refused here.
    host->Write(FrameKind::ControlIn, 0, std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 18, 0});
    auto f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::TransferError);
    // 0x83 is not among the default pipes. The error frame names the pipe, which lets a host with
    // several transfers under way tell which one failed.
    host->AskIn(0x83, 512);
    f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::TransferError);
    EXPECT_EQ(f->pipe, 0x83);
}

// --- replies and routes ---

TEST_F(Device, ReplyGoesBackOnTheRequestsReplyRoute) {
    Make();
    Message r = Exchange(Request(kCodeReadInfo, 42));
    EXPECT_EQ(r.header.Code(), kCodeReadInfo);
    // The slot given to Request, 42, returns as the last hop of the reply's destination, which is
    // how a host matches replies to requests. The cursor of 0 says that no hop of that route has
    // been used up yet.
    EXPECT_EQ(r.header.Destination(), MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, 42}}));
    EXPECT_EQ(r.header.HopCursor(), 0u);
}

TEST_F(Device, RequestWithoutReplyRouteGetsNoReply) {
    Make();
    // Slot 0 makes Request leave out the reply route. The bulk-in request sent next therefore
    // stays outstanding, and the log-off reply further down is read without another AskIn.
    host->SendHeader(Request(kCodeReadInfo, 0));
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0)) << "a request sent without waiting is not answered";
    // The pending bulk-in request is answered by the next reply.
    host->SendHeader(Request(kCodeLogOff, 3));
    auto f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(HeaderBlock::FromBytes(f->payload).Code(), kCodeLogOff);
}

TEST_F(Device, CloseIsAnsweredWithCloseWithoutAnyRoute) {
    Make();
    Exchange(LogOnRequest("Upgrader", "Upgrader", "x"));
    // The bare header has neither a destination nor a reply route, yet it is answered and it also
    // ends the log-on, as the status shows.
    Message r = Exchange(HeaderBlock(kCodeClose));
    EXPECT_EQ(r.header.Code(), kCodeClose);
    MainframeStatus s;
    host->Model().FillStatus(s);
    EXPECT_FALSE(s.loggedOn);
}

TEST_F(Device, UnknownCodesAndDestinationsGetErrorReplies) {
    Make();
    struct Case {
        const char* what;
        HeaderBlock request;
        uint32_t error;
    } cases[] = {
        {"unknown code", Request(0x1234), kErrorUnknownRequest},
        {"code 1", Request(1), kErrorUnknownRequest},
        {"mainframe request sent to the recorder", Request(kCodeReadInfo), kErrorUnknownRequest},
        {"recorder 7", Request(0x1035), kErrorUnknownDestination},
        {"channel 5 of recorder 1", Request(0x103D), kErrorUnknownDestination},
        {"route not starting at the mainframe", Request(kCodeReadInfo), kErrorUnknownDestination},
    };
    // The indices refer to rows of the table above, so moving a row means changing them too.
    // Recorder 1 exists but does not handle this code, which gives the unknown-request error,
    // whereas recorder 7 and channel 5 do not exist and give the unknown-destination error.
    cases[2].request.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}}));
    cases[3].request.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 7}}));
    cases[4].request.SetDestination(MakeRoute({{kDestMainframe, 0}, {kDestRecorder, 1}, {kDestChannel, 5}}));
    cases[5].request.SetDestination(MakeRoute({{kDestQuiet, 3}}));
    for (Case& c : cases) {
        Message r = Exchange(c.request);
        EXPECT_EQ(r.header.Code(), c.error) << c.what;
        ParamReader pr(r.header);
        // An error reply carries two parameters in this order: the code of the refused request as
        // an integer, then a text. The text is only required to be present, so its wording can
        // change freely.
        EXPECT_EQ(pr.ReadInt(), int32_t(c.request.Code())) << c.what << ": the error names the request";
        EXPECT_TRUE(pr.ReadString().has_value());
    }
}

TEST_F(Device, RequestCutShortGetsBadParameters) {
    Make();
    HeaderBlock h = Request(kCodeFirmwareBlock);
    // The parameter area starts at offset 118 and counts are stored high byte first. A count of
    // 512 bytes after the 2-byte count field would end at 118 + 2 + 512 = 632, beyond the 512-byte
    // header, and must be refused rather than read.
    h.MutableBytes()[118] = 0x02;  // byte count 0x0200: runs past the block
    Message r = Exchange(h);
    EXPECT_EQ(r.header.Code(), kErrorBadParameters);
}

// --- log-on rules ---

TEST_F(Device, LogOnRules) {
    struct Case {
        const char* what;
        std::set<std::string> refused;
        std::optional<std::string> password;
        const char *user, *workstation, *sent;
        uint32_t reply;
    } cases[] = {
        {"anyone by default", {}, std::nullopt, "Upgrader", "Upgrader", "BrindleyZ", kCodeLogOnAccepted},
        {"anonymous", {}, std::nullopt, "", "", "", kCodeLogOnAccepted},
        {"refused user", {"Mallory"}, std::nullopt, "Mallory", "WS", "pw", kErrorLogOnRefused},
        {"other user beside a refused one", {"Mallory"}, std::nullopt, "Alice", "WS", "pw", kCodeLogOnAccepted},
        {"required password given", {}, "s3cret", "Upgrader", "Upgrader", "s3cret", kCodeLogOnAccepted},
        {"required password wrong", {}, "s3cret", "Upgrader", "Upgrader", "s3cre", kErrorLogOnRefused},
        {"required password missing", {}, "s3cret", "Upgrader", "Upgrader", "", kErrorLogOnRefused},
        {"anonymous needs no password", {}, "s3cret", "", "", "", kCodeLogOnAccepted},
    };
    // Each row gets a new device, so a log-on accepted in one row cannot make the status of the
    // next one look right. The status is compared as well as the reply code, which catches a
    // refusal that still left the user logged on. The password "s3cre" shows that a matching
    // beginning is not enough.
    for (const Case& c : cases) {
        MainframeConfig cfg;
        cfg.refusedUsers = c.refused;
        cfg.requiredPassword = c.password;
        Make(cfg);
        Message r = Exchange(LogOnRequest(c.user, c.workstation, c.sent));
        EXPECT_EQ(r.header.Code(), c.reply) << c.what;
        MainframeStatus s;
        host->Model().FillStatus(s);
        EXPECT_EQ(s.loggedOn, c.reply == kCodeLogOnAccepted) << c.what;
    }
}

// A log-on laid out as the driver lays out strings: a string longer than its 32-unit field
// takes the room it needs, so a long password runs on into the parameters the device reads next.
HeaderBlock LongLogOnRequest(std::string_view user, std::string_view password, uint32_t destination = kDestMainframe) {
    HeaderBlock h = Request(kCodeLogOn);
    // Request already addresses the mainframe, so the route is replaced only for another
    // destination.
    if (destination != kDestMainframe) h.SetDestination(MakeRoute({{destination, 0}}));
    auto b = h.MutableBytes();
    size_t at = kParamAreaOffset;
    for (std::string_view text : {user, std::string_view("WS"), password, std::string_view("Korax3300")}) {
        // The unit count is rounded up to an odd number, which makes count field plus text, 2 + 2n
        // bytes, a multiple of 4. "Upgrader" has 8 characters and is sent as 9 units, the last one
        // zero; the 39-character password stays at 39 and has no terminator.
        size_t n = text.size() % 2 ? text.size() : text.size() + 1;
        b[at] = uint8_t(n >> 8);
        b[at + 1] = uint8_t(n);
        // Each character goes into the low byte of a 16-bit unit with the low byte first, while
        // the count before it is stored high byte first. The high bytes are left as they are in
        // the new header.
        for (size_t i = 0; i < text.size(); ++i) b[at + 2 + 2 * i] = uint8_t(text[i]);
        // Up to 31 units a string occupies the fixed 66 bytes. With 39 units it takes 2 + 78 = 80,
        // so the field after it starts at 330 instead of 316. A reader that expects fixed fields
        // looks at 316, inside the password, and finds its end, "3456789", there.
        at += n < 32 ? kStringParamSize : 2 + 2 * n;
    }
    return h;
}

TEST_F(Device, LogOnParametersNeverReachTheTrace) {
    struct Case {
        const char* what;
        HeaderBlock request;
        std::vector<std::string> secrets;
    };
    const std::string longPassword = "Correct-Horse-Battery-Staple-0123456789";  // 39 characters
    // The fragments sample the start, middle and end of the long password, since its end falls
    // into the field read after it and could be shown as another parameter. "55 00 70 00" is "Up"
    // as 16-bit units in hexadecimal, which would reveal a raw dump of the parameters where they
    // are not decoded.
    const Case cases[] = {
        {"a password that fits", LogOnRequest("Upgrader", "Bench7", "s3cret"), {"s3cret", "Upgrader", "Bench7"}},
        {"a wrong password", LogOnRequest("Upgrader", "Bench7", "guess123"), {"guess123", "Bench7"}},
        {"a password longer than its field", LongLogOnRequest("Upgrader", longPassword), {"Correct", "Staple", "6789"}},
        {"a log-on to a destination the device lacks",
         LongLogOnRequest("Upgrader", longPassword, 0x77),
         {"6789", "55 00 70 00"}},
    };
    for (const Case& c : cases) {
        trace = true;
        MainframeConfig cfg;
        cfg.requiredPassword = "s3cret";
        Make(cfg);
        Exchange(c.request);
        // Checked first because the search for secrets below would pass trivially if the log-on
        // had not been traced at all. The asterisks must follow the bracket that closes the route,
        // so the route stays visible while the parameters are masked.
        ASSERT_TRUE(Logged("<- 0x105C")) << c.what << ": the trace shows the log-on";
        EXPECT_TRUE(Logged("] ***")) << c.what;
        for (const std::string& secret : c.secrets) {
            for (const std::string& line : log) {
                if (line.find("0x105C") == std::string::npos) continue;
                EXPECT_EQ(line.find(secret), std::string::npos) << c.what << ": " << line;
            }
        }
    }
}

TEST_F(Device, LogOffEndsTheLogOn) {
    Make();
    Exchange(LogOnRequest("Upgrader", "Upgrader", "x"));
    Message r = Exchange(Request(kCodeLogOff));
    EXPECT_EQ(r.header.Code(), kCodeLogOff);
    MainframeStatus s;
    host->Model().FillStatus(s);
    EXPECT_FALSE(s.loggedOn);
}

// --- settings ---

TEST_F(Device, InformationSettingsReplyLayout) {
    MainframeConfig c;
    c.serial = "IES1234567";
    c.type = "KORAX3300m Memory";
    c.version = {2, 10, 100};
    Make(c);
    HeaderBlock req = Request(kCodeReadInfo);
    ParamWriter(req).AddInt(1);
    Message r = Exchange(req);
    ParamReader pr(r.header);
    EXPECT_EQ(pr.ReadInt(), 0);  // leading integer
    EXPECT_EQ(pr.ReadString(), "KORAX3300_IES1234567");
    EXPECT_EQ(pr.ReadInt(), 0);
    EXPECT_EQ(pr.ReadString(), "IES1234567");
    EXPECT_EQ(pr.ReadInt(), 0);
    EXPECT_EQ(pr.ReadString(), "KORAX3300m Memory");
    EXPECT_EQ(pr.ReadInt(), 0);
    // The third part of the version is padded to five digits, so {2, 10, 100} reads 2.10.00100. A
    // host that parses the text has to accept the leading zeros.
    EXPECT_EQ(pr.ReadString(), "2.10.00100");
    EXPECT_EQ(pr.ReadInt(), 0);
    // Pins the layout to the byte: the area starts at 118, the leading integer takes 4, and each
    // of the four strings takes 66 with a 4-byte integer behind it, which ends at 402.
    EXPECT_EQ(pr.Cursor(), 118u + 4 + 4 * (66 + 4));
}

TEST_F(Device, WrittenInformationIsKeptByMask) {
    Make();
    HeaderBlock w = Request(kCodeWriteInfo);
    ParamWriter pw(w);
    // Bit k of the mask selects the string at position k, counting from 0, so 0xA picks the second
    // and the fourth. The strings that are not selected must still be written, because the device
    // finds each one by its position.
    pw.AddInt(0x2 | 0x8);  // serial number and version only
    pw.AddString("ignored");
    pw.AddString("IES0000042");
    pw.AddString("ignored");
    pw.AddString("3.01.00007");
    Message r = Exchange(w);
    EXPECT_EQ(r.header.Code(), kCodeWriteInfo);
    // The vendor request reports the new serial too, so both ways of asking read the same stored
    // value. The information name below is likewise derived from it and changes along.
    auto serial = host->VendorRead(10, 11);
    EXPECT_EQ(std::string(serial->begin(), serial->end() - 1), "IES0000042");
    Message info = Exchange(Request(kCodeReadInfo));
    ParamReader pr(info.header);
    pr.ReadInt();
    EXPECT_EQ(pr.ReadString(), "KORAX3300_IES0000042");
    pr.ReadInt();
    pr.ReadString();
    pr.ReadInt();
    EXPECT_EQ(pr.ReadString(), "KORAX3300");
    pr.ReadInt();
    EXPECT_EQ(pr.ReadString(), "3.01.00007");

    HeaderBlock bad = Request(kCodeWriteInfo);
    ParamWriter pb(bad);
    pb.AddInt(0x8);
    pb.AddString("");
    pb.AddString("");
    pb.AddString("");
    // With the version bit set, a text that is not a version makes the whole request fail with the
    // bad-parameters error.
    pb.AddString("three");
    EXPECT_EQ(Exchange(bad).header.Code(), kErrorBadParameters);
}

TEST_F(Device, TriggerSettingsAreKeptByMask) {
    Make();
    Message r0 = Exchange(Request(kCodeReadTrigger));
    ParamReader p0(r0.header);
    p0.ReadInt();
    EXPECT_EQ(p0.ReadInt(), 1) << "ExtTrigInMode starts at 1";

    HeaderBlock w = Request(kCodeWriteTrigger);
    ParamWriter pw(w);
    // The first number is the mask and the other four are the values. Mask 0x5 selects the first
    // and third, so 2 and 1 are kept, while both nines are ignored and those settings stay at 0.
    for (int32_t v : {0x1 | 0x4, 2, 9, 1, 9}) pw.AddInt(v);
    Exchange(w);
    Message r = Exchange(Request(kCodeReadTrigger));
    ParamReader pr(r.header);
    pr.ReadInt();
    std::vector<int32_t> values;
    for (int i = 0; i < 4; ++i) {
        values.push_back(*pr.ReadInt());
        EXPECT_EQ(pr.ReadInt(), 0) << "conflict";
    }
    EXPECT_EQ(values, (std::vector<int32_t>{2, 0, 1, 0}));
}

TEST_F(Device, StatusReplyCarriesTemperaturesThenFans) {
    MainframeConfig c;
    c.temperatures = {30, 41, 35, 38, 50};
    c.fans = {{1, 100}, {7, 0}};
    Make(c);
    Message r = Exchange(Request(kCodeStatus));
    ParamReader pr(r.header);
    EXPECT_EQ(pr.ReadInt(), 5);
    std::vector<int32_t> temps;
    // A temperature is the last of three integers in its group. A fan group has four: number and
    // speed come first, then two that are skipped before the next fan.
    for (int i = 0; i < 5; ++i) {
        pr.ReadInt();
        pr.ReadInt();
        temps.push_back(*pr.ReadInt());
    }
    EXPECT_EQ(temps, c.temperatures);
    EXPECT_EQ(pr.ReadInt(), 2);
    EXPECT_EQ(pr.ReadInt(), 1);
    EXPECT_EQ(pr.ReadInt(), 100);
    pr.ReadInt();
    pr.ReadInt();
    EXPECT_EQ(pr.ReadInt(), 7);
    EXPECT_EQ(pr.ReadInt(), 0);
}

// --- pipes ---

TEST_F(Device, ShortBulkInRequestsReadTheHeadTransferInParts) {
    Make();
    host->SendHeader(Request(kCodeReadInfo));
    // A request smaller than the waiting transfer takes 100 bytes and leaves the other 412 at the
    // head of the queue. The next request gets exactly that remainder even though it asks for
    // 1000, because a transfer is not joined with whatever follows it.
    host->AskIn(0x81, 100);
    auto a = host->Read(0);
    host->AskIn(0x81, 1000);
    auto b = host->Read(0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payload.size(), 100u);
    EXPECT_EQ(b->payload.size(), 412u) << "a short transfer: what is left of the 512-byte header";
    EXPECT_EQ(HeaderBlock::FromBytes(a->payload).Code(), kCodeReadInfo);
}

TEST_F(Device, HeaderMayArriveInPiecesAndRequestsMayWaitForData) {
    Make();
    host->AskIn(0x81, 512);  // waits: nothing to send yet
    EXPECT_FALSE(host->Read(0));
    HeaderBlock req = Request(kCodeReadInfo);
    auto bytes = req.Bytes();
    // 100 bytes are not a complete header, so nothing may be handled yet. The remaining 412
    // complete it, and the reply then goes to the bulk-in request that has been waiting since the
    // start.
    host->Write(FrameKind::BulkOut, 0x01, bytes.first(100));
    EXPECT_FALSE(host->Read(0));
    host->Write(FrameKind::BulkOut, 0x01, bytes.subspan(100));
    auto f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 512u);
}

TEST_F(Device, BulkDataOfARequestIsAwaitedOnPipe02) {
    Make();
    HeaderBlock req = Request(0x1234);
    // The header only describes the array; its 1200 bytes follow on pipe 0x02 as 512, 512 and 176.
    // Even a request with an unknown code has to wait for them, otherwise the leftover data would
    // be taken for the data of the next request.
    BulkArray a{3, {300, 0, 0}, std::vector<uint8_t>(1200, 5)};
    req.DescribeBulk(a);
    host->SendHeader(req);
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0)) << "not handled before its data";
    host->Write(FrameKind::BulkOut, 0x02, std::span(a.data).first(512));
    host->Write(FrameKind::BulkOut, 0x02, std::span(a.data).subspan(512, 512));
    EXPECT_FALSE(host->Read(0));
    host->Write(FrameKind::BulkOut, 0x02, std::span(a.data).subspan(1024));
    auto f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(HeaderBlock::FromBytes(f->payload).Code(), kErrorUnknownRequest);
}

// A full IN pipe takes no more requests, as a device NAKs OUT transfers; the host's reads and
// control requests go on, and once it fetches, the waiting requests are answered in order.
TEST_F(Device, AFullInPipeHoldsRequestsUntilTheHostFetchesAndLosesNone) {
    struct Case {
        const char* what;
        uint32_t replyDelayMs;
    };
    for (const Case& c : {Case{"replies at once", 0}, Case{"replies that wait for their delay", 1000}}) {
        MainframeConfig cfg;
        cfg.replyDelayMs = c.replyDelayMs;
        Make(cfg);
        // Each reply is a single header without bulk data, so the division gives the number of
        // replies that fill the pipe. The 300 requests on top of that are the ones that have to be
        // held.
        const uint32_t requests = uint32_t(kMaxQueuedInBytes / kHeaderBlockSize) + 300;
        for (uint32_t i = 1; i <= requests; ++i) host->SendHeader(Request(kCodeReadInfo, i));
        EXPECT_FALSE(host->Closed()) << c.what << ": " << host->Conn().FailReason();
        EXPECT_LE(host->Conn().PendingInBytes(), kMaxQueuedInBytes) << c.what;
        // In the delayed case no reply is due yet, so requests being held here shows that replies
        // waiting for their delay count towards the limit as well.
        EXPECT_GT(host->Conn().HeldBytes(), 0u) << c.what << ": the rest waits";
        auto serial = host->VendorRead(10, 11);
        ASSERT_TRUE(serial) << c.what << ": control reads are answered while the pipe is full";
        host->Advance(std::chrono::milliseconds(c.replyDelayMs));
        for (uint32_t i = 1; i <= requests; ++i) {
            auto r = host->ReadMessage();
            ASSERT_TRUE(r) << c.what << ": reply " << i;
            ASSERT_EQ(r->header.Destination(), MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, i}}))
                << c.what << ": replies in the order of their requests";
            // A held request is taken up only once a fetch has made room, so its delay can begin
            // that late. Moving the clock after each fetch lets those replies come due in turn.
            if (c.replyDelayMs) host->Advance(std::chrono::milliseconds(c.replyDelayMs));
        }
        EXPECT_EQ(host->Conn().PendingInBytes(), 0u) << c.what;
        EXPECT_EQ(host->Conn().HeldBytes(), 0u) << c.what;
    }
}

// A host that sends requests and fetches nothing is dropped before it costs more than a bounded
// amount of memory.
TEST_F(Device, AHostThatFetchesNothingIsDroppedWithBoundedMemory) {
    struct Case {
        const char* what;
        uint32_t replyDelayMs;
    };
    for (const Case& c : {Case{"replies at once", 0}, Case{"replies waiting for their delay", 60000}}) {
        MainframeConfig cfg;
        cfg.replyDelayMs = c.replyDelayMs;
        Make(cfg);
        size_t sent = 0, mostPending = 0, mostHeld = 0;
        // The cap ends the loop if the device never gives up. Slots run from 1 to 1000 and skip 0,
        // because a request with slot 0 gets no reply and would not fill the pipe. Both amounts
        // are sampled after every request, so a brief excess would show too.
        for (; sent < 800000 && !host->Closed(); ++sent) {
            host->SendHeader(Request(kCodeReadInfo, uint32_t(sent % 1000) + 1));
            mostPending = std::max(mostPending, host->Conn().PendingInBytes());
            mostHeld = std::max(mostHeld, host->Conn().HeldBytes());
        }
        ASSERT_TRUE(host->Closed()) << c.what;
        EXPECT_LT(sent, 800000u) << c.what;
        EXPECT_LE(mostPending, kMaxQueuedInBytes) << c.what;
        EXPECT_LE(mostHeld, kMaxHeldBytes) << c.what;
        const std::string& why = host->Conn().FailReason();
        EXPECT_TRUE(host->Conn().Overflowed()) << c.what << ": " << why;
        EXPECT_NE(why.find("while fetching none of the"), std::string::npos) << c.what << ": " << why;
    }
}

TEST_F(Device, ABulkInRequestFloodIsAProtocolError) {
    Make();
    for (size_t i = 0; i < 100000 && !host->Closed(); ++i) host->AskIn(0x81, 512);
    ASSERT_TRUE(host->Closed());
    // Nothing was ever queued for this host, so the connection must not report an overflow.
    // Overflowed separates a host that leaves its replies unfetched from one that breaks the
    // protocol, as this one does.
    EXPECT_FALSE(host->Conn().Overflowed());
    EXPECT_NE(host->Conn().FailReason().find("bulk in requests outstanding on pipe 0x81"), std::string::npos)
        << host->Conn().FailReason();
}

TEST_F(Device, NotificationBundleIsHeaderPlusPaddedBulk) {
    Make();
    std::vector<NotificationEntry> entries = {{7, 3, {0xAA, 0xBB}}, {8, 1, {}}};
    // Sent without any request before it. The host's own test clock is passed along so that the
    // connection and the test agree on the time.
    host->Conn().Send(host->Model().MakeNotification(entries), host->now);
    auto m = host->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.Code(), kCodeNotification);
    EXPECT_EQ(m->header.RemainingHops(), (std::vector<Hop>{{kDestMainframe, 0}, {kDestNotification, 0}}));
    EXPECT_EQ(m->header.BulkType(), 17u);
    // The bulk starts with the number of entries, and all numbers are little-endian. Each entry
    // has a length that does not include itself: 4 + 4 + 2 = 10 for the first, 8 for the second.
    // Entries are packed without gaps, so the second begins at offset 18 and the total is 30. The
    // header announces those 30 bytes, not the padded size on the wire.
    const std::vector<uint8_t> want = {2, 0, 0, 0, 10, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB,
                                       8, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_TRUE(m->bulk);
    EXPECT_EQ(m->bulk->data, want);
    EXPECT_EQ(m->header.BulkByteCount(), want.size());
    EXPECT_EQ(m->header.BulkDims()[0], want.size());
}

TEST_F(Device, DataPipeReplyIsOneTransferOfWholePackets) {
    Make();
    // The 16 bytes subtracted are the entry count, the entry's length and its two numbers, 4 bytes
    // each. The 1300 bytes are padded to three packets of 512, 1536 in all, of which the two reads
    // below take 1024 and 512.
    std::vector<NotificationEntry> big = {{1, 2, std::vector<uint8_t>(1300 - 16, 0x11)}};  // 1300 bulk bytes
    host->Conn().Send(host->Model().MakeNotification(big), host->now);
    host->AskIn(0x81, 512);
    // The header is read and thrown away; only the transfer on the data pipe matters here.
    host->Read(0);
    host->AskIn(0x82, 1024);
    auto whole = host->Read(0);
    host->AskIn(0x82, 512);
    auto rest = host->Read(0);
    ASSERT_TRUE(whole && rest);
    EXPECT_EQ(whole->payload.size(), 1024u);
    EXPECT_EQ(rest->payload.size(), 512u) << "276 bytes of data and the packet's padding";
    EXPECT_EQ(rest->payload[275], 0x11);
    EXPECT_EQ(rest->payload[276], 0);
}

TEST_F(Device, ResetPipeDropsWhatWasQueued) {
    Make();
    host->SendHeader(Request(kCodeReadInfo));
    // A reset does more than lift a halt: the reply already queued on the pipe is discarded, so a
    // host that resets can start again without meeting old answers.
    host->Write(FrameKind::ResetPipe, 0x81, {});
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0));
}

TEST_F(Device, FramesOnlyADeviceSendsEndTheConnection) {
    for (FrameKind k : {FrameKind::Descriptor, FrameKind::BulkInData, FrameKind::ControlData, FrameKind::TransferError}) {
        Make();
        host->Write(k, 0x81, std::vector<uint8_t>(4));
        EXPECT_TRUE(host->Closed()) << int(k);
    }
    Make();
    uint8_t junk[8] = {0x42, 0, 0, 0, 0, 0, 0, 0};
    // The bytes go straight to the connection because the host's Write takes a FrameKind and is
    // meant for well-formed frames.
    host->Conn().Receive(junk, host->now);
    EXPECT_TRUE(host->Conn().Failed());
}

// --- fault knobs, each seen on the wire ---

TEST_F(Device, DropKnobLeavesTheRequestUnanswered) {
    MainframeConfig c;
    c.droppedCodes = {kCodeReadInfo};
    Make(c);
    host->SendHeader(Request(kCodeReadInfo, 1));
    // This bulk-in request outlives the dropped one. The reply to the trigger request answers it,
    // so that reply is read without asking again.
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0));
    host->SendHeader(Request(kCodeReadTrigger, 2));
    auto f = host->Read(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(HeaderBlock::FromBytes(f->payload).Code(), kCodeReadTrigger) << "other codes are answered";
    EXPECT_TRUE(Logged("dropped"));
}

TEST_F(Device, ErrorKnobAnswersWithTheGivenErrorReply) {
    MainframeConfig c;
    c.errorReplies = {{kCodeLogOn, 0x4123}};
    Make(c);
    Message r = Exchange(LogOnRequest("Upgrader", "Upgrader", "x"));
    EXPECT_EQ(r.header.Code(), 0x4123u);
    MainframeStatus s;
    host->Model().FillStatus(s);
    EXPECT_FALSE(s.loggedOn) << "the request was not carried out";
}

// The halt is the connection's: pipe 0x81 answers every bulk-in request with a stall, the one
// already waiting and the later ones, until the host resets it; 0x82 and the requests go on.
TEST_F(Device, StallAtKnobHaltsTheReplyPipeUntilItIsReset) {
    MainframeConfig c;
    // The knob maps a request code to the ordinal of the request that triggers it: the first
    // information request is answered, the second halts the pipe.
    c.stallAt = {{kCodeReadInfo, 2}};
    Make(c);
    Exchange(Request(kCodeReadInfo, 1));
    host->AskIn(0x81, 512);  // waiting when the second request halts the pipe
    host->SendHeader(Request(kCodeReadInfo, 2));
    // The first round reads the stall of the request that was already waiting, the second that of
    // a request made while halted. Each round asks once more, so one stall is still to come after
    // the loop and must be read before the reset, or it would be mistaken for the next reply.
    for (int i = 0; i < 2; ++i) {
        auto f = host->Read(0);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->kind, FrameKind::TransferError) << i;
        EXPECT_EQ(f->pipe, 0x81);
        EXPECT_EQ(simbus::GetU32(f->payload.data()), simbus::kTransferStatusStall);
        host->AskIn(0x81, 512);
    }
    EXPECT_TRUE(Logged("halting pipe 0x81 instead of answering request 0x1089 number 2 (stall-at knob)"));
    host->Read(0);  // the stall of the request asked last
    host->Write(FrameKind::ResetPipe, 0x81, {});
    Message r = Exchange(Request(kCodeReadInfo, 3));
    EXPECT_EQ(r.header.Code(), kCodeReadInfo) << "answered again after the reset";
    // ApplyKnob returns an empty text on success and a message otherwise. The value has the form
    // code:ordinal, and a code without an ordinal is refused. These calls change only the local
    // configuration, not that of the running device.
    EXPECT_EQ(ApplyKnob(c, "stall-at", "0x1075:5"), "");
    EXPECT_EQ(c.stallAt.at(0x1075), 5u);
    EXPECT_NE(ApplyKnob(c, "stall-at", "0x1075"), "");
}

TEST_F(Device, ReplyDelayHoldsRepliesAndKeepsTheirOrder) {
    MainframeConfig c;
    c.replyDelayMs = 300;
    Make(c);
    host->SendHeader(Request(kCodeReadInfo, 1));
    // Config gives access to the live configuration, so the second reply is made without a delay.
    // It must still wait behind the first, or the replies would overtake each other.
    host->Model().Config().replyDelayMs = 0;  // changed while the first reply waits
    host->SendHeader(Request(kCodeReadTrigger, 2));
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0));
    // The limit is exact: nothing at 299 ms, the first reply at 300. The second then follows
    // without any further advance of the clock.
    host->Advance(std::chrono::milliseconds(299));
    EXPECT_FALSE(host->Read(0));
    host->Advance(std::chrono::milliseconds(1));
    auto first = host->Read(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(HeaderBlock::FromBytes(first->payload).Code(), kCodeReadInfo);
    host->AskIn(0x81, 512);
    auto second = host->Read(0);
    ASSERT_TRUE(second);
    EXPECT_EQ(HeaderBlock::FromBytes(second->payload).Code(), kCodeReadTrigger);
}

TEST_F(Device, TakeAndWaitHintKnobsShapeTheBlockReply) {
    struct Case {
        uint32_t take;
        int32_t wait;
        int32_t taken;
    } cases[] = {{392, 0, 392}, {100, 6000000, 100}, {0, 0, 0}};
    for (const Case& c : cases) {
        MainframeConfig cfg;
        cfg.takeBytes = c.take;
        cfg.waitHint = c.wait;
        Make(cfg);
        Message r = Exchange(FirmwareBlockRequest(std::vector<uint8_t>(392, 1)));
        ParamReader pr(r.header);
        EXPECT_EQ(pr.ReadInt(), c.taken);
        EXPECT_EQ(pr.ReadInt(), c.wait);
        MainframeStatus s;
        host->Model().FillStatus(s);
        // The upload grows by the bytes the device says it took, not by those sent: with a take of
        // 100, a block of 392 adds 100. A take of 0 is valid and adds nothing.
        EXPECT_EQ(s.uploadBytes, size_t(c.taken));
    }
}

TEST_F(Device, TakingFewerBytesStillAssemblesTheImage) {
    MainframeConfig c;
    c.takeBytes = 300;
    Make(c);
    std::vector<uint8_t> image = ImageStream(1000, 0x00070301);
    // At 300 bytes per block the 1000 bytes arrive as 300, 300, 300 and 100. Each block has to
    // start where the taken bytes ended rather than where the sent ones did; comparing the whole
    // image below would show any gap or repetition.
    ASSERT_GT(UploadImage(*host, image), 0);
    MainframeStatus s;
    host->Model().FillStatus(s);
    EXPECT_EQ(s.uploadState, "complete");
    EXPECT_EQ(s.pendingImage, image);
}

TEST_F(Device, TakeSequenceGivesEachBlockOfAnUploadItsOwnTake) {
    // Whole blocks but the third: the last block of a 1000-byte image is the one taken short.
    MainframeConfig c;
    ASSERT_EQ(ApplyKnob(c, "take", "392,392,100"), "");
    Make(c);
    std::vector<uint32_t> taken;
    for (int i = 0; i < 4; ++i) {
        Message r = Exchange(FirmwareBlockRequest(std::vector<uint8_t>(392, 1)));
        ParamReader pr(r.header);
        taken.push_back(uint32_t(*pr.ReadInt()));
    }
    EXPECT_EQ(taken, (std::vector<uint32_t>{392, 392, 100, 100})) << "the last number repeats";
    for (auto& [key, value] : ShowKnobs(host->Model().Config())) {
        if (key == "take") {
            EXPECT_EQ(value, "392,392,100");
        }
    }
    struct Refused {
        const char* value;
    } refused[] = {{"393"}, {"100,-1"}, {""}, {"1,,2"}};
    // 393 is one more than a block of 392 bytes holds, -1 is negative, and "1,,2" has a gap in the
    // list. One bad item refuses the entire value.
    for (const Refused& r : refused) EXPECT_NE(ApplyKnob(c, "take", r.value), "") << r.value;
}

// The hostile faults: the first request of the connection is answered as usual, the ones after
// it meet the fault (what a driver must survive).
TEST_F(Device, FaultKnobsSpoilEveryReplyAfterTheCountedRequests) {
    using F = MainframeConfig::Fault;
    struct Case {
        F fault;
        std::function<void(MemoryHost&)> check;  // after the second request was sent
    } cases[] = {
        {F::Stall,
         [](MemoryHost& h) {
             // This bulk-in request stays outstanding, so the second Read needs no further AskIn
             // to show that the close goes unanswered too.
             h.AskIn(0x81, 512);
             EXPECT_FALSE(h.Read(0)) << "no answer";
             h.SendHeader(Request(kCodeClose, 0));
             EXPECT_FALSE(h.Read(0)) << "not even to a close";
         }},
        {F::CutFrame,
         [](MemoryHost& h) {
             h.AskIn(0x81, 512);
             // Read rather than ReadMessage, because the announced 4096 bytes never come and the
             // message cannot be completed.
             auto f = h.Read(0);
             ASSERT_TRUE(f);
             EXPECT_EQ(HeaderBlock::FromBytes(f->payload).BulkByteCount(), 4096u) << "announced";
             h.AskIn(0x82, 4096);
             EXPECT_FALSE(h.Read(0)) << "never sent";
             h.SendHeader(Request(kCodeReadTrigger, 3));
             h.AskIn(0x81, 512);
             EXPECT_FALSE(h.Read(0)) << "and then the device stalls";
         }},
        {F::HugeLength,
         [](MemoryHost& h) {
             h.AskIn(0x81, 512);
             auto f = h.Read(0);
             ASSERT_TRUE(f);
             // The announced length is 16 short of 2 to the power of 32. A driver that rounds it
             // up to whole packets in 32 bits gets 0xFFFFFFF0 + 511, which wraps to 495 and rounds
             // down to 0.
             EXPECT_EQ(HeaderBlock::FromBytes(f->payload).BulkByteCount(), 0xFFFFFFF0u);
             h.AskIn(0x82, 512);
             EXPECT_FALSE(h.Read(0));
         }},
        {F::HopCursor,
         [](MemoryHost& h) {
             auto m = h.ReadMessage();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->header.Code(), kCodeReadInfo);
             // The code is still the right one; only the cursor points far beyond any route. A
             // driver that indexes the route without checking the cursor would read out of bounds.
             EXPECT_EQ(m->header.HopCursor(), 0xFFFFFFFFu);
         }},
        {F::WrongCode,
         [](MemoryHost& h) {
             auto m = h.ReadMessage();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->header.Code(), 0x3FFFu);
         }},
        {F::Flood,
         [](MemoryHost& h) {
             // The 64 notifications take the place of the reply, so a host waiting for its answer
             // has to get past them and then give up by its own timeout.
             for (int i = 0; i < 64; ++i) {
                 auto m = h.ReadMessage();
                 ASSERT_TRUE(m) << i;
                 EXPECT_EQ(m->header.Code(), kCodeNotification) << i;
             }
             h.AskIn(0x81, 512);
             EXPECT_FALSE(h.Read(0)) << "and no reply";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        MainframeConfig config;
        config.fault = c.fault;
        // With a count of 1 the trigger request is answered normally and the information request
        // after it meets the fault. The two codes differ, so the checks can tell which request a
        // reply belongs to.
        config.faultAfter = 1;
        Make(config);
        Message first = Exchange(Request(kCodeReadTrigger, 1));
        EXPECT_EQ(first.header.Code(), kCodeReadTrigger) << "answered before the fault";
        EXPECT_EQ(first.header.HopCursor(), 0u);
        host->SendHeader(Request(kCodeReadInfo, 2));
        c.check(*host);
    }

    // Only requests of fault-code count; a close never does.
    MainframeConfig config;
    config.fault = F::WrongCode;
    // Reaching the count does not start the fault; the next log-on after the counted one does. The
    // information request between the two log-ons is therefore still answered correctly, and after
    // the second one other codes are spoiled as well.
    config.faultAfter = 1;
    config.faultCode = kCodeLogOn;
    Make(config);
    host->SendHeader(Request(kCodeClose, 0));
    EXPECT_EQ(host->ReadMessage()->header.Code(), kCodeClose);
    EXPECT_EQ(Exchange(Request(kCodeReadInfo, 1)).header.Code(), kCodeReadInfo);
    EXPECT_EQ(Exchange(LogOnRequest("", "", "")).header.Code(), kCodeLogOnAccepted) << "the one counted";
    EXPECT_EQ(Exchange(Request(kCodeReadInfo, 2)).header.Code(), kCodeReadInfo) << "not yet";
    EXPECT_EQ(Exchange(LogOnRequest("", "", "", 3)).header.Code(), 0x3FFFu) << "the second log-on starts it";
    EXPECT_EQ(Exchange(Request(kCodeReadInfo, 4)).header.Code(), 0x3FFFu) << "and every request after it";
    host->SendHeader(Request(kCodeClose, 0));
    EXPECT_EQ(host->ReadMessage()->header.Code(), kCodeClose) << "a close is answered as it is";

    // The knobs by name.
    MainframeConfig named;
    EXPECT_EQ(ApplyKnob(named, "fault", "hop-cursor"), "");
    EXPECT_EQ(ApplyKnob(named, "fault-after", "3"), "");
    EXPECT_EQ(ApplyKnob(named, "fault-code", "0x1075"), "");
    EXPECT_EQ(named.fault, F::HopCursor);
    EXPECT_EQ(named.faultAfter, 3u);
    EXPECT_EQ(named.faultCode, 0x1075u);
    EXPECT_NE(ApplyKnob(named, "fault", "explode"), "");
}

TEST_F(Device, DisconnectAfterKnobPullsTheCableAtTheNextBlock) {
    MainframeConfig c;
    c.disconnectAfterBlocks = 2;
    Make(c);
    std::vector<uint8_t> block(392, 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Exchange(FirmwareBlockRequest(block)).header.Code(), kCodeFirmwareBlock);
    host->SendHeader(FirmwareBlockRequest(block));
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0)) << "the third block is not answered";
    // The connection only records what should happen to the device, and its owner carries it out.
    // The test can thus check the action without any socket.
    EXPECT_EQ(host->actions, (std::vector<DeviceAction>{DeviceAction::PullCable}));
    // The model outlives a connection, so a knob left set could pull the cable again after the
    // device is reattached.
    EXPECT_FALSE(host->Model().Config().disconnectAfterBlocks) << "the knob fires once";
}

// --- firmware and reboot ---

TEST_F(Device, RebootRequestAsksForARebootWithoutReply) {
    Make();
    host->SendHeader(HeaderBlock(kCodeReboot));  // the configuration monitor sends it bare
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0));
    // The request yields an action and changes nothing in the model by itself; the version is
    // decided only when Model().Reboot is called.
    EXPECT_EQ(host->actions, (std::vector<DeviceAction>{DeviceAction::Reboot}));
}

TEST_F(Device, CompletionIsKeptAndNotAnswered) {
    Make();
    HeaderBlock h(kCodeCompletion);
    // The message has a destination but no reply route, and its number shows up only in the
    // status.
    h.SetDestination(MakeRoute({{kDestMainframe, 0}}));
    ParamWriter(h).AddInt(37);
    host->SendHeader(h);
    host->AskIn(0x81, 512);
    EXPECT_FALSE(host->Read(0));
    MainframeStatus s;
    host->Model().FillStatus(s);
    EXPECT_EQ(s.completion, 37);
}

TEST_F(Device, RebootDecidesTheVersionFromTheLastUpload) {
    struct Case {
        const char* what;
        std::function<void(Device&)> upload;
        FirmwareVersion after;
        const char* logged;
    } cases[] = {
        {"image with Version record",
         [](Device& t) { UploadImage(*t.host, ImageStream(900, FirmwareVersion{3, 1, 7}.Packed())); },
         {3, 1, 7}, "takes effect"},
        {"complete image survives log-off and close",
         [](Device& t) {
             // The log-off and the close both end the session, yet a complete image must still be
             // there at the reboot. Only an upload that is still incomplete is lost that way, as
             // the cut-short rows show.
             t.Exchange(LogOnRequest("Upgrader", "Upgrader", "x"));
             UploadImage(*t.host, ImageStream(900, FirmwareVersion{3, 1, 7}.Packed()));
             t.Exchange(Request(kCodeLogOff));
             t.Exchange(HeaderBlock(kCodeClose));
         },
         {3, 1, 7}, "takes effect"},
        {"no image", [](Device&) {}, {2, 10, 100}, "no firmware image"},
        {"image without Version record", [](Device& t) { UploadImage(*t.host, ImageStream(900, std::nullopt)); },
         {2, 10, 100}, "no Version record"},
        {"broken image",
         [](Device& t) {
             auto img = ImageStream(900, FirmwareVersion{3, 1, 7}.Packed());
             img[0] = 9;  // unknown record type
             UploadImage(*t.host, img);
         },
         {2, 10, 100}, "broken"},
        {"upload cut short by log-off",
         [](Device& t) {
             auto img = ImageStream(900, FirmwareVersion{3, 1, 7}.Packed());
             t.Exchange(FirmwareBlockRequest(std::span(img).first(392)));
             t.Exchange(Request(kCodeLogOff));
         },
         {2, 10, 100}, "cut short"},
        {"a later cut-short upload overrides a complete one",
         [](Device& t) {
             auto img = ImageStream(900, FirmwareVersion{3, 1, 7}.Packed());
             // The complete image does not serve as a fallback: once a new upload has begun, it
             // alone decides, and its being cut short leaves the running version in place.
             UploadImage(*t.host, img);
             t.Exchange(FirmwareBlockRequest(std::span(img).first(392)));
             // Called directly on the model, in place of a host that goes away in the middle of an
             // upload.
             t.host->Model().SessionEnded("the host closing the connection");
         },
         {2, 10, 100}, "cut short"},
        {"two images in one session: the last counts",
         [](Device& t) {
             UploadImage(*t.host, ImageStream(500, FirmwareVersion{3, 0, 1}.Packed()));
             UploadImage(*t.host, ImageStream(700, FirmwareVersion{3, 0, 2}.Packed()));
         },
         {3, 0, 2}, "takes effect"},
    };
    for (const Case& c : cases) {
        // A new device starts at version 2.10.100, so the rows that expect this version state that
        // the reboot changed nothing. Since several causes end there, the logged text is what
        // tells them apart.
        Make();
        c.upload(*this);
        host->Model().Reboot();
        EXPECT_EQ(host->Model().Config().version, c.after) << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what;
        MainframeStatus s;
        host->Model().FillStatus(s);
        EXPECT_EQ(s.uploadState, "none") << c.what << ": a reboot starts afresh";
    }
}

TEST_F(Device, TraceShowsMessagesReadably) {
    trace = true;
    Make();
    Exchange(Request(kCodeReadInfo, 5));
    // The request shows its destination and its reply route, the hops joined by ">". The reply
    // shows its route and then the decoded parameters, strings in quotes; only the first three are
    // compared, and the rest of the line is left open.
    EXPECT_TRUE(Logged("<- 0x1089 read information settings [to mainframe; reply to slot 0 > slot 5]"));
    EXPECT_TRUE(Logged("-> 0x1089 read information settings [to slot 0 > slot 5] 0, \"KORAX3300_IES1234567\", 0"));
}

}  // namespace
}  // namespace korax3300sim
