// The object base: interface lookup, identity, reference counts, failing construction, module
// lock.
#include <comrt/object.h>

#include "test_objects.h"

#include <gtest/gtest.h>

#include <stdexcept>

using comrt_test::RefCount;

namespace {

// Builds small classes on comrt::Object and watches them through QueryInterface, their reference
// counts and the module lock count. CThings covers interface lookup, CFailing and CThrowing cover
// the two ways construction can fail, and the shared test objects serve for dispatch and lifetime.
// Objects come from MakeObject or CreateObject, and live ones raise the module lock count, so a
// count back at its starting value shows that nothing was left alive.
inline constexpr IID IID_IBaseThing = comrt::ParseGuid("{5E1F0002-0000-4000-8000-000000000001}");
inline constexpr IID IID_IDerivedThing = comrt::ParseGuid("{5E1F0002-0000-4000-8000-000000000002}");
inline constexpr IID IID_IOtherName = comrt::ParseGuid("{5E1F0002-0000-4000-8000-000000000003}");

struct IBaseThing : IUnknown {
    static constexpr const IID& kIID = IID_IBaseThing;
    virtual int Base() = 0;
};
// The nested Base name is what makes a query for IID_IBaseThing succeed, although CThings lists
// only this interface.
struct IDerivedThing : IBaseThing {
    static constexpr const IID& kIID = IID_IDerivedThing;
    using Base = IBaseThing;
    virtual int Derived() = 0;
};
struct IOtherName {  // only an identifier, answered by another part of the object
    static constexpr const IID& kIID = IID_IOtherName;
};

// Also<> answers the identifier of its first type with the pointer of its second, so IOtherName
// needs no part of its own in the object.
class CThings final : public comrt::Object<CThings, IDerivedThing, comrt_test::ITestThing,
                                           comrt::Also<IOtherName, comrt_test::ITestThing>> {
public:
    int Base() override { return 1; }
    int Derived() override { return 2; }
    LONG Value() override { return 3; }
};

TEST(Object, AnswersListedInterfacesTheirBasesAndAliases) {
    ComPtr<CThings> obj;
    ASSERT_EQ(comrt::MakeObject(obj), S_OK);
    IUnknown* identity = obj->ControllingUnknown();
    // Each part of the object that comes from a different base has its own address, so the
    // expected pointers are made with static_cast before they become void*.
    struct {
        const char* what;
        IID iid;
        void* expect;
    } cases[] = {
        {"IUnknown", IID_IUnknown, identity},
        {"listed", IID_IDerivedThing, static_cast<IDerivedThing*>(obj.Get())},
        {"named Base", IID_IBaseThing, static_cast<IBaseThing*>(obj.Get())},
        {"second listed", comrt_test::IID_ITestThing, static_cast<comrt_test::ITestThing*>(obj.Get())},
        {"Also<>", IID_IOtherName, static_cast<comrt_test::ITestThing*>(obj.Get())},
    };
    for (const auto& c : cases) {
        void* p = nullptr;
        const ULONG before = RefCount(identity);
        ASSERT_EQ(obj->QueryInterface(c.iid, &p), S_OK) << c.what;
        EXPECT_EQ(p, c.expect) << c.what;
        EXPECT_EQ(RefCount(identity), before + 1) << c.what << ": QueryInterface adds a reference";
        // Gives back the reference the query added. obj still owns the object, so p stays usable
        // for the next query.
        static_cast<IUnknown*>(p)->Release();
        // Every interface leads back to the same identity.
        IUnknown* back = nullptr;
        ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_PPV_ARGS(&back)), S_OK);
        EXPECT_EQ(back, identity) << c.what;
        back->Release();
    }
    // Starts non-null to show that a failed query clears the output.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(obj->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(Object, DispatchInterfacesAnswerIDispatch) {
    ComPtr<comrt_test::CValueObject> obj;
    ASSERT_EQ(comrt::MakeObject(obj, 5), S_OK);
    ComPtr<IDispatch> disp;
    ASSERT_EQ(obj.As(disp), S_OK);
    EXPECT_EQ(disp.Get(), static_cast<IDispatch*>(obj.Get()));
}

// Takes the result of its second construction step as an argument, so that one class serves for
// both success and failure.
class CFailing final : public comrt::Object<CFailing, comrt_test::ITestThing> {
public:
    explicit CFailing(HRESULT hr) : hr_(hr) {}
    // A failure returned here reaches the caller of CreateObject unchanged, and the object is
    // destroyed.
    HRESULT FinalConstruct() {
        // Handing itself around during construction must not destroy it.
        ControllingUnknown()->AddRef();
        ControllingUnknown()->Release();
        return hr_;
    }
    LONG Value() override { return 0; }

private:
    HRESULT hr_;
};

// The exception must not leave CreateObject; the caller sees E_OUTOFMEMORY, whatever was thrown.
class CThrowing final : public comrt::Object<CThrowing, comrt_test::ITestThing> {
public:
    CThrowing() { throw std::runtime_error("no"); }
    LONG Value() override { return 0; }
};

TEST(Object, ConstructionFailuresAreResultCodesAndLeaveNothingAlive) {
    const long base = comrt::ModuleLockCount();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(comrt::CreateObject<CFailing>(nullptr, comrt_test::IID_ITestThing, &p, E_ACCESSDENIED), E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(comrt::ModuleLockCount(), base) << "the failed object was destroyed";
    EXPECT_EQ(comrt::CreateObject<CThrowing>(nullptr, comrt_test::IID_ITestThing, &p), E_OUTOFMEMORY);
    // Construction succeeds here and only the interface is missing, so the finished object has to
    // be destroyed again; the lock count below shows it.
    EXPECT_EQ(comrt::CreateObject<CFailing>(nullptr, IID_IDispatch, &p, S_OK), E_NOINTERFACE);
    EXPECT_EQ(comrt::ModuleLockCount(), base);

    ComPtr<comrt_test::CThing> outer;
    ASSERT_EQ(comrt::MakeObject(outer), S_OK);
    // Asks for IUnknown, the one interface COM lets an outer object request at creation, so the
    // refusal is about the class and not the identifier.
    EXPECT_EQ(comrt::CreateObject<CFailing>(outer.Get(), IID_IUnknown, &p, S_OK), CLASS_E_NOAGGREGATION)
        << "a class that does not say it may be aggregated is not";
}

TEST(Object, ModuleLockCountsLiveObjects) {
    // Counts are compared with this start value, as other objects in the process may hold locks
    // too.
    const long base = comrt::ModuleLockCount();
    {
        ComPtr<comrt_test::CThing> a, b;
        comrt::MakeObject(a);
        comrt::MakeObject(b);
        EXPECT_EQ(comrt::ModuleLockCount(), base + 2);
        EXPECT_EQ(comrt::ModuleCanUnloadNow(), S_FALSE);
        // A successful TryAddRef adds a reference that a does not know about. Without the Release
        // the object would outlive the block and the last count would stay too high.
        EXPECT_TRUE(a->TryAddRef());
        a->Release();
    }
    EXPECT_EQ(comrt::ModuleLockCount(), base);
}

}  // namespace
