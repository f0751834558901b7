// Reading type libraries (attributes, functions, members, names, references), loading them from
// files, registering them, and the IDispatch a server gets from DispatchImpl.
#include "../test_env.h"
#include "painter.h"
#include "sample.h"
#include "shape.h"

#include <comrt/comrt.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using comrt_test::PrivateRegistry;
using tlb_test::CShape;
using tlb_test::MakeShape;

// Returns a temporary string, so the calls below that pass Wide(x).c_str() are valid only because
// the temporary lives until the end of the full expression. Store the string first when the
// pointer must outlast one call.
std::u16string Wide(const char* s) { return comrt::Utf8ToUtf16(s); }

// Loads the sample straight from its file, so it needs no registry entry. GoogleTest allows ASSERT
// macros only in functions returning void, hence EXPECT here: a failed load is recorded, yet the
// test goes on with whatever pointer comes back.
ComPtr<ITypeLib> LoadSample() {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadTypeLib(Wide(TLB_SAMPLE_PATH).c_str(), lib.GetAddressOf()), S_OK);
    return lib;
}

// The result may outlive the library pointer it was asked from. InfoOf(LoadSample().Get(), ...)
// relies on that: the temporary library pointer is gone after the statement, and the type info
// itself keeps the library alive.
ComPtr<ITypeInfo> InfoOf(ITypeLib* lib, REFGUID guid) {
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, info.GetAddressOf()), S_OK);
    return info;
}

// Takes ownership: the string is freed here, so a BSTR can be passed once and must not be touched
// afterwards. The helper of the same name in the proof test leaves its argument alone.
std::string Text(BSTR b) {
    std::string s = comrt::Utf16ToUtf8(comrt::View(b));
    SysFreeString(b);
    return s;
}

// GetErrorInfo hands over the thread's error object and clears it, so a second call without a new
// failure yields an empty string. The comparison is with S_OK and not FAILED, because "no error
// object" is reported as S_FALSE, a success code.
std::string LastErrorDescription() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK) return {};
    BSTR d = nullptr;
    info->GetDescription(&d);
    return Text(d);
}

// ---- Reading ---------------------------------------------------------------------------------

TEST(TypeLibRead, LibraryAttributesAndTypesInDeclarationOrder) {
    ComPtr<ITypeLib> lib = LoadSample();
    ASSERT_TRUE(lib);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_TlbSample);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // Attribute structures belong to the library that filled them and go back through its own
    // release call. The fields are therefore checked before this line.
    lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the documentation of the library itself; indexes from 0 name its types, as
    // in the loop below.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "TlbSample");
    EXPECT_EQ(Text(doc), "Type library test sample");

    // The position in this list is the type's index in the library, so a type added to or moved
    // within the IDL must be moved here as well. The coclass Hidden is listed like the others:
    // being hidden does not take a type out of the enumeration.
    const std::vector<std::pair<std::string, TYPEKIND>> expected = {
        {"LampColour", TKIND_ENUM}, {"IShape", TKIND_INTERFACE}, {"ISolid", TKIND_INTERFACE},
        {"IPlain", TKIND_INTERFACE}, {"_IShapeEvents", TKIND_DISPATCH}, {"Shape", TKIND_COCLASS},
        {"Hidden", TKIND_COCLASS}};
    ASSERT_EQ(lib->GetTypeInfoCount(), expected.size());
    for (UINT i = 0; i < expected.size(); ++i) {
        TYPEKIND kind;
        ASSERT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, expected[i].second) << expected[i].first;
        BSTR n = nullptr;
        lib->GetDocumentation(static_cast<INT>(i), &n, nullptr, nullptr, nullptr);
        EXPECT_EQ(Text(n), expected[i].first);
    }
    ComPtr<ITypeInfo> none;
    // With seven types the valid indexes are 0 to 6, so expected.size() is the first one past the
    // end.
    EXPECT_EQ(lib->GetTypeInfo(expected.size(), none.GetAddressOf()), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IStream, none.GetAddressOf()), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibRead, DualInterfaceAttributesAndTableSize) {
    ComPtr<ITypeLib> lib = LoadSample();
    struct Case {
        const IID* iid;
        WORD funcs;
        WORD slots;
        WORD flags;
    };
    // The function count covers only what an interface declares itself, while the table size
    // includes inherited slots. IUnknown has 3 and IDispatch adds 4, so IShape has 7 + 15 = 22
    // slots, or 176 bytes with 8-byte pointers. ISolid adds one to that, and IPlain sits directly
    // on IUnknown with 3 + 1.
    const Case cases[] = {
        {&IID_IShape, 15, 7 + 15, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {&IID_ISolid, 1, 7 + 15 + 1, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {&IID_IPlain, 1, 3 + 1, 0},
    };
    for (const Case& c : cases) {
        ComPtr<ITypeInfo> info = InfoOf(lib.Get(), *c.iid);
        TYPEATTR* a = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&a), S_OK);
        EXPECT_EQ(a->typekind, TKIND_INTERFACE);
        EXPECT_EQ(a->cFuncs, c.funcs);
        EXPECT_EQ(a->cbSizeVft, c.slots * sizeof(void*));
        EXPECT_EQ(a->wTypeFlags, c.flags);
        // An interface lists just its direct base, so the count is 1 even for ISolid, which has a
        // longer chain above it.
        EXPECT_EQ(a->cImplTypes, 1);
        info->ReleaseTypeAttr(a);
    }
}

