// What a generic message finds on the wire: the level each route reaches (with or without the
// mainframe hop in front), the echo of every parameter kind written back by the device, the bulk
// pattern of every element type, and the error replies for what the device cannot answer.
#include "generic_requests.h"
#include "message_codes.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korax3300sim {
namespace {

using namespace testing;

// The parameter area is left for the caller, who appends to the returned block with a ParamWriter.
HeaderBlock Request(uint32_t code, std::initializer_list<Hop> route) {
    HeaderBlock h(code);
    h.SetDestination(MakeRoute(route));
    h.SetReplyRoute(MakeRoute({{kDestReplySlot, 0}, {kDestReplySlot, 7}}), 2);
    return h;
}

class Generic : public ::testing::Test {
protected:
    // Each test gets a device of its own, so nothing one test does can show up in the next.
    void SetUp() override {
        MainframeConfig c;
        c.serial = "IES7654321";
        c.name = c.serial;
        host_ = std::make_unique<MemoryHost>(std::move(c), &log_);
        // Taken off first, so that the first ReadMessage in Exchange starts at a reply. A failure
        // here keeps the test body from running.
        ASSERT_TRUE(host_->Read(0));  // the descriptor
    }
    // One request, one reply. A missing reply is recorded as a failure and gives an empty Message,
    // so the caller goes on to its own checks instead of reading an empty optional.
    Message Exchange(const HeaderBlock& request) {
        host_->SendHeader(request);
        auto r = host_->ReadMessage();
        EXPECT_TRUE(r) << "no reply to 0x" << std::hex << request.Code();
        return r ? *r : Message{};
    }
    // An echo of one integer along `route`: the level that answered, or the error reply's code.
    std::string Where(std::initializer_list<Hop> route) {
        HeaderBlock h = Request(kCodeEcho, route);
        ParamWriter w(h);
        // The layout has one letter for each value that follows: "I" announces the single integer
        // 5.
        w.AddString("I");
        w.AddInt(5);
        Message r = Exchange(h);
        // An error becomes text too, so one table column can hold both outcomes: code 16389 reads
        // "error 16389".
        if (r.header.Code() != kCodeEcho) return "error " + std::to_string(r.header.Code());
        ParamReader p(r.header);
        // The reply carries the level's name where the request had the layout, then the values in
        // their order.
        std::string where = p.ReadString().value_or("?");
        EXPECT_EQ(p.ReadInt(), 5);
        return where;
    }

