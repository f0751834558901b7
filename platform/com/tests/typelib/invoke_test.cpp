// ITypeInfo::Invoke on the sample library: arguments in reverse order coerced to the declared
// types, outputs through VT_BYREF variants and pVarResult, property forms, and the errors a
// dispatch caller gets (count, type with the argument's place, the method's own failure).
#include "../test_objects.h"
#include "sample.h"
#include "shape.h"

#include <comrt/comrt.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using comrt::Variant;
using comrt_test::RefCount;
using tlb_test::CShape;
using tlb_test::MakeShape;

std::u16string Wide(const char* s) { return comrt::Utf8ToUtf16(s); }

std::string Text(BSTR b) { return comrt::Utf16ToUtf8(comrt::View(b)); }

// The variant points at the caller's storage and owns nothing, so p must outlive it and really
// hold the type vt names. Clearing the variant leaves the storage alone.
Variant Byref(VARTYPE vt, void* p) {
    Variant v;
    v.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    v.byref = p;
    return v;
}

// Builds a zero-based vector that the returned variant owns. Strings get the decimal text of each
// number and bytes its low eight bits; other types are read straight from the LONG, so they must
// have its size and layout, as VT_I4 does.
Variant Array(VARTYPE vt, std::vector<LONG> values) {
    Variant v;
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v.parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        if (vt == VT_BSTR) {
            comrt::BStr s = comrt::BStr::FromUtf8(std::to_string(values[i]));
            // The array stores a copy, so s may free its own string at the end of the block.
            SafeArrayPutElement(v.parray, &i, s.Get());
        } else if (vt == VT_UI1) {
            BYTE b = static_cast<BYTE>(values[i]);
            SafeArrayPutElement(v.parray, &i, &b);
        } else {
            SafeArrayPutElement(v.parray, &i, &values[i]);
        }
    }
    return v;
}

// The inverse of Array for strings and bytes. Anything that is not VT_BSTR is read into a single
// BYTE, so no wider element type may be passed. A null array gives an empty list, as does an array
// without elements, whose upper bound is below its lower one.
std::vector<LONG> Elements(SAFEARRAY* a) {
    std::vector<LONG> out;
    if (!a) return out;
    VARTYPE vt;
    SafeArrayGetVartype(a, &vt);
    LONG lo, hi;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        if (vt == VT_BSTR) {
            BSTR s = nullptr;
            SafeArrayGetElement(a, &i, &s);
            out.push_back(std::stol(Text(s)));
            SysFreeString(s);
        } else {
            BYTE b;
            SafeArrayGetElement(a, &i, &b);
            out.push_back(b);
        }
    }
    return out;
}

// Calls through the sample library's type info, with the arguments in their natural order.
class Invoke : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with an object of its own and changes to its
    // area or links do not carry over.
    void SetUp() override {
        ASSERT_EQ(LoadTypeLib(Wide(TLB_SAMPLE_PATH).c_str(), lib_.GetAddressOf()), S_OK);
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IShape, shapeInfo_.GetAddressOf()), S_OK);
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_ISolid, solidInfo_.GetAddressOf()), S_OK);
        shape_ = MakeShape();
    }

    // The argument list holds plain VARIANT copies, which free nothing. The Variant objects they
    // come from keep the contents alive: temporaries in a caller's argument list last until the
    // whole call expression ends.
    HRESULT Call(MEMBERID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr,
                 EXCEPINFO* excep = nullptr, ITypeInfo* info = nullptr) {
        // DISPPARAMS lists the last argument first. Of three arguments the first lands in
        // rgvarg[2] and the third in rgvarg[0], and argErr counts in that order.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID put = DISPID_PROPERTYPUT;
        const bool isPut = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
        // A property put must name its new value DISPID_PROPERTYPUT. Named arguments come first in
        // rgvarg, so callers give the value as the last entry of args, which the reversal moves to
        // the front.
        DISPPARAMS params{reversed.data(), isPut ? &put : nullptr, static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
        // No call here has that many arguments, so a remaining 999 means Invoke reported no
        // position.
        argErr = 999;
        return (info ? info : shapeInfo_.Get())->Invoke(Shape(), id, flags, &params, result, excep, &argErr);
    }
    IShape* Shape() { return static_cast<IShape*>(shape_.Get()); }

    ComPtr<ITypeLib> lib_;
    ComPtr<ITypeInfo> shapeInfo_, solidInfo_;
    ComPtr<CShape> shape_;
    UINT argErr = 999;
};