TEST(TypeLibRead, FunctionDescriptionsCarryIdsKindsSlotsAndParameterFlags) {
    ComPtr<ITypeInfo> info = InfoOf(LoadSample().Get(), IID_IShape);
    struct Case {
        UINT index;
        MEMBERID memid;
        INVOKEKIND kind;
        SHORT slot;
        std::vector<USHORT> flags;
    };
    // A property's get and put are separate functions that share one member id: indexes 0 and 1
    // both have id 0. The slot is 7 plus the index, since IDispatch takes the first seven, so
    // index 4 is slot 11. A put with two parameters, as at index 4, has an index argument before
    // the new value.
    const Case cases[] = {
        {0, 0, INVOKE_PROPERTYGET, 7, {PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}},
        {1, 0, INVOKE_PROPERTYPUT, 8, {PARAMFLAG_FIN}},
        {2, 1, INVOKE_FUNC, 9, {PARAMFLAG_FIN, PARAMFLAG_FIN | PARAMFLAG_FOUT, PARAMFLAG_FOUT}},
        {4, 2, INVOKE_PROPERTYPUT, 11, {PARAMFLAG_FIN, PARAMFLAG_FIN}},
    };
    for (const Case& c : cases) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(c.index, &f), S_OK);
        EXPECT_EQ(f->memid, c.memid);
        EXPECT_EQ(f->invkind, c.kind);
        EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
        // oVft is an offset in bytes, not a slot number: slot 9 is 72 with 8-byte pointers.
        EXPECT_EQ(f->oVft, c.slot * static_cast<SHORT>(sizeof(void*)));
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
        ASSERT_EQ(f->cParams, static_cast<SHORT>(c.flags.size()));
        for (size_t p = 0; p < c.flags.size(); ++p)
            EXPECT_EQ(f->lprgelemdescParam[p].paramdesc.wParamFlags, c.flags[p]) << "function " << c.index << " param " << p;
        info->ReleaseFuncDesc(f);
    }
    FUNCDESC* f = nullptr;
    // IShape has 15 functions, indexes 0 to 14, so 15 is the first invalid one.
    EXPECT_EQ(info->GetFuncDesc(15, &f), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibRead, ParameterTypesDescribeTheIdlTypes) {
    ComPtr<ITypeInfo> info = InfoOf(LoadSample().Get(), IID_IShape);
    // The returned TYPEDESC is a shallow copy. Its lptdesc and lpadesc still point into the
    // description's storage, which the checks below follow, so releasing the description in here
    // could leave them dangling.
    auto param = [&](UINT func, UINT p) {
        FUNCDESC* f = nullptr;
        EXPECT_EQ(info->GetFuncDesc(func, &f), S_OK);
        return f->lprgelemdescParam[p].tdesc;
    };
    // Scale(long, double*, BSTR*)
    EXPECT_EQ(param(2, 0).vt, VT_I4);
    // Each level of indirection in the IDL is one VT_PTR whose lptdesc leads to the type pointed
    // at. For double* that is VT_PTR and then VT_R8.
    EXPECT_EQ(param(2, 1).vt, VT_PTR);
    EXPECT_EQ(param(2, 1).lptdesc->vt, VT_R8);
    EXPECT_EQ(param(2, 2).lptdesc->vt, VT_BSTR);
    // Link(IShape*, IShape**): pointers to the interface's type info, which GetRefTypeInfo finds.
    const TYPEDESC other = param(6, 0);
    ASSERT_EQ(other.vt, VT_PTR);
    ASSERT_EQ(other.lptdesc->vt, VT_USERDEFINED);
    ComPtr<ITypeInfo> shape;
    // An HREFTYPE has meaning only to the type info that supplied it, so it is resolved through
    // the same info object.
    ASSERT_EQ(info->GetRefTypeInfo(other.lptdesc->hreftype, shape.GetAddressOf()), S_OK);
    TYPEATTR* a = nullptr;
    shape->GetTypeAttr(&a);
    EXPECT_EQ(a->guid, IID_IShape);
    // IShape** has two pointer levels, so the user-defined type is reached after following lptdesc
    // twice.
    EXPECT_EQ(param(6, 1).lptdesc->lptdesc->vt, VT_USERDEFINED);
    // SetColour(LampColour, LampColour*): the enumeration by reference.
    ComPtr<ITypeInfo> colour;
    // The enumeration is passed by value here, so its reference sits in the parameter's own
    // descriptor with no pointer to follow.
    ASSERT_EQ(info->GetRefTypeInfo(param(5, 0).hreftype, colour.GetAddressOf()), S_OK);
    colour->GetTypeAttr(&a);
    EXPECT_EQ(a->typekind, TKIND_ENUM);
    // Sum(SAFEARRAY(long), SAFEARRAY(BSTR)*): element types.
    EXPECT_EQ(param(7, 0).vt, VT_SAFEARRAY);
    EXPECT_EQ(param(7, 0).lptdesc->vt, VT_I4);
    // The second array is passed by pointer: the first lptdesc reaches the SAFEARRAY and the
    // second its element type.
    EXPECT_EQ(param(7, 1).lptdesc->lptdesc->vt, VT_BSTR);
    // Mixed: OLE_COLOR is an unsigned 32-bit value, hyper a 64-bit one.
    EXPECT_EQ(param(9, 2).vt, VT_UI4);
    EXPECT_EQ(param(9, 3).vt, VT_I8);
    // Props([out] unsigned char[24]): a fixed array.
    const TYPEDESC props = param(11, 1);
    // These are ASSERTs where a union member is read next: lpadesc is the valid member only when
    // vt is VT_CARRAY.
    ASSERT_EQ(props.vt, VT_CARRAY);
    EXPECT_EQ(props.lpadesc->tdescElem.vt, VT_UI1);
    EXPECT_EQ(props.lpadesc->cDims, 1);
    EXPECT_EQ(props.lpadesc->rgbounds[0].cElements, 24u);
}