    // Declared before host_, which holds its address: members are destroyed in reverse order, so
    // the log outlives the host.
    std::vector<std::string> log_;
    std::unique_ptr<MemoryHost> host_;
};

constexpr Hop kMf{kDestMainframe, 0};
Hop Rec(uint32_t n) {
    return {kDestRecorder, n};
}
Hop Ch(uint32_t n) {
    return {kDestChannel, n};
}

TEST_F(Generic, EveryRouteReachesItsLevelWithOrWithoutTheMainframeHop) {
    // An initializer_list does not own its hops. The braces below keep them alive as long as
    // `cases` itself, so a Case must not be copied out of this function.
    struct Case {
        std::initializer_list<Hop> route;
        std::string where;
    } cases[] = {
        {{}, "mainframe"},
        {{kMf}, "mainframe"},
        {{Rec(1)}, "recorder 1"},
        {{kMf, Rec(1)}, "recorder 1"},
        {{Rec(1), Ch(2)}, "channel 2"},
        {{kMf, Rec(1), Ch(4)}, "channel 4"},
        // What the device does not have.
        {{Rec(2)}, "error 16389"},
        {{Ch(1)}, "error 16389"},
        {{Rec(1), Ch(5)}, "error 16389"},
        {{Rec(1), Ch(1), Ch(1)}, "error 16389"},
        {{{8, 1}}, "error 16389"},
        {{{kDestMainframe, 3}}, "error 16389"},
        {{kMf, kMf}, "error 16389"},
    };
    // The pointer difference is the row's index, counted from 0: the route {Rec(2)} is case 6. It
    // works only because c is a reference into the array.
    for (const Case& c : cases) EXPECT_EQ(Where(c.route), c.where) << "case " << &c - cases;

    // A request of a level's own table arrives there without the mainframe hop too.
    HeaderBlock h = Request(0x107E, {Rec(1), Ch(3)});
    ParamWriter(h).AddInt(1);
    Message r = Exchange(h);
    ASSERT_EQ(r.header.Code(), 0x107Eu);
    EXPECT_EQ(ParamReader(r.header).ReadDouble(), 1.0) << "the gain point's value";
}

TEST_F(Generic, EchoWritesEveryParameterKindBack) {
    HeaderBlock h = Request(kCodeEcho, {kMf, Rec(1)});
    ParamWriter w(h);
    // Six letters for the six values below, in the same order. Changing a value's kind or place
    // means changing its letter too.
    w.AddString("IIDSBI");
    w.AddInt(-7);
    w.AddInt(-1);  // a boolean true
    w.AddDouble(2.5e-3);
    w.AddString("Rig 3");
    // An odd length, so the integer after it reads back right only if both sides pad the array
    // alike.
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE};
    w.AddBytes(bytes);
    w.AddInt(0x12345678);
    Message r = Exchange(h);
    ASSERT_EQ(r.header.Code(), kCodeEcho);
    ParamReader p(r.header);
    EXPECT_EQ(p.ReadString(), "recorder 1");
    EXPECT_EQ(p.ReadInt(), -7);
    EXPECT_EQ(p.ReadInt(), -1);
    EXPECT_EQ(p.ReadDouble(), 2.5e-3);
    EXPECT_EQ(p.ReadString(), "Rig 3");
    EXPECT_EQ(p.ReadBytes(), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_EQ(p.ReadInt(), 0x12345678) << "the byte array's padding is kept";
    // The first string has 6 characters in the request and 10 in the reply, yet both cursors must
    // end at the same place.
    EXPECT_EQ(p.Cursor(), w.Cursor()) << "the answer takes the room the request took";
}

TEST_F(Generic, EchoRefusesALayoutItCannotFollow) {
    struct Case {
        std::string layout;
        size_t integers;  // written after the layout
    } cases[] = {
        {"IX", 2},      // not a layout letter
        {"P", 0},       // a secret is not echoed
        {"SSSSSS", 0},  // six texts run past the block
    };
    for (const Case& c : cases) {
        HeaderBlock h = Request(kCodeEcho, {});
        ParamWriter w(h);
        w.AddString(c.layout);
        // "IX" gets two integers, so it is the unknown letter that is refused and not a missing
        // value.
        for (size_t i = 0; i < c.integers; ++i) w.AddInt(1);
        Message r = Exchange(h);
        EXPECT_EQ(r.header.Code(), kErrorBadParameters) << c.layout;
        // An error reply names the code of the refused request as its first integer.
        EXPECT_EQ(ParamReader(r.header).ReadInt(), int32_t(kCodeEcho));
    }
}

TEST_F(Generic, BulkPatternOfEveryElementType) {
    struct Case {
        uint32_t type;
        size_t elementBytes;
    } cases[] = {{2, 2}, {3, 4}, {4, 4}, {5, 8}, {17, 1}, {18, 2}, {19, 4}, {20, 8}, {21, 8}};
    for (const Case& c : cases) {
        HeaderBlock h = Request(kCodeBulkPattern, {Rec(1), Ch(1)});
        ParamWriter w(h);
        w.AddInt(int32_t(c.type));
        // More than 256 elements, so the one-byte type 17 has to wrap: its element 299 is 299 &
        // 0xFF = 43.
        w.AddInt(300);
        Message r = Exchange(h);
        ASSERT_EQ(r.header.Code(), kCodeBulkPattern) << c.type;
        ParamReader p(r.header);
        EXPECT_EQ(p.ReadString(), "channel 1");
        EXPECT_EQ(p.ReadInt(), int32_t(c.type));
        EXPECT_EQ(p.ReadInt(), 300);
        ASSERT_TRUE(r.bulk);
        EXPECT_EQ(r.header.BulkType(), c.type);
        EXPECT_EQ(r.header.BulkDims(), (std::array<uint32_t, 3>{300, 0, 0}));
        // Fatal, because the loop below reads through a raw pointer up to element 299.
        ASSERT_EQ(r.bulk->data.size(), 300 * c.elementBytes);
        for (uint32_t k : {0u, 1u, 255u, 299u}) {
            const uint8_t* e = r.bulk->data.data() + k * c.elementBytes;
            // Zeroed first, as narrow elements fill only the low bytes on a little-endian host: a
            // two-byte 2B 01 becomes 299. Types 4 and 5 are read as floating point instead.
            uint64_t raw = 0;
            std::memcpy(&raw, e, c.elementBytes);
            double value;
            if (c.type == 4) {
                float f;
                std::memcpy(&f, e, 4);
                value = f;
            } else if (c.type == 5) {
                std::memcpy(&value, e, 8);
            } else {
                value = double(raw);
            }
            EXPECT_EQ(value, c.type == 17 ? double(k & 0xFF) : double(k)) << c.type << " element " << k;
        }
    }

    // Strings: element k is k in decimal, each a unit count (length + 1) and the units with a zero.
    HeaderBlock h = Request(kCodeBulkPattern, {});
    ParamWriter w(h);
    w.AddInt(8);
    // Twelve elements reach "10" and "11", so the lengths differ within one block.
    w.AddInt(12);
    Message r = Exchange(h);
    ASSERT_TRUE(r.bulk);
    const std::vector<uint8_t>& d = r.bulk->data;
    std::vector<uint8_t> expected;
    // Element 0 is 02 00 30 00 00 00 and element 10 is 03 00 31 00 30 00 00 00. Ten elements of 6
    // bytes and two of 8 make 76 bytes.
    for (int k = 0; k < 12; ++k) {
        std::string text = std::to_string(k);
        expected.push_back(uint8_t(text.size() + 1));
        expected.push_back(0);
        for (char ch : text) expected.insert(expected.end(), {uint8_t(ch), 0});
        expected.insert(expected.end(), {0, 0});
    }
    EXPECT_EQ(d, expected);
}

TEST_F(Generic, BulkPatternRefusesWhatItCannotMake) {
    // The first row has a type that is refused with a fair count. The others use type 3, which the
    // test above shows to work, with a count of zero, below zero, and one above the limit.
    struct Case {
        int32_t type, count;
    } cases[] = {{9, 4}, {3, 0}, {3, -1}, {3, int32_t(kMaxPatternElements) + 1}};
    for (const Case& c : cases) {
        HeaderBlock h = Request(kCodeBulkPattern, {kMf});
        ParamWriter w(h);
        w.AddInt(c.type);
        w.AddInt(c.count);
        Message r = Exchange(h);
        EXPECT_EQ(r.header.Code(), kErrorBadParameters) << c.type << " x " << c.count;
        EXPECT_FALSE(r.bulk);
    }
}

}  // namespace
}  // namespace korax3300sim