TEST_F(Invoke, InArgumentsAreCoercedToTheDeclaredType) {
    struct Case {
        const char* what;
        Variant factor;
        HRESULT result;
        double size;  // 2.0 scaled by the factor the method received
    };
    // Declared outside the table because the by-reference case stores just its address.
    LONG three = 3;
    // The size column is 2.0 times the factor after conversion: 2.5 rounds to the even 2 and gives
    // 4. In the failing rows it stays 2, since the method is not reached; 1 << 40 is far beyond
    // the 32-bit range.
    const Case cases[] = {
        {"long as is", Variant::I4(3), S_OK, 6},
        {"short widened", [] { Variant v; v.vt = VT_I2; v.iVal = 3; return v; }(), S_OK, 6},
        {"digits in a string", Variant::Utf8("3"), S_OK, 6},
        {"double rounded half to even", Variant::R8(2.5), S_OK, 4},
        {"by reference", Byref(VT_I4, &three), S_OK, 6},
        {"a word", Variant::Utf8("three"), DISP_E_TYPEMISMATCH, 2},
        {"too big for long", Variant::I8(1LL << 40), DISP_E_OVERFLOW, 2},
    };
    for (const Case& c : cases) {
        double size = 2.0;
        BSTR report = nullptr;
        EXPECT_EQ(Call(1, DISPATCH_METHOD, {c.factor, Byref(VT_R8, &size), Byref(VT_BSTR, &report)}), c.result)
            << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        if (FAILED(c.result)) {
            EXPECT_EQ(argErr, 2u) << c.what << ": the first argument is the last entry of rgvarg";
            EXPECT_EQ(report, nullptr) << c.what << ": the method did not run";
        }
        // Frees the method's report after a successful call; after a failed one the pointer is
        // null, which SysFreeString accepts.
        SysFreeString(report);
    }
}

TEST_F(Invoke, OutputsGoToByrefVariantsOfTheirTypeOrToVariantReferences) {
    // [in, out] double through a VARIANT reference holding a long: converted in, delivered as R8.
    Variant size = Variant::I4(2);
    Variant report = Variant::Utf8("old text, freed as the [out] receives the new one");
    ASSERT_EQ(Call(1, DISPATCH_METHOD, {Variant::I4(5), Byref(VT_VARIANT, &size), Byref(VT_VARIANT, &report)}), S_OK);
    // The long 2 was converted to a double for the method, scaled by 5, and the variant took on
    // the declared type instead of going back to VT_I4.
    EXPECT_EQ(size.vt, VT_R8);
    EXPECT_EQ(size.dblVal, 10.0);
    ASSERT_EQ(report.vt, VT_BSTR);
    EXPECT_EQ(Text(report.bstrVal), "scaled by 5");

    // Typed references: the method writes into the caller's storage; an old [out] string is freed.
    double direct = 1.5;
    BSTR text = comrt::AllocBstrUtf8("stale");
    ASSERT_EQ(Call(1, DISPATCH_METHOD, {Variant::I4(2), Byref(VT_R8, &direct), Byref(VT_BSTR, &text)}), S_OK);
    EXPECT_EQ(direct, 3.0);
    EXPECT_EQ(Text(text), "scaled by 2");
    SysFreeString(text);

    struct Bad {
        const char* what;
        Variant size, report;
        UINT argErr;
    };
    LONG wrongType = 0;
    double fine = 1;
    // The positions count from the end: 0 is the report, 1 the size. In the second row both are
    // wrong and the size is the one reported, so arguments are checked in their declared order.
    const Bad bad[] = {
        {"a reference of another type", Byref(VT_R8, &fine), Byref(VT_I4, &wrongType), 0},
        {"a value where a reference belongs", Variant::R8(1), Byref(VT_I4, &wrongType), 1},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(Call(1, DISPATCH_METHOD, {Variant::I4(2), b.size, b.report}), DISP_E_TYPEMISMATCH) << b.what;
        EXPECT_EQ(argErr, b.argErr) << b.what;
    }
}