TEST(TypeLibRead, EnumerationMembersAreConstants) {
    ComPtr<ITypeLib> lib = LoadSample();
    ComPtr<ITypeInfo> colour;
    ASSERT_EQ(lib->GetTypeInfo(0, colour.GetAddressOf()), S_OK);
    TYPEATTR* a = nullptr;
    colour->GetTypeAttr(&a);
    ASSERT_EQ(a->cVars, 3);
    // Lamp_Green is 16 and not 2, so reading the member's index in place of its declared value
    // would fail the test.
    const std::pair<const char*, LONG> expected[] = {{"Lamp_Off", 0}, {"Lamp_Red", 1}, {"Lamp_Green", 16}};
    for (UINT i = 0; i < 3; ++i) {
        VARDESC* v = nullptr;
        ASSERT_EQ(colour->GetVarDesc(i, &v), S_OK);
        EXPECT_EQ(v->varkind, VAR_CONST);
        ASSERT_NE(v->lpvarValue, nullptr);
        EXPECT_EQ(v->lpvarValue->vt, VT_I4);
        EXPECT_EQ(v->lpvarValue->lVal, expected[i].second);
        BSTR name = nullptr;
        UINT n = 0;
        ASSERT_EQ(colour->GetNames(v->memid, &name, 1, &n), S_OK);
        EXPECT_EQ(Text(name), expected[i].first);
        colour->ReleaseVarDesc(v);
    }
    BSTR doc = nullptr;
    // MEMBERID_NIL asks about the type as a whole, whereas the memid of a constant asks about that
    // constant.
    colour->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr);
    EXPECT_EQ(Text(doc), "Colours of a lamp");
}

