// The reusable connection point and container.
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch.h>
#include <comrt/object.h>

#include "test_objects.h"

#include <gtest/gtest.h>

using comrt_test::RefCount;

namespace {

inline constexpr IID IID_IThingEvents = comrt::ParseGuid("{5E1F0003-0000-4000-8000-000000000001}");
inline constexpr IID IID_IOtherEvents = comrt::ParseGuid("{5E1F0003-0000-4000-8000-000000000002}");
struct IThingEvents : IUnknown {
    static constexpr const IID& kIID = IID_IThingEvents;
    virtual HRESULT Changed() = 0;
};

// An event source with two connection points. The first takes the rule and limit under test; the
// second has default settings and is there for the lookups and the enumeration.
class CSource final : public comrt::Object<CSource, comrt_test::ITestThing, comrt::ConnectionPointContainerImpl> {
public:
    CSource(comrt::SinkRule rule, size_t max) {
        // The address is kept while a second point is added and is used long after, so adding
        // points must not move the existing ones.
        point = &AddConnectionPoint(IID_IThingEvents, rule, max);
        AddConnectionPoint(IID_IOtherEvents);
    }
    LONG Value() override { return 0; }
    comrt::ConnectionPoint* point;
};

class CEventSink final : public comrt::Object<CEventSink, IThingEvents> {
public:
    HRESULT Changed() override { return S_OK; }
};

// The default limit of 0 does not shut sinks out: tests that use it connect one or two of them
// successfully.
ComPtr<CSource> Source(comrt::SinkRule rule, size_t max = 0) {
    ComPtr<CSource> s;
    EXPECT_EQ(comrt::MakeObject(s, rule, max), S_OK);
    return s;
}

// Tries the sink rules against a sink of the event interface, one that offers IDispatch, and one
// with neither.
TEST(ConnectionPoint, AdviseFollowsTheSinkRule) {
    ComPtr<CEventSink> eventSink;
    ComPtr<comrt_test::CValueObject> dispatchSink;
    ComPtr<comrt_test::CThing> neither;
    comrt::MakeObject(eventSink);
    comrt::MakeObject(dispatchSink, 0);
    comrt::MakeObject(neither);
    using R = comrt::SinkRule;
    struct {
        R rule;
        IUnknown* sink;
        HRESULT hr;
    } cases[] = {
        {R::EventInterfaceOrDispatch, eventSink->ControllingUnknown(), S_OK},
        {R::EventInterfaceOrDispatch, dispatchSink->ControllingUnknown(), S_OK},
        {R::EventInterfaceOrDispatch, neither->ControllingUnknown(), CONNECT_E_CANNOTCONNECT},
        {R::EventInterface, eventSink->ControllingUnknown(), S_OK},
        {R::EventInterface, dispatchSink->ControllingUnknown(), CONNECT_E_CANNOTCONNECT},
        {R::Dispatch, dispatchSink->ControllingUnknown(), S_OK},
        {R::Dispatch, eventSink->ControllingUnknown(), CONNECT_E_CANNOTCONNECT},
    };
    for (const auto& c : cases) {
        // A new source for each case, so the count below is exactly 1 or 0 and owes nothing to
        // earlier rows.
        ComPtr<CSource> src = Source(c.rule);
        // Starts out nonzero so that the zero expected after a failure must have been written by
        // Advise.
        DWORD cookie = 99;
        EXPECT_EQ(src->point->Advise(c.sink, &cookie), c.hr) << static_cast<int>(c.rule);
        EXPECT_EQ(cookie != 0, c.hr == S_OK) << "cookies are nonzero, and zero on failure";
        EXPECT_EQ(src->point->Count(), c.hr == S_OK ? 1u : 0u);
    }
    ComPtr<CSource> src = Source(R::EventInterfaceOrDispatch);
    DWORD cookie;
    EXPECT_EQ(src->point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(src->point->Advise(eventSink->ControllingUnknown(), nullptr), E_POINTER);
}

// One sink is connected several times. Each connection has its own cookie and its own reference,
// and counts towards the limit of three.
TEST(ConnectionPoint, CookiesLimitsAndUnadvise) {
    ComPtr<CSource> src = Source(comrt::SinkRule::EventInterface, 3);
    ComPtr<CEventSink> sink;
    comrt::MakeObject(sink);
    const ULONG base = RefCount(sink.Get());
    DWORD a, b, c, d;
    ASSERT_EQ(src->point->Advise(sink->ControllingUnknown(), &a), S_OK);
    ASSERT_EQ(src->point->Advise(sink->ControllingUnknown(), &b), S_OK);
    ASSERT_EQ(src->point->Advise(sink->ControllingUnknown(), &c), S_OK);
    EXPECT_TRUE(a != b && b != c && a != c);
    EXPECT_EQ(RefCount(sink.Get()), base + 3) << "each connection holds the sink";
    EXPECT_EQ(src->point->Advise(sink->ControllingUnknown(), &d), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(src->point->Unadvise(b), S_OK);
    EXPECT_EQ(src->point->Unadvise(b), CONNECT_E_NOCONNECTION) << "a cookie is used once";
    EXPECT_EQ(src->point->Unadvise(0), CONNECT_E_NOCONNECTION);
    // Removing b made room below the limit. The new cookie is compared only with a and c, which
    // are still in use; b is free to return.
    ASSERT_EQ(src->point->Advise(sink->ControllingUnknown(), &d), S_OK);
    EXPECT_TRUE(d != a && d != c) << "no cookie is given twice while in use";
    // Ends the last reference to the source while three connections are open, so all three
    // references to the sink must be dropped without any Unadvise.
    src.Reset();
    EXPECT_EQ(RefCount(sink.Get()), base) << "the source's end releases its sinks";
}

TEST(ConnectionPoint, EnumerationIsASnapshotWithReferences) {
    ComPtr<CSource> src = Source(comrt::SinkRule::EventInterface);
    ComPtr<CEventSink> s1, s2;
    comrt::MakeObject(s1);
    comrt::MakeObject(s2);
    DWORD c1, c2;
    src->point->Advise(s1->ControllingUnknown(), &c1);
    src->point->Advise(s2->ControllingUnknown(), &c2);
    ComPtr<IEnumConnections> e;
    ASSERT_EQ(src->point->EnumConnections(e.GetAddressOf()), S_OK);
    src->point->Unadvise(c1);  // after the snapshot: the enumeration still lists it
    CONNECTDATA cd[3] = {};
    ULONG got = 0;
    // Only two of the three requested entries exist. S_FALSE still delivers those two, and got
    // says how many are valid.
    EXPECT_EQ(e->Next(3, cd, &got), S_FALSE) << "fewer than asked";
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(cd[0].dwCookie, c1);
    EXPECT_EQ(cd[1].dwCookie, c2);
    EXPECT_EQ(cd[0].pUnk, static_cast<IUnknown*>(static_cast<IThingEvents*>(s1.Get())));
    // Each entry returned by Next carries a reference of its own, even that of the sink already
    // unadvised, and the caller has to release it.
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();
    EXPECT_EQ(e->Next(2, cd, nullptr), E_POINTER) << "a count is needed when asking for more than one";
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumConnections> clone;
    ASSERT_EQ(e->Clone(clone.GetAddressOf()), S_OK);
    // Asking for a single entry is the case where the count pointer may be null.
    ASSERT_EQ(clone->Next(1, cd, nullptr), S_OK);
    EXPECT_EQ(cd[0].dwCookie, c2) << "a clone continues where its original is";
    cd[0].pUnk->Release();
    // Reset and Skip(1) left one of the two entries ahead, and the clone's Next did not move this
    // enumerator. Skipping five therefore runs past the end.
    EXPECT_EQ(e->Skip(5), S_FALSE);
}

TEST(ConnectionPointContainer, FindsAndListsItsPointsWhichShareItsLife) {
    ComPtr<CSource> src = Source(comrt::SinkRule::EventInterface);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(src.As(cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    const ULONG base = RefCount(src->ControllingUnknown());
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IThingEvents, cp.GetAddressOf()), S_OK);
    EXPECT_EQ(RefCount(src->ControllingUnknown()), base + 1) << "a point keeps its object alive";
    IID iid;
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, IID_IThingEvents);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(cp->GetConnectionPointContainer(back.GetAddressOf()), S_OK);
    // Going from the point back to its container leads to the same interface pointer that the
    // lookup started from.
    EXPECT_EQ(back.Get(), cpc.Get());
    // The point found before is released first, and the failed lookup must then leave the pointer
    // null.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, cp.ReleaseAndGetAddressOf()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp.Get(), nullptr);

    ComPtr<IEnumConnectionPoints> e;
    ASSERT_EQ(cpc->EnumConnectionPoints(e.GetAddressOf()), S_OK);
    IConnectionPoint* points[3] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(3, points, &got), S_FALSE);
    ASSERT_EQ(got, 2u);
    // The points come in the order in which the source's constructor added them, so the second one
    // is IOtherEvents.
    points[1]->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, IID_IOtherEvents);
    points[0]->Release();
    points[1]->Release();
}

}  // namespace