TEST_F(Invoke, PropertyFormsShareTheirDispatchId) {
    Variant result;
    ASSERT_EQ(Call(0, DISPATCH_PROPERTYPUT, {Variant::Utf8("2.25")}), S_OK);
    EXPECT_EQ(shape_->area, 2.25);
    // Automation callers that cannot tell a method call from a property read set both flags, so
    // the combination must read the property too.
    for (WORD flags : {DISPATCH_PROPERTYGET, static_cast<WORD>(DISPATCH_METHOD | DISPATCH_PROPERTYGET)}) {
        // ReleaseAndGetAddressOf empties the variant first, so the value of the previous round
        // cannot pass for a new result.
        ASSERT_EQ(Call(0, flags, {}, result.ReleaseAndGetAddressOf()), S_OK) << flags;
        EXPECT_EQ(result.vt, VT_R8);
        EXPECT_EQ(result.dblVal, 2.25);
    }
    EXPECT_EQ(Call(0, DISPATCH_PROPERTYGET, {}), S_OK) << "no place for the result is fine";

    // An indexed property: the index first, the new value as the named argument.
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Variant::Utf8("colour"), Variant::Utf8("blue")}), S_OK);
    // The put above became {value, index} after the reversal, with the value as the named entry;
    // the get passes the index alone.
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {Variant::Utf8("colour")}, result.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Text(result.bstrVal), "blue");
}