TEST(TypeLibRead, CoclassListsItsInterfacesWithFlags) {
    ComPtr<ITypeLib> lib = LoadSample();
    ComPtr<ITypeInfo> shape = InfoOf(lib.Get(), CLSID_Shape);
    TYPEATTR* a = nullptr;
    shape->GetTypeAttr(&a);
    EXPECT_EQ(a->cImplTypes, 3);
    EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FCANCREATE);
    // The order is that of the coclass declaration. The source interface is a default too, but
    // among sources: IMPLTYPEFLAG_FSOURCE marks it as one the class calls rather than implements.
    const std::pair<const IID*, INT> expected[] = {{&IID_IShape, IMPLTYPEFLAG_FDEFAULT},
                                                   {&IID_ISolid, 0},
                                                   {&DIID__IShapeEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < 3; ++i) {
        HREFTYPE ref;
        ASSERT_EQ(shape->GetRefTypeOfImplType(i, &ref), S_OK);
        ComPtr<ITypeInfo> itf;
        ASSERT_EQ(shape->GetRefTypeInfo(ref, itf.GetAddressOf()), S_OK);
        TYPEATTR* ia = nullptr;
        itf->GetTypeAttr(&ia);
        EXPECT_EQ(ia->guid, *expected[i].first);
        // Starts at a value that matches no expected result, so a call that leaves flags untouched
        // cannot pass for ISolid's 0.
        INT flags = -1;
        ASSERT_EQ(shape->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, expected[i].second);
    }
    ComPtr<ITypeInfo> hidden = InfoOf(lib.Get(), CLSID_Hidden);
    hidden->GetTypeAttr(&a);
    // Masking with both bits checks two things at once: the hidden bit is set and the can-create
    // bit is clear.
    EXPECT_EQ(a->wTypeFlags & (TYPEFLAG_FCANCREATE | TYPEFLAG_FHIDDEN), TYPEFLAG_FHIDDEN);
}

TEST(TypeLibRead, BaseInterfacesLeadToIDispatchAndIUnknown) {
    ComPtr<ITypeLib> lib = LoadSample();
    ComPtr<ITypeInfo> info = InfoOf(lib.Get(), IID_ISolid);
    std::vector<GUID> chain;
    // Each turn records one interface and steps to its base. IUnknown has no base, so the request
    // for its implemented type 0 fails and the loop breaks with info still pointing at IUnknown,
    // which the check after the loop needs.
    while (info) {
        TYPEATTR* a = nullptr;
        info->GetTypeAttr(&a);
        chain.push_back(a->guid);
        HREFTYPE ref;
        if (info->GetRefTypeOfImplType(0, &ref) != S_OK) break;
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(info->GetRefTypeInfo(ref, base.GetAddressOf()), S_OK);
        info = base;
    }
    EXPECT_EQ(chain, (std::vector<GUID>{IID_ISolid, IID_IShape, IID_IDispatch, IID_IUnknown}));
    // The built-in OLE library names its types too.
    ComPtr<ITypeLib> stdole;
    UINT index = 0;
    // info is IUnknown's type info at this point, and its containing library is the built-in one,
    // not the sample.
    ASSERT_EQ(info->GetContainingTypeLib(stdole.GetAddressOf(), &index), S_OK);
    BSTR name = nullptr;
    stdole->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(Text(name), "stdole");
}

