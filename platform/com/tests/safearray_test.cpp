// SAFEARRAY: dimensions and bounds, element layout, ownership of elements, locks.
#include <comrt/safearray.h>

#include "test_objects.h"

#include <gtest/gtest.h>

#include <limits>

using comrt_test::RefCount;

namespace {

TEST(SafeArray, ThreeDimensionsWithLowerBoundsInNaturalOrder) {
    SAFEARRAYBOUND bounds[3] = {{2, 10}, {3, -1}, {4, 5}};  // dim 1: 10..11, dim 2: -1..1, dim 3: 5..8
    comrt::SafeArray a(SafeArrayCreate(VT_I4, 3, bounds));
    ASSERT_TRUE(a);
    EXPECT_EQ(SafeArrayGetDim(a.Get()), 3u);
    EXPECT_EQ(SafeArrayGetElemsize(a.Get()), 4u);
    const LONG lower[] = {10, -1, 5}, upper[] = {11, 1, 8};
    // Dimensions are numbered from 1 while the expectation arrays start at 0, hence d - 1. Numbers
    // 0 and 4, tried below, lie just outside the valid range on either side.
    for (UINT d = 1; d <= 3; ++d) {
        LONG lb = 0, ub = 0;
        ASSERT_EQ(SafeArrayGetLBound(a.Get(), d, &lb), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(a.Get(), d, &ub), S_OK);
        EXPECT_EQ(lb, lower[d - 1]) << "dimension " << d;
        EXPECT_EQ(ub, upper[d - 1]) << "dimension " << d;
    }
    LONG lb;
    EXPECT_EQ(SafeArrayGetLBound(a.Get(), 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(a.Get(), 4, &lb), DISP_E_BADINDEX);

    // Every element gets a distinct value; the first index varies fastest in memory.
    for (LONG k = 5; k <= 8; ++k)
        for (LONG j = -1; j <= 1; ++j)
            for (LONG i = 10; i <= 11; ++i) {
                LONG idx[] = {i, j, k};
                // The three indices take separate decimal digits, so a misplaced element can be
                // read off its value. Adding 1 to j keeps that part in 0..2: for {10, -1, 5} the
                // value is 100005.
                LONG v = i * 10000 + (j + 1) * 100 + k;
                ASSERT_EQ(SafeArrayPutElement(a.Get(), idx, &v), S_OK);
            }
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a.Get(), reinterpret_cast<void**>(&data)), S_OK);
    // The expected offset is (i - 10) + 2 * (j + 1) + 6 * (k - 5), so each step below moves one
    // index and leaves the other two at their lower bounds.
    EXPECT_EQ(data[0], 10 * 10000 + 0 * 100 + 5);
    EXPECT_EQ(data[1], 11 * 10000 + 0 * 100 + 5) << "step in dimension 1 is one element";
    EXPECT_EQ(data[2], 10 * 10000 + 1 * 100 + 5) << "step in dimension 2 is the size of dimension 1";
    EXPECT_EQ(data[6], 10 * 10000 + 0 * 100 + 6) << "step in dimension 3 is 2 * 3 elements";
    // Accessing the data locks the array, and a locked array cannot be destroyed, so this must
    // come before a goes out of scope.
    ASSERT_EQ(SafeArrayUnaccessData(a.Get()), S_OK);

    // The opposite corner: offset 1 + 4 + 18 = 23, the last of the 24 elements, read back as
    // 110208.
    LONG idx[] = {11, 1, 8};
    LONG v = 0;
    ASSERT_EQ(SafeArrayGetElement(a.Get(), idx, &v), S_OK);
    EXPECT_EQ(v, 11 * 10000 + 2 * 100 + 8);
}