TEST_F(Invoke, CallsThatDoNotFitTheMemberFail) {
    struct Case {
        const char* what;
        MEMBERID id;
        WORD flags;
        std::vector<DISPID> named;
        std::vector<VARIANT> args;  // reverse order, as passed
        HRESULT result;
    };
    Variant one = Variant::I4(1);
    // Each row breaks one rule. The rows go straight to Invoke because Call adds the named
    // argument of a put itself and could not express a missing or wrong one.
    const Case cases[] = {
        {"a property get called as a method only", 0, DISPATCH_METHOD, {}, {}, DISP_E_MEMBERNOTFOUND},
        {"an id nobody has", 77, DISPATCH_METHOD, {}, {}, DISP_E_MEMBERNOTFOUND},
        {"a put without the named value", 0, DISPATCH_PROPERTYPUT, {}, {one}, DISP_E_PARAMNOTFOUND},
        {"a put naming another argument", 0, DISPATCH_PROPERTYPUT, {5}, {one}, DISP_E_NONAMEDARGS},
        {"named arguments for a method", 8, DISPATCH_METHOD, {0}, {one}, DISP_E_NONAMEDARGS},
        {"too few arguments", 8, DISPATCH_METHOD, {}, {}, DISP_E_BADPARAMCOUNT},
        {"too many arguments", 8, DISPATCH_METHOD, {}, {one, one}, DISP_E_BADPARAMCOUNT},
        {"a counted buffer cannot travel in a VARIANT", 11, DISPATCH_METHOD, {}, {one, one}, DISP_E_BADVARTYPE},
        {"no invoke kind at all", 8, 0, {}, {one}, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        // Copied because DISPPARAMS takes pointers to non-const data and the table is const.
        std::vector<VARIANT> args = c.args;
        std::vector<DISPID> named = c.named;
        DISPPARAMS params{args.data(), named.data(), static_cast<UINT>(args.size()), static_cast<UINT>(named.size())};
        EXPECT_EQ(shapeInfo_->Invoke(Shape(), c.id, c.flags, &params, nullptr, nullptr, &argErr), c.result) << c.what;
    }
}

TEST_F(Invoke, EnumerationsAndScalarsTravelAsTheirVariantTypes) {
    // Starts at a value the method should not return, so reading Lamp_Off proves that the output
    // was written.
    LONG previous = -1;
    Variant green;
    // The enumeration value travels as a short and has to be widened, as an ordinary integer
    // argument would be.
    green.vt = VT_I2;
    green.iVal = Lamp_Green;
    ASSERT_EQ(Call(3, DISPATCH_METHOD, {green, Byref(VT_I4, &previous)}), S_OK);
    EXPECT_EQ(previous, Lamp_Off);
    EXPECT_EQ(shape_->colour, Lamp_Green);

    Variant when;
    when.vt = VT_DATE;
    when.date = 2.5;
    Variant result;
    // The method prints what it received: true as -1, the value of VARIANT_TRUE, and 0x00FF00 as
    // 65280. The digits in the string exceed 32 bits, so they arrive intact only if converted to a
    // wider type.
    ASSERT_EQ(Call(7, DISPATCH_METHOD,
                   {Variant::Bool(true), when, Variant::I4(0x00FF00), Variant::Utf8("123456789012"), Variant::I4(200)},
                   result.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(Text(result.bstrVal), "-1 2.500000 65280 123456789012 200");
    EXPECT_EQ(Call(7, DISPATCH_METHOD,
                   {Variant::Bool(true), when, Variant::I4(0), Variant::I4(0), Variant::I4(300)}, nullptr),
              DISP_E_OVERFLOW);
    // The byte is the last of five arguments, hence position 0.
    EXPECT_EQ(argErr, 0u) << "a byte cannot hold 300";
}

TEST_F(Invoke, InterfacePointersAreQueriedForTheDeclaredInterface) {
    ComPtr<CShape> other = MakeShape();
    IShape* otherShape = static_cast<IShape*>(other.Get());
    const ULONG before = RefCount(otherShape);
    {
        Variant result;
        // The argument is a VT_UNKNOWN, so Invoke has to query it for IShape before the method can
        // take it.
        ASSERT_EQ(Call(4, DISPATCH_METHOD, {Variant::Unknown(otherShape)}, result.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(result.vt, VT_DISPATCH) << "IShape is dual, so it comes back as VT_DISPATCH";
        EXPECT_EQ(static_cast<IUnknown*>(result.pdispVal), static_cast<IUnknown*>(otherShape));
        EXPECT_EQ(shape_->linked.Get(), otherShape);
        // The method kept a reference in linked. It must go before the count is compared below, as
        // must the one in result, which ends with the block.
        shape_->linked.Reset();
    }
    EXPECT_EQ(RefCount(otherShape), before) << "every reference taken for the call was given back";

    // A null object passes as null; an object without IShape is refused.
    Variant nothing;
    nothing.vt = VT_DISPATCH;
    nothing.pdispVal = nullptr;
    Variant self;
    ASSERT_EQ(Call(4, DISPATCH_METHOD, {nothing}, self.ReleaseAndGetAddressOf()), S_OK);
    // Given null, the method returns its own object, which shows that the null reached it instead
    // of being refused.
    EXPECT_EQ(static_cast<IUnknown*>(self.pdispVal), static_cast<IUnknown*>(Shape()));
    ComPtr<comrt_test::CThing> thing;
    comrt::MakeObject(thing);
    // CThing implements ITestThing but not IShape, so the query fails and is reported as a type
    // mismatch on the single argument.
    EXPECT_EQ(Call(4, DISPATCH_METHOD, {Variant::Unknown(thing.Get())}), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
}

TEST_F(Invoke, InOutInterfaceAndStringAreReplacedInPlace) {
    ComPtr<CShape> other = MakeShape();
    IDispatch* held = static_cast<IShape*>(other.Get());
    held->AddRef();  // the caller's reference, which the method replaces and releases
    const ULONG before = RefCount(held);
    BSTR text = comrt::AllocBstrUtf8("in");
    ASSERT_EQ(Call(12, DISPATCH_METHOD, {Byref(VT_DISPATCH, &held), Byref(VT_BSTR, &text)}), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(held), static_cast<IUnknown*>(Shape()));
    // The count taken before the call included the reference in held. The method released it when
    // it put its own object there.
    EXPECT_EQ(RefCount(static_cast<IShape*>(other.Get())), before - 1);
    EXPECT_EQ(Text(text), "swapped in");
    // This reference is to the shape, handed out by the method, and no longer to other.
    held->Release();
    SysFreeString(text);
}

TEST_F(Invoke, ArraysAndFixedArrays) {
    // SAFEARRAY(long) in, SAFEARRAY(BSTR) out, long retval.
    SAFEARRAY* texts = nullptr;
    Variant total;
    ASSERT_EQ(Call(5, DISPATCH_METHOD, {Array(VT_I4, {1, 2, 3}), Byref(VT_ARRAY | VT_BSTR, &texts)},
                   total.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(total.lVal, 6);
    // The method returns the sum and writes the numbers as strings, which Elements turns back into
    // numbers.
    EXPECT_EQ(Elements(texts), (std::vector<LONG>{1, 2, 3}));
    SafeArrayDestroy(texts);
    // The array has been destroyed, and the next call passes this variable as an output again, so
    // it must not keep the old pointer.
    texts = nullptr;
    EXPECT_EQ(Call(5, DISPATCH_METHOD, {Array(VT_BSTR, {1}), Byref(VT_ARRAY | VT_BSTR, &texts)}), DISP_E_TYPEMISMATCH);
    // The input array is the first of two arguments, so its place is 1.
    EXPECT_EQ(argErr, 1u);

    // A fixed array out: as a byte array reference, or into a VARIANT reference.
    SAFEARRAY* bytes = nullptr;
    ASSERT_EQ(Call(9, DISPATCH_METHOD, {Variant::I4(10), Byref(VT_ARRAY | VT_UI1, &bytes)}), S_OK);
    std::vector<LONG> expected;
    // The method fills its 24 bytes by counting up from the argument, so a start of 10 gives 10 to
    // 33.
    for (LONG i = 0; i < 24; ++i) expected.push_back(10 + i);
    EXPECT_EQ(Elements(bytes), expected);
    SafeArrayDestroy(bytes);
    Variant into;
    ASSERT_EQ(Call(9, DISPATCH_METHOD, {Variant::I4(1), Byref(VT_VARIANT, &into)}), S_OK);
    ASSERT_EQ(into.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(Elements(into.parray).size(), 24u);

    // A fixed array in: exactly its number of elements.
    Variant sum;
    ASSERT_EQ(Call(10, DISPATCH_METHOD, {Array(VT_UI1, expected)}, sum.ReleaseAndGetAddressOf()), S_OK);
    // The bytes are 10 + i for i from 0 to 23, so the sum is 240 + 276 = 516.
    EXPECT_EQ(sum.lVal, 24 * 10 + 276);
    // With 23 elements the array is one short, and it is refused rather than padded.
    expected.pop_back();
    EXPECT_EQ(Call(10, DISPATCH_METHOD, {Array(VT_UI1, expected)}), DISP_E_TYPEMISMATCH);
}

TEST_F(Invoke, VariantParametersArriveAsGiven) {
    Variant kind;
    ASSERT_EQ(Call(6, DISPATCH_METHOD, {Variant::Utf8("x")}, kind.ReleaseAndGetAddressOf()), S_OK);
    // The parameter is declared as a VARIANT, so the string is not converted: 8 is VT_BSTR, and
    // the 3 below is VT_I4.
    EXPECT_EQ(Text(kind.bstrVal), "vt 8");
    Variant inner = Variant::I4(4);
    ASSERT_EQ(Call(6, DISPATCH_METHOD, {Byref(VT_VARIANT, &inner)}, kind.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(Text(kind.bstrVal), "vt 3") << "a reference to a VARIANT stands for that VARIANT";
}

TEST_F(Invoke, TheMethodsFailureComesBackWithItsErrorInformation) {
    const Variant code = Variant::I4(static_cast<LONG>(E_ACCESSDENIED));
    EXCEPINFO ex{};
    // The caller gets the method's own code as the result, and scode repeats it next to the
    // description and source.
    ASSERT_EQ(Call(8, DISPATCH_METHOD, {code}, nullptr, &ex), E_ACCESSDENIED);
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    EXPECT_EQ(Text(ex.bstrDescription), "the shape refuses 0x80070005");
    EXPECT_EQ(Text(ex.bstrSource), "Tlb.Shape");
    // The strings of an EXCEPINFO belong to the caller. Those left null need no check before they
    // are freed.
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrHelpFile);
    // The thread's error information is still there for a caller who asks for it.
    ComPtr<IErrorInfo> info;
    // GetErrorInfo also clears the thread's error object, so the second half does not start with
    // this one in place.
    ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);

    // An object that does not vouch for its error information: only the code.
    shape_->supportsErrorInfo = false;
    // The strings in ex were freed above, so the old pointers must be wiped before the structure
    // is used again.
    ex = EXCEPINFO{};
    ASSERT_EQ(Call(8, DISPATCH_METHOD, {code}, nullptr, &ex), E_ACCESSDENIED);
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    EXPECT_EQ(ex.bstrDescription, nullptr);
    // Removes what the failed call may have left on the thread, so that it does not reach a later
    // test.
    SetErrorInfo(0, nullptr);

    EXPECT_EQ(Call(8, DISPATCH_METHOD, {Variant::I4(S_FALSE)}), S_FALSE) << "success codes pass through";
}

TEST_F(Invoke, DerivedInterfaceReachesTheMembersOfItsBase) {
    shape_->area = 4;
    Variant v;
    // Just the type info changes; the object is the same shape. Member 20 is reached through
    // ISolid's description, and member 0 below, the area, is found through its base.
    ASSERT_EQ(Call(20, DISPATCH_PROPERTYGET, {}, v.ReleaseAndGetAddressOf(), nullptr, solidInfo_.Get()), S_OK);
    EXPECT_EQ(v.dblVal, 8.0);
    ASSERT_EQ(Call(0, DISPATCH_PROPERTYGET, {}, v.ReleaseAndGetAddressOf(), nullptr, solidInfo_.Get()), S_OK);
    EXPECT_EQ(v.dblVal, 4.0);
}

// A non-dual interface is still described, and callable through its type info.
class CPlain final : public comrt::Object<CPlain, IPlain> {
public:
    HRESULT Ping(LONG x, LONG* y) override { return *y = x + 1, S_OK; }
};

TEST_F(Invoke, InterfacesOutsideAutomationAreCallableThroughTheirTypeInfo) {
    ComPtr<ITypeInfo> plain;
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IPlain, plain.GetAddressOf()), S_OK);
    ComPtr<CPlain> object;
    comrt::MakeObject(object);
    LONG y = 0;
    // Reversed by hand, output first and input last, because Call passes the fixture's IShape and
    // cannot take another object.
    std::vector<VARIANT> args = {Byref(VT_I4, &y), Variant::I4(41)};
    DISPPARAMS params{args.data(), nullptr, 2, 0};
    ASSERT_EQ(plain->Invoke(static_cast<IPlain*>(object.Get()), 0x60010000, DISPATCH_METHOD, &params, nullptr,
                            nullptr, nullptr),
              S_OK);
    // Ping returned 41 + 1 through the reference.
    EXPECT_EQ(y, 42);
}

}  // namespace