TEST(TypeLibRead, DispinterfaceHasPropertiesAndDispatchMethods) {
    ComPtr<ITypeInfo> events = InfoOf(LoadSample().Get(), DIID__IShapeEvents);
    TYPEATTR* a = nullptr;
    events->GetTypeAttr(&a);
    EXPECT_EQ(a->typekind, TKIND_DISPATCH);
    // A dispinterface stores its properties as variables and its methods as functions, unlike a
    // dual interface, where a property shows up as get and put functions.
    EXPECT_EQ(a->cVars, 1);
    EXPECT_EQ(a->cFuncs, 1);
    VARDESC* v = nullptr;
    ASSERT_EQ(events->GetVarDesc(0, &v), S_OK);
    EXPECT_EQ(v->varkind, VAR_DISPATCH);
    EXPECT_EQ(v->memid, 1);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(events->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    EXPECT_EQ(f->memid, 2);
    // Nothing to call through: events are fired at sinks, not invoked on the type.
    DISPPARAMS none{};
    EXPECT_EQ(events->Invoke(events.Get(), 2, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), E_NOTIMPL);
}

TEST(TypeLibRead, NamesAndIdsLookedUpWithoutRegardToCase) {
    ComPtr<ITypeInfo> solid = InfoOf(LoadSample().Get(), IID_ISolid);
    struct Case {
        std::vector<std::u16string> names;
        HRESULT result;
        std::vector<MEMBERID> ids;
    };
    // The first name is the member and the rest are its parameters, whose ids are zero-based
    // positions: Report is the third parameter of Scale, hence 2. An unknown name gets
    // MEMBERID_NIL and the call fails, but names that were found keep their ids, as in {1,
    // MEMBERID_NIL}.
    const Case cases[] = {
        {{u"volume"}, S_OK, {20}},
        {{u"SCALE", u"factor", u"Report"}, S_OK, {1, 0, 2}},  // inherited from IShape, with parameters
        {{u"Area"}, S_OK, {0}},
        {{u"Item", u"Name"}, S_OK, {2, 0}},
        {{u"Scale", u"Nope"}, DISP_E_UNKNOWNNAME, {1, MEMBERID_NIL}},
        {{u"Missing"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL}},
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        // The call takes pointers to writable strings, and the cases are const. The copies must
        // stay alive and unmoved while names points into them, and the loop takes them by
        // reference for the same reason.
        std::vector<std::u16string> copies = c.names;
        for (auto& n : copies) names.push_back(n.data());
        // Filled with an id that no case expects, so an entry the call fails to write shows up in
        // the comparison.
        std::vector<MEMBERID> ids(names.size(), 12345);
        EXPECT_EQ(DispGetIDsOfNames(solid.Get(), names.data(), static_cast<UINT>(names.size()), ids.data()), c.result);
        EXPECT_EQ(ids, c.ids) << comrt::Utf16ToUtf8(c.names[0]);
    }
}

TEST(TypeLibRead, GetNamesLeavesTheValueOfAPutUnnamed) {
    ComPtr<ITypeInfo> shape = InfoOf(LoadSample().Get(), IID_IShape);
    // max caps how many names are returned and n tells how many were written. With max 2, Scale
    // and its three parameters are cut to the member and its first parameter, and the call still
    // succeeds.
    auto names = [&](MEMBERID memid, UINT max) {
        std::vector<BSTR> out(max, nullptr);
        UINT n = 0;
        EXPECT_EQ(shape->GetNames(memid, out.data(), max, &n), S_OK);
        std::vector<std::string> texts;
        for (UINT i = 0; i < n; ++i) texts.push_back(Text(out[i]));
        return texts;
    };
    EXPECT_EQ(names(1, 8), (std::vector<std::string>{"Scale", "Factor", "Size", "Report"}));
    EXPECT_EQ(names(1, 2), (std::vector<std::string>{"Scale", "Factor"}));
    // Item has a get (Name, pVal) and a put (Name, newVal): the get form answers.
    EXPECT_EQ(names(2, 8), (std::vector<std::string>{"Item", "Name", "pVal"}));
    UINT n = 0;
    BSTR b = nullptr;
    EXPECT_EQ(shape->GetNames(999, &b, 1, &n), TYPE_E_ELEMENTNOTFOUND);
    BSTR doc = nullptr;
    // Member id 0 is a real member, the area property, and is not the same as MEMBERID_NIL, which
    // means the type itself.
    ASSERT_EQ(shape->GetDocumentation(0, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(doc), "The area");
}

// ---- Loading ---------------------------------------------------------------------------------

TEST(TypeLibLoad, RefusesWhatIsNotATypeLibraryWithATextSayingWhy) {
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {"relative/libtlb.so", "absolute path"},
        {"/nonexistent/libtlb.so", "cannot be loaded"},
        {COMRT_LIBRARY_PATH, "carries no type library"},
    };
    for (const Case& c : cases) {
        ComPtr<ITypeLib> lib;
        // All three cases give the same HRESULT, so only the description tells them apart. It is
        // read once per case, which also empties it before the next case runs.
        EXPECT_EQ(LoadTypeLib(Wide(c.path.c_str()).c_str(), lib.GetAddressOf()), TYPE_E_CANTLOADLIBRARY) << c.path;
        EXPECT_FALSE(lib);
        EXPECT_NE(LastErrorDescription().find(c.says), std::string::npos) << c.path;
    }
}

TEST(TypeLibLoad, TypeInfoKeepsItsLibraryAlive) {
    ComPtr<ITypeInfo> info;
    {
        ComPtr<ITypeLib> lib = LoadSample();
        // The local library pointer is released at the closing brace, which leaves the type info
        // as the test's only hold on the library.
        info = InfoOf(lib.Get(), IID_ISolid);
    }
    // The library (and the file that holds its data) lives as long as the type info.
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "ISolid");
}

// ---- Registration ----------------------------------------------------------------------------

class TypeLibRegistration : public PrivateRegistry {};

// Spells out the library id as text, while other keys are built from LIBID_TlbSample. The two must
// agree, or the checks here would look under a key that registration never wrote.
const std::string kVersionKey = "TypeLib\\{8098371E-98AD-0F00-BEF3-21B9A51D6B3E}\\1.0";

