// Routing through the destination tree, broadcasts, notification bundles (with the damage a
// device may send) and the fan-out of events to receivers.
#include "transport/dispatcher.h"
#include "transport/driver_log.h"
#include "transport/event_source.h"
#include "transport/message_queue.h"
#include "transport/notification_dispatcher.h"
#include "transport/owner_dispatcher.h"
#include "transport/reply.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;

// A destination that records what reached it.
class Recorder : public CDestination {
public:
    // The name is only passed on to the base. What a test looks at is the two lists, which keep
    // the codes in the order of arrival.
    explicit Recorder(std::string name) : CDestination(std::move(name)) {}
    std::vector<uint32_t> messages, broadcasts;

protected:
    void OnMessage(CReply& r) override { messages.push_back(r.Code()); }
    void OnBroadcast(uint32_t code) override { broadcasts.push_back(code); }
};

// An owner of a dispatcher, as the mainframe and recorders are.
struct Owner {
    // A plain count that destroys nothing, so an owner can live on the stack. It starts at 1 for
    // the test's own hold, and a balanced hand-over brings it back to 1.
    int refs = 1;
    std::vector<uint32_t> messages, broadcasts;
    void AddRef() { ++refs; }
    void Release() { --refs; }
    void HandleMessage(CReply& r) { messages.push_back(r.Code()); }
    void HandleBroadcast(uint32_t code) { broadcasts.push_back(code); }
};