TEST(SafeArray, IndicesOutsideAnyBoundAreRefused) {
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, -5}};  // 1..3, -5..-4
    comrt::SafeArray a(SafeArrayCreate(VT_R8, 2, bounds));
    ASSERT_TRUE(a);
    // Two valid corners come first, then one step beyond each end of each dimension. The LONG
    // extremes catch a check that subtracts the lower bound in 32 bits: the minimum minus 1 does
    // not fit a LONG.
    struct {
        LONG i, j;
        HRESULT hr;
    } cases[] = {
        {1, -5, S_OK},
        {3, -4, S_OK},
        {0, -5, DISP_E_BADINDEX},
        {4, -5, DISP_E_BADINDEX},
        {1, -6, DISP_E_BADINDEX},
        {1, -3, DISP_E_BADINDEX},
        {std::numeric_limits<LONG>::min(), -5, DISP_E_BADINDEX},
        {std::numeric_limits<LONG>::max(), -5, DISP_E_BADINDEX},
    };
    for (auto& c : cases) {
        LONG idx[] = {c.i, c.j};
        double v = 1.5;
        void* p;
        // All three ways to reach an element must agree on the same index. The results alone are
        // compared; the put comes first, so the get reads an element that was written.
        EXPECT_EQ(SafeArrayPutElement(a.Get(), idx, &v), c.hr) << c.i << "," << c.j;
        EXPECT_EQ(SafeArrayGetElement(a.Get(), idx, &v), c.hr) << c.i << "," << c.j;
        EXPECT_EQ(SafeArrayPtrOfIndex(a.Get(), idx, &p), c.hr) << c.i << "," << c.j;
    }
}

TEST(SafeArray, CreationRefusesWhatItCannotHold) {
    SAFEARRAYBOUND one{4, 0};
    // Each dimension holds one element, so the count of dimensions is the sole reason to refuse
    // this one.
    SAFEARRAYBOUND four[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
    // The element count is close to 2 to the power 96, which also overflows a 64-bit size. A
    // product that wrapped round could pass for a small allocation.
    SAFEARRAYBOUND huge[3] = {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}};
    // The upper bound is lower + count - 1 = 2147483647 + 2 - 1 = 2147483648, one more than a LONG
    // can hold.
    SAFEARRAYBOUND upperOverflows{2, std::numeric_limits<LONG>::max()};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr) << "no dimensions";
    EXPECT_EQ(SafeArrayCreate(VT_I4, 4, four), nullptr) << "more than three dimensions";
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &one), nullptr) << "no element type";
    EXPECT_EQ(SafeArrayCreate(VT_I4, 3, huge), nullptr) << "size does not fit memory";
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, &upperOverflows), nullptr) << "upper bound beyond LONG";
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);

    // Vector takes the count before the lower bound, the reverse of SafeArrayCreateVector. Here
    // that is no elements from 1 on, so the upper bound is 1 + 0 - 1 = 0.
    comrt::SafeArray empty = comrt::SafeArray::Vector(VT_UI1, 0, 1);
    ASSERT_TRUE(empty);
    LONG ub = 0;
    ASSERT_EQ(SafeArrayGetUBound(empty.Get(), 1, &ub), S_OK);
    EXPECT_EQ(ub, 0) << "an empty array's upper bound is one below its lower bound";
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(empty.Get(), &data), S_OK);
    EXPECT_NE(data, nullptr);
    SafeArrayUnaccessData(empty.Get());
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
    comrt::SafeArray a = comrt::SafeArray::Vector(VT_BSTR, 2);
    comrt::BStr mine(u"mine");
    LONG i = 0;
    // A BSTR is passed as the pointer itself, not as its address; SafeArrayGetElement below does
    // take the address of a BSTR.
    ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, mine.Get()), S_OK);
    ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, mine.Get()), S_OK) << "replacing frees the old copy (leak check)";
    BSTR* data;
    ASSERT_EQ(SafeArrayAccessData(a.Get(), reinterpret_cast<void**>(&data)), S_OK);
    // A different pointer shows that the array holds its own copy, so mine and a can each free
    // their string.
    EXPECT_NE(data[0], mine.Get());
    EXPECT_EQ(data[1], nullptr) << "new elements start empty";
    SafeArrayUnaccessData(a.Get());
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a.Get(), &i, &out), S_OK);
    EXPECT_EQ(comrt::View(out), u"mine");
    // The string read out is another copy, and it belongs to the caller.
    SysFreeString(out);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, nullptr), S_OK) << "a null BSTR is a valid value";
}