TEST_F(TypeLibRegistration, RegisterRecordsFileAndInterfacesOnceAndUnregisterRemovesThem) {
    ComPtr<ITypeLib> lib = LoadSample();
    const std::u16string path = Wide(TLB_SAMPLE_PATH);
    // Registering a second time must succeed and add nothing; the exact subkey count below would
    // show a duplicate.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(RegisterTypeLib(lib.Get(), path.c_str(), nullptr), S_OK);

    EXPECT_EQ(comrt::registry::GetValue(kVersionKey), "Type library test sample");
    EXPECT_EQ(comrt::registry::GetValue(kVersionKey + "\\409\\linux"), TLB_SAMPLE_PATH);
    EXPECT_EQ(comrt::registry::GetValue(kVersionKey + "\\FLAGS"), "0");
    EXPECT_TRUE(comrt::registry::GetValue(kVersionKey + "\\HELPDIR").has_value());
    EXPECT_EQ(comrt::registry::SubKeys(kVersionKey).size(), 3u) << "one locale, FLAGS, HELPDIR";
    // Interfaces that automation reaches name their library; the plain IUnknown one does not.
    const std::string shapeKey = "Interface\\" + comrt::GuidToString(IID_IShape);
    EXPECT_EQ(comrt::registry::GetValue(shapeKey), "IShape");
    EXPECT_EQ(comrt::registry::GetValue(shapeKey + "\\TypeLib"), comrt::GuidToString(LIBID_TlbSample));
    EXPECT_EQ(comrt::registry::GetValue(shapeKey + "\\TypeLib", "Version"), "1.0");
    EXPECT_TRUE(comrt::registry::KeyExists("Interface\\" + comrt::GuidToString(DIID__IShapeEvents)));
    EXPECT_FALSE(comrt::registry::KeyExists("Interface\\" + comrt::GuidToString(IID_IPlain)));

    BSTR found = nullptr;
    ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_TlbSample, 1, 0, 0x409, &found), S_OK);
    EXPECT_EQ(Text(found), TLB_SAMPLE_PATH);

    ASSERT_EQ(UnRegisterTypeLib(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_OK);
    EXPECT_FALSE(comrt::registry::KeyExists("TypeLib\\" + comrt::GuidToString(LIBID_TlbSample)));
    EXPECT_FALSE(comrt::registry::KeyExists(shapeKey));
    EXPECT_FALSE(comrt::registry::KeyExists("TypeLib")) << "no empty key is left";
    EXPECT_FALSE(comrt::registry::KeyExists("Interface")) << "no empty key is left";
    EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_TlbSample, 1, 0, 0x409, &found), TYPE_E_LIBNOTREGISTERED);
    // S_FALSE is a success code, so a repeated unregistration does not count as a failure.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_FALSE) << "nothing left to remove";
}

TEST_F(TypeLibRegistration, LoadRegTypeLibChoosesVersionAndLocale) {
    // Registered by hand at 1.3 and 1.5 (the file is the same; only the lookup is tested).
    const std::string lib = "TypeLib\\" + comrt::GuidToString(LIBID_TlbSample);
    // These files do not exist, so the test may only ask for the path; LoadRegTypeLib would try to
    // open them.
    ASSERT_EQ(comrt::registry::Edit()
                  .SetValue(lib + "\\1.3\\409\\linux", "", "/one/three.so")
                  .SetValue(lib + "\\1.5\\0\\linux", "", "/one/five.so")
                  .SetValue(lib + "\\2.0\\9\\linux", "", "/two/zero.so")
                  .Commit(),
              S_OK);
    struct Case {
        WORD major, minor;
        LCID lcid;
        HRESULT result;
        const char* path;
    };
    // An exact minor wins, so 1.3 is not passed over for 1.5; otherwise the highest minor at or
    // above the request is taken. The version is settled before the locale: 1.0 with 0x409 gives
    // 1.5, which has only locale 0, although 1.3 has 0x409. The primary language is the low ten
    // bits of the locale, so 0x809 becomes 9, while 0x407 becomes 7 and matches nothing directly.
    const Case cases[] = {
        {1, 3, 0x409, S_OK, "/one/three.so"},          // exact
        {1, 4, 0x409, S_OK, "/one/five.so"},           // higher minor of the same major
        {1, 0, 0x409, S_OK, "/one/five.so"},           // the highest minor
        {1, 6, 0, TYPE_E_LIBNOTREGISTERED, nullptr},   // no minor that high
        {3, 0, 0, TYPE_E_LIBNOTREGISTERED, nullptr},   // no such major
        {2, 0, 0x809, S_OK, "/two/zero.so"},           // en-GB finds the primary language (9)
        {2, 0, 0x407, S_OK, "/two/zero.so"},           // any registered locale as the last resort
    };
    for (const Case& c : cases) {
        BSTR path = nullptr;
        EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_TlbSample, c.major, c.minor, c.lcid, &path), c.result)
            << c.major << "." << c.minor;
        if (c.path) {
            EXPECT_EQ(Text(path), c.path);
        }
    }
}