// Builds a reply whose header carries a code and a route. The code is big-endian, but each hop is
// a little-endian pair of type and index, 8 bytes long and starting at offset 4: the second hop
// has its type at 12 and its index at 16. With no hops the message is for whichever destination it
// is given to.
std::unique_ptr<CReply> Routed(uint32_t code, std::vector<Hop> hops) {
    auto b = std::make_unique<HeaderBlock>();
    b->fill(0);
    PutBE32(b->data(), code);
    for (size_t i = 0; i < hops.size(); ++i) {
        PutLE32(b->data() + 4 + 8 * i, hops[i].type);
        PutLE32(b->data() + 8 + 8 * i, hops[i].index);
    }
    return std::make_unique<CReply>(std::move(b), SafeArrayHolder());
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        // Each test gets a folder of its own.
        char tmpl[] = "/tmp/dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The first path is that of the module and the second the folder the log is written to.
        LogReset((root_ / "libKorax3300Driver.so").string(), (root_ / "log").string());
    }
    void TearDown() override {
        // The log is closed before its folder is removed, and then reset, so that it no longer
        // points to a folder that is gone.
        LogClose();
        LogReset("", "");
        fs::remove_all(root_);
    }
    std::string Log() {
        // Read as binary, since the tests look for CR LF. A log that was never written gives an
        // empty string.
        std::ifstream in(root_ / "log" / "Korax3300Driver0.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
};

// Each dispatcher takes one hop off the route and passes the message to the destination registered
// under that type and index; with no hop left it handles the message itself. For the third case
// the root finds recorder 1 and the recorder's dispatcher finds channel 2.
TEST_F(DispatchTest, MessagesFollowTheirRouteDownTheTree) {
    Owner mainframe, recorder;
    // Adopt takes over the reference that new gives, so no extra one is left to release.
    auto root = RefPtr<COwnerDispatcher<Owner>>::Adopt(new COwnerDispatcher<Owner>("MainframeDispatcher"));
    // The owners are declared before the dispatchers and so outlive them.
    root->SetOwner(&mainframe);
    auto rec = RefPtr<COwnerDispatcher<Owner>>::Adopt(new COwnerDispatcher<Owner>("RecorderDispatcher"));
    rec->SetOwner(&recorder);
    auto channel = RefPtr<Recorder>::Adopt(new Recorder("ChannelDispatcher"));
    auto slot = RefPtr<Recorder>::Adopt(new Recorder("CReplySlot"));
    root->Register(DestRecorder, 1, rec.Get());
    rec->Register(DestChannel, 2, channel.Get());
    root->Register(DestReplySlot, 5, slot.Get());

    // The receive thread has consumed the first hop before the root sees a message.
    struct {
        std::vector<Hop> route;
        uint32_t code;
        std::vector<uint32_t>* reached;
    } cases[] = {
        {{{DestMainframe, 0}}, 0x3001, &mainframe.messages},
        {{{DestMainframe, 0}, {DestRecorder, 1}}, 0x3002, &recorder.messages},
        {{{DestMainframe, 0}, {DestRecorder, 1}, {DestChannel, 2}}, 0x3003, &channel->messages},
        {{{DestReplySlot, 0}, {DestReplySlot, 5}}, 0x3004, &slot->messages},
    };
    for (auto& c : cases) {
        auto r = Routed(c.code, c.route);
        uint32_t t, i;
        // Stands in for the receive thread. Without it the root would look for the first hop among
        // its own destinations, where it is not registered.
        r->PopHop(&t, &i);
        root->Deliver(*r);
        // Every case has a list of its own, so exactly one entry means that the message arrived,
        // and arrived once.
        ASSERT_EQ(c.reached->size(), 1u) << std::hex << c.code;
        EXPECT_EQ(c.reached->back(), c.code);
    }
    EXPECT_EQ(mainframe.refs, 1);  // each hand-over's reference was released
}

// A lost message is logged with the dispatcher's name, the type in hexadecimal and the index in
// brackets. DestQuiet is the exception: nothing is registered for it either, yet it leaves no
// line.
TEST_F(DispatchTest, UnknownDestinationsAreLoggedUnlessQuiet) {
    auto root = RefPtr<CDispatcher>::Adopt(new CDispatcher("MainframeDispatcher"));
    auto r = Routed(0x3000, {{DestRecorder, 7}});
    root->Deliver(*r);
    auto q = Routed(0x3000, {{DestQuiet, 3}});
    root->Deliver(*q);
    // With an empty route the message stays at the root, which has to report the code because no
    // owner is there to take it.
    auto here = Routed(0x3005, {});
    root->Deliver(*here);  // a plain dispatcher has no handler of its own
    root->DeliverBroadcast(0x0042);
    std::string log = Log();
    EXPECT_NE(log.find("MainframeDispatcher: Unknown destination 0001[7]\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("1002"), std::string::npos);
    EXPECT_NE(log.find("MainframeDispatcher: No handler for message 3005\r\n"), std::string::npos);
    EXPECT_NE(log.find("MainframeDispatcher: No handler for broadcast message 0042\r\n"), std::string::npos);
}

// A broadcast has no route: it goes to all registered destinations and then to the owner.
TEST_F(DispatchTest, BroadcastsReachEveryDestinationThenTheDispatcherItself) {
    Owner mainframe;
    auto root = RefPtr<COwnerDispatcher<Owner>>::Adopt(new COwnerDispatcher<Owner>("MainframeDispatcher"));
    root->SetOwner(&mainframe);
    auto a = RefPtr<Recorder>::Adopt(new Recorder("a"));
    auto b = RefPtr<Recorder>::Adopt(new Recorder("b"));
    root->Register(DestReplySlot, 1, a.Get());
    root->Register(DestReplySlot, 2, b.Get());
    root->DeliverBroadcast(0xFFFF);
    EXPECT_EQ(a->broadcasts, std::vector<uint32_t>{0xFFFF});
    EXPECT_EQ(b->broadcasts, std::vector<uint32_t>{0xFFFF});
    EXPECT_EQ(mainframe.broadcasts, std::vector<uint32_t>{0xFFFF});

    // Rebind moves a destination; Unregister drops it; Find hands out a reference.
    root->Rebind(a.Get(), DestReplySlot, 9);
    EXPECT_FALSE(root->Find(DestReplySlot, 1));
    EXPECT_EQ(root->Find(DestReplySlot, 9).Get(), a.Get());
    root->Unregister(a.Get());
    EXPECT_FALSE(root->Find(DestReplySlot, 9));
    // Clearing the owner while the dispatcher lives on is allowed; the later broadcast must not
    // reach the old owner, whose list stays at one entry.
    root->SetOwner(nullptr);
    root->DeliverBroadcast(1);  // without an owner nothing happens
    EXPECT_EQ(mainframe.broadcasts.size(), 1u);
}

// A bundle's bytes: count, then (length, bytes) per entry.
std::vector<uint8_t> Bundle(uint32_t count, std::vector<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> b(4);
    PutLE32(b.data(), count);
    for (auto& e : entries) {
        // The position is kept as an offset, because resize may move the bytes. The length is that
        // of the entry alone, without its own four bytes.
        size_t at = b.size();
        b.resize(at + 4);
        PutLE32(b.data() + at, uint32_t(e.size()));
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// An entry starts with two little-endian values, so the shortest one that can be read has 8 bytes;
// rest may be empty.
std::vector<uint8_t> Entry(uint32_t first, uint32_t second, std::vector<uint8_t> rest) {
    std::vector<uint8_t> e(8);
    PutLE32(e.data(), first);
    PutLE32(e.data() + 4, second);
    e.insert(e.end(), rest.begin(), rest.end());
    return e;
}

// Entries before the damage are still handed on. A length or count that leads past the array ends
// the walk, because nothing after it can be located. An entry of 3 bytes is too short for its two
// values, but its length is sound, so it is skipped and the one after it is read.
TEST_F(DispatchTest, NotificationBundlesAreSplitAndDamageIsCutOff) {
    struct {
        const char* what;
        std::vector<uint8_t> bundle;
        std::vector<uint32_t> firsts;  // of the entries handed on
        const char* logged;
    } cases[] = {
        {"no entries", Bundle(0, {}), {}, nullptr},
        {"two entries", Bundle(2, {Entry(1, 10, {1, 2}), Entry(2, 20, {})}), {1, 2}, nullptr},
        {"a length past the array", [] {
             auto b = Bundle(2, {Entry(1, 10, {}), Entry(2, 20, {})});
             // The second length stands at 16: 4 bytes of count, 4 of the first length and 8 of
             // the first entry. It now claims 1000 bytes where 8 are left.
             PutLE32(b.data() + 4 + 12, 1000);
             return b;
         }(),
         {1}, "runs past the end"},
        {"a count larger than the entries", Bundle(5, {Entry(3, 30, {})}), {3}, "starts past the end"},
        {"an entry too short for its values", Bundle(2, {{1, 2, 3}, Entry(4, 40, {9})}), {4}, "too short"},
        {"no count at all", {1, 2}, {}, "has no entry count"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> firsts;
        CNotificationDispatcher::ForEachEntry(c.bundle, [&](const NotificationEntry& e) {
            firsts.push_back(e.first);
            // Every entry is built with a second value ten times the first, so a shifted read of
            // either one shows.
            EXPECT_EQ(e.second, e.first * 10);
        });
        EXPECT_EQ(firsts, c.firsts);
        if (c.logged) {
            // The log grows from case to case, but each case looks for a different text, so an
            // earlier line cannot satisfy a later one.
            EXPECT_NE(Log().find(c.logged), std::string::npos);
        }
    }
}

TEST_F(DispatchTest, TheNotificationDispatcherTakesOnlyBundles) {
    struct Handler : CNotificationHandler {
        std::vector<std::vector<uint8_t>> rests;
        // The bytes are copied, because the array they come from is destroyed by the time Deliver
        // returns.
        void OnNotification(const NotificationEntry& e) override { rests.emplace_back(e.rest.begin(), e.rest.end()); }
    } handler;
    auto d = RefPtr<CNotificationDispatcher>::Adopt(new CNotificationDispatcher);
    d->SetHandler(&handler);
    auto bytes = Bundle(1, {Entry(1, 10, {7, 8, 9})});
    // Both messages carry the same valid bundle and differ only in their code, so it must be the
    // code that keeps the first one from the handler.
    auto make = [&](uint32_t code) {
        auto b = std::make_unique<HeaderBlock>();
        b->fill(0);
        PutBE32(b->data(), code);
        SafeArrayHolder a(SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size())));
        std::memcpy(a->pvData, bytes.data(), bytes.size());
        return std::make_unique<CReply>(std::move(b), std::move(a));
    };
    auto other = make(0x5012);
    d->Deliver(*other);
    EXPECT_TRUE(handler.rests.empty());
    auto bundle = make(kCodeNotification);
    d->Deliver(*bundle);
    ASSERT_EQ(handler.rests.size(), 1u);
    // The handler gets what follows the two leading values, not the whole entry of 11 bytes.
    EXPECT_EQ(handler.rests[0], (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(bundle->BulkData(), nullptr);  // taken and destroyed
}

struct Listener : CEventReceiver {
    virtual void Changed(int) = 0;
};
// Records the values it is called with. The optional function runs inside the call, which lets a
// test change the source in the middle of an event or note the order of the calls.
struct CountingListener : Listener {
    std::vector<int> seen;
    std::function<void()> during;
    void Changed(int v) override {
        seen.push_back(v);
        if (during) during();
    }
};
// Makes the firing of one event callable by the tests; the receivers and the loop over them belong
// to the base.
struct Source : CEventSourceOf<Listener> {
    void FireChanged(int v) { Fire(&Listener::Changed, v); }
};

// The order is that of the entries, not of the time of adding. Removing a leaves its entry empty
// in front of b, and c is put there, so the second event reaches c and then b. Adding a receiver
// twice, or a null one, changes nothing.
TEST(EventSource, ReceiversAreCalledInOrderAndEmptiedEntriesAreReused) {
    Source s;
    CountingListener a, b, c;
    s.AddReceiver(&a);
    s.AddReceiver(&b);
    s.AddReceiver(&a);  // once only
    s.AddReceiver(nullptr);
    s.FireChanged(1);
    EXPECT_EQ(a.seen, std::vector<int>{1});
    EXPECT_EQ(b.seen, std::vector<int>{1});
    s.RemoveReceiver(&a);
    s.AddReceiver(&c);  // takes a's emptied entry, so it is called before b
    std::vector<Listener*> order;
    c.during = [&] { order.push_back(&c); };
    b.during = [&] { order.push_back(&b); };
    s.FireChanged(2);
    EXPECT_EQ(order, (std::vector<Listener*>{&c, &b}));
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(s.ReceiverCount(), 2u);
}

// A removal during an event must not disturb the walk: b stands behind a and still gets the event
// in which a leaves, and only from the next event on is a left out.
TEST(EventSource, AReceiverMayRemoveItselfDuringAnEvent) {
    Source s;
    CountingListener a, b;
    a.during = [&] { s.RemoveReceiver(&a); };
    s.AddReceiver(&a);
    s.AddReceiver(&b);
    s.FireChanged(1);
    s.FireChanged(2);
    EXPECT_EQ(a.seen, std::vector<int>{1});
    EXPECT_EQ(b.seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korax3300

namespace korax3300 {
namespace {

// A root that records the order of deliveries and can hold one delivery until released.
class OrderedRoot : public CDestination {
public:
    // The lists and both flags are shared between the test and the delivering thread, so they are
    // touched only under the mutex.
    OrderedRoot() : CDestination("MainframeDispatcher") {}
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> delivered;
    bool holding = false, released = false;

protected:
    void OnMessage(CReply& r) override {
        std::unique_lock lock(mutex);
        // This one code blocks its delivery. The wait gives up the mutex while it sleeps, so the
        // test can look at the list meanwhile. The code is recorded only after the release, so the
        // list shows the order in which deliveries finish.
        if (r.Code() == 0x5011) {
            holding = true;
            cv.notify_all();
            cv.wait(lock, [this] { return released; });
        }
        delivered.push_back(r.Code());
        cv.notify_all();
    }
    void OnBroadcast(uint32_t) override {}
};

// A reply may skip the queue only when the queue is idle. If it were delivered directly while a
// notification is under way, it would overtake an older message.
TEST(MessageQueue, AReplyGoesAtOnceOnlyWhenNothingIsAheadOfIt) {
    auto root = RefPtr<OrderedRoot>::Adopt(new OrderedRoot);
    auto queue = std::make_shared<CMessageQueue>(root.Get(), true);
    ASSERT_EQ(queue->Start("Que3300"), S_OK);

    // Idle: the reply is delivered on the posting thread, before PostReply returns.
    queue->PostReply(Routed(0x1089, {}));
    {
        std::lock_guard lock(root->mutex);
        // No waiting is needed: PostReply has already delivered it on this thread.
        EXPECT_EQ(root->delivered, std::vector<uint32_t>{0x1089});
    }

    // A notification being delivered: the reply waits behind it.
    queue->Post(Routed(0x5011, {}));
    {
        std::unique_lock lock(root->mutex);
        // Waits until the notification has really reached the root and not merely the queue. The
        // time limit keeps a failure from hanging the test.
        ASSERT_TRUE(root->cv.wait_for(lock, std::chrono::seconds(30), [&] { return root->holding; }));
    }
    queue->PostReply(Routed(0x1099, {}));
    {
        std::unique_lock lock(root->mutex);
        // A direct delivery would already have finished, since PostReply has returned and the
        // mutex was free during the wait. The list therefore proves that the reply was queued.
        EXPECT_EQ(root->delivered, std::vector<uint32_t>{0x1089}) << "not past the notification";
        root->released = true;
        root->cv.notify_all();
        // The wait gives up the mutex, which lets the held delivery go on and the reply follow it.
        ASSERT_TRUE(root->cv.wait_for(lock, std::chrono::seconds(30), [&] { return root->delivered.size() == 3; }));
        EXPECT_EQ(root->delivered, (std::vector<uint32_t>{0x1089, 0x5011, 0x1099})) << "in arrival order";
    }
    queue->Wake();
    // All three messages have been delivered by now, so stopping leaves nothing in the queue.
    queue->Stop(20000);
}

}  // namespace
}  // namespace korax3300