TEST(SafeArray, VariantAndInterfaceElementsHoldReferences) {
    ComPtr<comrt_test::CThing> thing;
    ASSERT_EQ(comrt::MakeObject(thing, 3), S_OK);
    IUnknown* unk = thing.Get();
    // Later counts are compared with this one, so the test does not depend on how many references
    // the object starts with.
    const ULONG base = RefCount(unk);
    {
        comrt::SafeArray a = comrt::SafeArray::Vector(VT_UNKNOWN, 3);
        LONG i = 0;
        ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, unk), S_OK);
        i = 2;
        ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, unk), S_OK);
        EXPECT_EQ(RefCount(unk), base + 2);
        ASSERT_EQ(SafeArrayPutElement(a.Get(), &i, nullptr), S_OK);
        EXPECT_EQ(RefCount(unk), base + 1) << "an overwritten element is released";
        IUnknown* got = nullptr;
        i = 0;
        ASSERT_EQ(SafeArrayGetElement(a.Get(), &i, &got), S_OK);
        EXPECT_EQ(got, unk);
        // SafeArrayGetElement added a reference for the caller. Without this release the counts
        // below would be one too high.
        got->Release();

        comrt::SafeArray copy;
        ASSERT_EQ(SafeArrayCopy(a.Get(), copy.GetAddressOf()), S_OK);
        // The count was base + 1 with one element of a left, and the copy adds a reference for its
        // own element.
        EXPECT_EQ(RefCount(unk), base + 2);

        comrt::SafeArray vars = comrt::SafeArray::Vector(VT_VARIANT, 2, -1);
        // The variant holds one reference and the element made from it another, which takes the
        // count from base + 2 to base + 4. The indices of vars are -1 and 0.
        comrt::Variant v = comrt::Variant::Unknown(unk);
        i = -1;
        ASSERT_EQ(SafeArrayPutElement(vars.Get(), &i, &v), S_OK);
        EXPECT_EQ(RefCount(unk), base + 4);
        comrt::Variant s = comrt::Variant::Str(u"s");
        i = 0;
        ASSERT_EQ(SafeArrayPutElement(vars.Get(), &i, &s), S_OK);
        comrt::Variant back;
        ASSERT_EQ(SafeArrayGetElement(vars.Get(), &i, &back), S_OK);
        EXPECT_EQ(comrt::View(back.bstrVal), u"s");
        EXPECT_NE(back.bstrVal, s.bstrVal);
    }
    EXPECT_EQ(RefCount(unk), base) << "destroying the arrays released every element";
}

TEST(SafeArray, LocksGuardDestructionAndResizing) {
    // A plain pointer rather than the wrapper, because the test checks the result of
    // SafeArrayDestroy itself.
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
    ASSERT_EQ(SafeArrayLock(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND b{5, 0};
    EXPECT_EQ(SafeArrayRedim(a, &b), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnlock(a), S_OK);
    // The refused unlock must leave the lock count at zero, or the destruction that follows would
    // fail.
    EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED) << "more unlocks than locks";
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    comrt::Variant v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    SafeArrayLock(v.parray);
    // The refused clear has to leave parray in place, since the next line unlocks the array
    // through it.
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    SafeArrayUnlock(v.parray);
}

TEST(SafeArray, RedimChangesOnlyTheLastDimension) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    comrt::SafeArray a(SafeArrayCreate(VT_BSTR, 2, bounds));
    comrt::BStr x(u"x");
    for (LONG j = 0; j < 2; ++j)
        for (LONG i = 0; i < 2; ++i) {
            LONG idx[] = {i, j};
            ASSERT_EQ(SafeArrayPutElement(a.Get(), idx, x.Get()), S_OK);
        }
    // The bound replaces that of dimension 2, so 2 x 2 becomes 2 x 3. The first index varies
    // fastest, so the new elements go at the end: {1, 1} stays at offset 1 + 2 * 1 = 3, and {1, 2}
    // is the new offset 5.
    SAFEARRAYBOUND grow{3, 0};
    ASSERT_EQ(SafeArrayRedim(a.Get(), &grow), S_OK);
    LONG kept[] = {1, 1}, added[] = {1, 2};
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a.Get(), kept, &out), S_OK);
    EXPECT_EQ(comrt::View(out), u"x") << "elements keep their place";
    SysFreeString(out);
    ASSERT_EQ(SafeArrayGetElement(a.Get(), added, &out), S_OK);
    EXPECT_EQ(out, nullptr) << "new elements start empty";
    // Two of the six elements remain. Of the four dropped, {0, 1} and {1, 1} still hold strings,
    // and the index in kept falls outside the bounds.
    SAFEARRAYBOUND shrink{1, 0};
    ASSERT_EQ(SafeArrayRedim(a.Get(), &shrink), S_OK);  // frees the dropped BSTRs (leak check)
    LONG ub;
    SafeArrayGetUBound(a.Get(), 2, &ub);
    EXPECT_EQ(ub, 0);
    EXPECT_EQ(SafeArrayGetElement(a.Get(), kept, &out), DISP_E_BADINDEX);
}

}  // namespace