TEST_F(TypeLibRegistration, UnregisteringOneLocaleKeepsTheOthers) {
    ComPtr<ITypeLib> lib = LoadSample();
    const std::u16string path = Wide(TLB_SAMPLE_PATH);
    ASSERT_EQ(RegisterTypeLib(lib.Get(), path.c_str(), nullptr), S_OK);
    // Adds a second locale of the same version by hand, naming the real file so that the final
    // load can succeed. The interface entries are shared by the locales and must stay while one is
    // left.
    ASSERT_EQ(comrt::registry::SetValue(kVersionKey + "\\0\\linux", "", TLB_SAMPLE_PATH), S_OK);
    ASSERT_EQ(UnRegisterTypeLib(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_OK);
    EXPECT_FALSE(comrt::registry::KeyExists(kVersionKey + "\\409"));
    EXPECT_TRUE(comrt::registry::KeyExists(kVersionKey + "\\0\\linux"));
    EXPECT_TRUE(comrt::registry::KeyExists("Interface\\" + comrt::GuidToString(IID_IShape)));
    ComPtr<ITypeLib> again;
    EXPECT_EQ(LoadRegTypeLib(LIBID_TlbSample, 1, 0, 0, again.GetAddressOf()), S_OK);
}

TEST_F(TypeLibRegistration, PerUserFormsShareTheRegistry) {
    OaEnablePerUserTLibRegistration();
    EXPECT_TRUE(comrt::PerUserTypeLibRegistration());
    ComPtr<ITypeLib> lib = LoadSample();
    // Not const, because the per-user call takes a pointer to writable characters.
    std::u16string path = Wide(TLB_SAMPLE_PATH);
    ASSERT_EQ(RegisterTypeLibForUser(lib.Get(), path.data(), nullptr), S_OK);
    ComPtr<ITypeLib> loaded;
    EXPECT_EQ(LoadRegTypeLib(LIBID_TlbSample, 1, 0, 0x409, loaded.GetAddressOf()), S_OK);
    EXPECT_EQ(UnRegisterTypeLibForUser(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_OK);
    // ReleaseAndGetAddressOf drops the library loaded above before the pointer is reused, so the
    // call starts from an empty one.
    EXPECT_EQ(LoadRegTypeLib(LIBID_TlbSample, 1, 0, 0x409, loaded.ReleaseAndGetAddressOf()), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(TypeLibRegistration, RegisterRefusesARelativePathAndLoadRefusesAForeignFile) {
    ComPtr<ITypeLib> lib = LoadSample();
    EXPECT_EQ(RegisterTypeLib(lib.Get(), u"libtlb_sample.so", nullptr), E_INVALIDARG);
    // A registration that names a file of another library is not taken for this one.
    ASSERT_EQ(comrt::registry::SetValue("TypeLib\\" + comrt::GuidToString(IID_IStream) + "\\1.0\\0\\linux", "",
                                        TLB_SAMPLE_PATH),
              S_OK);
    ComPtr<ITypeLib> wrong;
    // IID_IStream serves only as a GUID that differs from the sample's library id. The file itself
    // loads, but the id inside it does not match the one asked for, and the caller sees the same
    // code as for a missing registration; the description gives the real reason.
    EXPECT_EQ(LoadRegTypeLib(IID_IStream, 1, 0, 0, wrong.GetAddressOf()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_NE(LastErrorDescription().find("holds the library"), std::string::npos);
}

// A class of the second library, whose interface takes the first library's types.
class CPainter final : public comrt::Object<CPainter, comrt::DispatchImpl<IPainter>> {
public:
    // Was receives the colour from before this call, so it must be written before last is
    // replaced. The canvas is kept in a ComPtr, which holds its own reference after the call
    // returns.
    HRESULT Paint(LampColour Colour, IShape* Canvas, LampColour* Was) override {
        *Was = last;
        last = Colour;
        canvas = Canvas;
        return S_OK;
    }
    LampColour last = Lamp_Off;
    ComPtr<IShape> canvas;
};

TEST_F(TypeLibRegistration, TypesOfAnotherLibraryAreReachedThroughItsRegistration) {
    ComPtr<ITypeLib> painter;
    ASSERT_EQ(LoadTypeLib(Wide(TLB_PAINTER_PATH).c_str(), painter.GetAddressOf()), S_OK);
    ComPtr<ITypeInfo> coclass = InfoOf(painter.Get(), CLSID_Painter);
    HREFTYPE shapeRef;
    // Implemented type 1 of the Painter coclass is IShape. Getting the reference works without the
    // other library; only resolving it below needs the registration.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(1, &shapeRef), S_OK);
    ComPtr<ITypeInfo> shape;
    EXPECT_EQ(coclass->GetRefTypeInfo(shapeRef, shape.GetAddressOf()), TYPE_E_LIBNOTREGISTERED)
        << "IShape lives in TlbSample, which is not registered yet";

    ComPtr<ITypeLib> sample = LoadSample();
    ASSERT_EQ(RegisterTypeLib(sample.Get(), Wide(TLB_SAMPLE_PATH).c_str(), nullptr), S_OK);
    // The same reference is resolved again and now succeeds, so the earlier failure must not be
    // remembered.
    ASSERT_EQ(coclass->GetRefTypeInfo(shapeRef, shape.GetAddressOf()), S_OK);
    TYPEATTR* a = nullptr;
    shape->GetTypeAttr(&a);
    EXPECT_EQ(a->guid, IID_IShape);
    ComPtr<ITypeLib> owner;
    shape->GetContainingTypeLib(owner.GetAddressOf(), nullptr);
    TLIBATTR* la = nullptr;
    owner->GetLibAttr(&la);
    EXPECT_EQ(la->guid, LIBID_TlbSample);

    // Calls pass the other library's enumeration and interface without loading it.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_OK);
    ComPtr<ITypeInfo> info = InfoOf(painter.Get(), IID_IPainter);
    ComPtr<CPainter> object;
    comrt::MakeObject(object);
    ComPtr<CShape> canvas = MakeShape();
    // DISPPARAMS holds arguments last to first, so Canvas comes before Colour. Was is the return
    // value and arrives in the result variant, not in this array.
    comrt::Variant args[2] = {comrt::Variant::Unknown(static_cast<IShape*>(canvas.Get())), comrt::Variant::I4(Lamp_Red)};
    DISPPARAMS params{args, nullptr, 2, 0};
    comrt::Variant was;
    ASSERT_EQ(info->Invoke(static_cast<IPainter*>(object.Get()), 1, DISPATCH_METHOD, &params, &was, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(was.vt, VT_I4);
    EXPECT_EQ(was.lVal, Lamp_Off);
    EXPECT_EQ(object->last, Lamp_Red);
    EXPECT_EQ(object->canvas.Get(), static_cast<IShape*>(canvas.Get()));
}

// ---- IDispatch through DispatchImpl ------------------------------------------------------------

// The type info cache is per process, so this is the one test of this program that goes through
// CShape's IDispatch (the others call ITypeInfo::Invoke directly).
class DispatchThroughRegistry : public PrivateRegistry {};

TEST_F(DispatchThroughRegistry, AnswersFromTheRegisteredLibraryOnceItIsRegistered) {
    ComPtr<CShape> shape = MakeShape();
    // Goes through ISolid, so the type info that answers is ISolid's, which the GUID check below
    // confirms. Volume is declared there, while member 0 is inherited from IShape.
    IDispatch* disp = static_cast<ISolid*>(shape.Get());
    std::u16string name = u"Volume";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    // Not registered yet: a clear failure, not a crash; the same object works once it is.
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
    EXPECT_NE(LastErrorDescription().find("is not registered"), std::string::npos);

    ComPtr<ITypeLib> lib = LoadSample();
    ASSERT_EQ(RegisterTypeLib(lib.Get(), Wide(TLB_SAMPLE_PATH).c_str(), nullptr), S_OK);
    // The same object is asked again after the failure above, so a failed lookup must not be
    // cached, only a successful one.
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 20);
    // The interface id argument is reserved and must be IID_NULL; even the id of an interface the
    // object has is refused.
    EXPECT_EQ(disp->GetIDsOfNames(IID_IShape, names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);

    UINT count = 0;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(disp->GetTypeInfo(0, 0, info.GetAddressOf()), S_OK);
    TYPEATTR* a = nullptr;
    info->GetTypeAttr(&a);
    EXPECT_EQ(a->guid, IID_ISolid);
    // The count is 1, so 0 is the only valid index.
    EXPECT_EQ(disp->GetTypeInfo(1, 0, info.ReleaseAndGetAddressOf()), DISP_E_BADINDEX);

    shape->area = 1.5;
    DISPPARAMS none{};
    comrt::Variant result;
    ASSERT_EQ(disp->Invoke(20, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 3.0);
    // The type info stays cached for the process: unregistering does not break live servers.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_TlbSample, 1, 0, 0x409, SYS_WIN64), S_OK);
    // Runs with the library already unregistered and reads Area, which gives back the 1.5 set
    // above. ReleaseAndGetAddressOf clears the earlier Volume result before the variant is filled
    // again.
    EXPECT_EQ(disp->Invoke(0, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.ReleaseAndGetAddressOf(), nullptr,
                           nullptr),
              S_OK);
    EXPECT_EQ(result.dblVal, 1.5);
}

}  // namespace
