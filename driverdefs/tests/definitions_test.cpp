// The compiled SorvaneDriver type library, read back through ITypeLib and ITypeInfo from the
// built libSorvaneDriver.so, against the family's lists in expected_definitions.h: the library's
// identity, every identifier, the classes, the enumerations, and every member of every interface
// with its dispatch id, place in the table of functions and parameters (name, direction, type,
// order). The settings groups are written there as the group tables give them and expanded here
// by the rules of the settings pattern, so a slip in a long Get method shows as one parameter.
#include "expected_definitions.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sorvane_test::Name;

// Compares a compiled type library with hand-written tables by turning both sides into the same
// text. The fixture loads the library once and indexes its types by name; the tests fetch types by
// GUID or name and only read that shared state. For members, ExpectedParams expands the short
// notation of the tables and ActualParams renders the compiled descriptions, so a mismatch prints
// as two lists of strings. The GUIDs differ only in their third field, so the tables store just
// those 16 bits. The last test checks the tables against each other and needs no library.
GUID FamilyGuid(uint16_t nnnn) {
    return GUID{0x8098371E, 0x98AD, nnnn, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};
}

// Strips spaces only, not tabs or line ends. A string of nothing but spaces becomes empty, which
// lets SplitList drop blank items.
std::string Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// Splits at commas outside parentheses, so "a: T(x, y), b: long" gives two items, not three. Items
// are trimmed and empty ones dropped, so an empty list gives no items.
std::vector<std::string> SplitList(std::string_view s) {
    std::vector<std::string> out;
    int depth = 0;
    size_t start = 0;
    // Runs one step past the end, so that the last item, which no comma follows, is closed by the
    // same branch. The tests of i against s.size() keep s[i] from being read there. After a
    // trailing comma start equals s.size(), which substr accepts.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] == '(') ++depth;
        if (i < s.size() && s[i] == ')') --depth;
        if (i == s.size() || (s[i] == ',' && depth == 0)) {
            std::string item = Trim(s.substr(start, i - start));
            if (!item.empty()) out.push_back(item);
            start = i + 1;
        }
    }
    return out;
}

// "Name: Type" -> {Name, Type}
std::pair<std::string, std::string> NameAndType(const std::string& item) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
        // ADD_FAILURE fails the test but lets the helper go on; the type "?" then shows up in the
        // compared lists.
        ADD_FAILURE() << "no type in \"" << item << "\"";
        return {item, "?"};
    }
    return {Trim(std::string_view(item).substr(0, colon)), Trim(std::string_view(item).substr(colon + 1))};
}

// One parameter as the type library must describe it: "<direction> <type> <name>", where the
// type is that of the parameter itself (an output is a pointer to its value's type) and the name
// "-" stands for a new value, whose name is free.
std::string Param(const std::string& direction, const std::string& type, const std::string& name) {
    // Everything but a plain input is passed by pointer: "out", "long", "Count" gives "out long*
    // Count", while "in" gives "in long Count".
    const bool byPointer = direction != "in";
    return direction + " " + type + (byPointer ? "*" : "") + " " + name;
}

// A group is found by interface and name together, so two interfaces may use the same group name.
// The result points into the table, so expected::Groups() must give access to lasting storage, not
// to a temporary copy. Null means no such group.
const expected::Group* FindGroup(const std::string& iface, const std::string& group) {
    for (const expected::Group& g : expected::Groups())
        if (iface == g.iface && group == g.name) return &g;
    return nullptr;
}

// Reads items of the form "Value=Conflict" into a map from a value's name to the name of its
// conflict parameter. Values without an entry get the default name in ExpectedParams.
std::map<std::string, std::string> ConflictNames(const expected::Group& g) {
    std::map<std::string, std::string> out;
    for (const std::string& pair : SplitList(g.conflicts)) {
        const size_t eq = pair.find('=');
        out[Trim(std::string_view(pair).substr(0, eq))] = Trim(std::string_view(pair).substr(eq + 1));
    }
    return out;
}

// The parameters a member's list stands for, in order.
std::vector<std::string> ExpectedParams(const expected::Interface& itf, const expected::Member& m) {
    // An item is "caps", "@set group", "@get group", "new value: type", or a plain parameter with
    // optional direction and conflict. An event passes the capabilities to its handler as inputs,
    // where a method returns them as outputs.
    const bool event = itf.kind == expected::kEvents;
    std::vector<std::string> out;
    for (const std::string& item : SplitList(m.params)) {
        // Expands to eight parameters in this fixed order, since the comparison with the compiled
        // method is by position.
        if (item == "caps") {
            const std::string dir = event ? "in" : "out";
            for (const auto& [name, type] :
                 std::vector<std::pair<const char*, const char*>>{{"Type", "VortaSettingType"},
                                                                  {"Usage", "VortaSettingUsage"},
                                                                  {"LowerBound", "VARIANT"},
                                                                  {"UpperBound", "VARIANT"},
                                                                  {"StepSize", "VARIANT"},
                                                                  {"EntryType", "VortaEntryType"},
                                                                  {"ValueList", "VARIANT"},
                                                                  {"ValueListItemEnabled", "VARIANT"}})
                out.push_back(Param(dir, type, name));
        } else if (item.starts_with("@set ") || item.starts_with("@get ")) {
            const bool get = item.starts_with("@get ");
            // Both prefixes are five characters long, so substr(5) leaves the group's name.
            const expected::Group* g = FindGroup(itf.name, item.substr(5));
            if (!g) {
                ADD_FAILURE() << itf.name << "." << m.name << " names the unknown group " << item.substr(5);
                continue;
            }
            const auto conflicts = ConflictNames(*g);
            // A get method may return other values than the set method takes; a null getValues
            // means that the two lists are the same.
            for (const std::string& value : SplitList(get && g->getValues ? g->getValues : g->setValues)) {
                auto [name, type] = NameAndType(value);
                if (!get) {
                    out.push_back(Param("in", type, name));
                    continue;
                }
                // A get method returns each value followed by its conflict flag. "Range: double"
                // without an entry in the map gives "out double* Range" and then "out long*
                // RangeConflict".
                auto c = conflicts.find(name);
                out.push_back(Param("out", type, name));
                out.push_back(Param("out", "long", c == conflicts.end() ? name + "Conflict" : c->second));
            }
        } else if (item.starts_with("new value:")) {
            // The prefix has ten characters. "new value: double" becomes "in double -", the form
            // ActualParams gives the last parameter of a property put.
            out.push_back(Param("in", Trim(item.substr(10)), "-"));
        } else {
            std::string direction = "in", rest = item;
            // No prefix here begins another, so at most one matches and their order is free.
            // Without a prefix the parameter is an input.
            for (const char* d : {"out ", "in/out ", "retval "})
                if (item.starts_with(d)) direction = Trim(d), rest = item.substr(std::string_view(d).size());
            std::string conflict;
            // A "+" adds a conflict flag with the same direction: "out Low: double + LowConflict"
            // gives "out double* Low" and "out long* LowConflict".
            if (const size_t plus = rest.find('+'); plus != std::string::npos) {
                conflict = Trim(std::string_view(rest).substr(plus + 1));
                rest = Trim(std::string_view(rest).substr(0, plus));
            }
            auto [name, type] = NameAndType(rest);
            out.push_back(Param(direction, type, name));
            if (!conflict.empty()) out.push_back(Param(direction, "long", conflict));
        }
    }
    return out;
}

// ---- the compiled library ----------------------------------------------------------------------

std::string TypeText(ITypeInfo* owner, const TYPEDESC& t) {
    // Spells a type the way the tables do, calling itself for pointers and arrays: a VT_PTR to
    // VT_BSTR reads "BSTR*". A type without a case of its own becomes "vt" and its number, so the
    // mismatch shows what was found.
    switch (t.vt) {
        case VT_I4:
            return "long";
        case VT_INT:
            return "int";
        case VT_R8:
            return "double";
        case VT_BSTR:
            return "BSTR";
        case VT_BOOL:
            return "VARIANT_BOOL";
        case VT_DATE:
            return "DATE";
        case VT_VARIANT:
            return "VARIANT";
        case VT_UI4:
            return "OLE_COLOR";  // the only unsigned 32-bit type of the library
        case VT_UNKNOWN:
            return "IUnknown*";
        case VT_DISPATCH:
            return "IDispatch*";
        case VT_PTR:
            return TypeText(owner, *t.lptdesc) + "*";
        case VT_SAFEARRAY:
            return "SAFEARRAY(" + TypeText(owner, *t.lptdesc) + ")";
        case VT_USERDEFINED: {
            // A type reference has meaning only within the type info it came from, which is why
            // owner is handed down through the recursion.
            ComPtr<ITypeInfo> ref;
            if (FAILED(owner->GetRefTypeInfo(t.hreftype, ref.GetAddressOf()))) return "<bad reference>";
            return Name(ref.Get());
        }
        default:
            return "vt" + std::to_string(t.vt);
    }
}

std::string DirectionText(USHORT flags) {
    // Other flags, such as the one for optional parameters, are masked out and do not affect the
    // text. Combinations not listed fall to the default, which prints the unmasked value.
    switch (flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) {
        case PARAMFLAG_FIN:
            return "in";
        case PARAMFLAG_FOUT:
            return "out";
        case PARAMFLAG_FIN | PARAMFLAG_FOUT:
            return "in/out";
        case PARAMFLAG_FOUT | PARAMFLAG_FRETVAL:
            return "retval";
        default:
            return "flags" + std::to_string(flags);
    }
}

// Holds a TYPEATTR for one scope and gives it back even when an ASSERT leaves the test early. It
// takes no reference on the type info, which must therefore outlive it; the tests declare the
// ComPtr first for that reason. Check it with operator bool before using the arrow, as a failed
// fetch leaves it null.
class TypeAttr {
public:
    explicit TypeAttr(ITypeInfo* info) : info_(info) {
        if (FAILED(info->GetTypeAttr(&attr_))) attr_ = nullptr;
    }
    ~TypeAttr() {
        if (attr_) info_->ReleaseTypeAttr(attr_);
    }
    // A copy would release the same TYPEATTR twice.
    TypeAttr(const TypeAttr&) = delete;
    TypeAttr& operator=(const TypeAttr&) = delete;
    const TYPEATTR* operator->() const { return attr_; }
    explicit operator bool() const { return attr_ != nullptr; }

private:
    ITypeInfo* info_;
    TYPEATTR* attr_ = nullptr;
};

class SorvaneDefinitions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::u16string path = comrt::Utf8ToUtf16(sorvane_test::LibraryPath());
        ASSERT_EQ(LoadTypeLib(path.c_str(), lib_.GetAddressOf()), S_OK) << sorvane_test::LibraryPath();
        for (UINT i = 0, n = lib_->GetTypeInfoCount(); i < n; ++i) {
            ComPtr<ITypeInfo> info;
            ASSERT_EQ(lib_->GetTypeInfo(i, info.GetAddressOf()), S_OK);
            // Enumerations are looked up through this index, because the identifier table does not
            // list them. The stored ComPtr keeps the type info alive between tests.
            byName_[Name(info.Get())] = info;
        }
    }
    static void TearDownTestSuite() {
        // Being static, these would otherwise hold their references until the process exits; the
        // type infos are released before their library.
        byName_.clear();
        lib_.Reset();
    }

    // The pointer is borrowed: byName_ keeps the reference until the suite is torn down, so
    // callers must not release it. Null means that the library has no type of that name.
    static ITypeInfo* Find(const std::string& name) {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second.Get();
    }

    // The parameters of function `index` of `info` in the form of ExpectedParams.
    static std::vector<std::string> ActualParams(ITypeInfo* info, const FUNCDESC& fd) {
        BSTR names[64] = {};
        UINT count = 0;
        EXPECT_EQ(info->GetNames(fd.memid, names, 64, &count), S_OK);
        std::vector<std::string> out;
        const bool put = fd.invkind == INVOKE_PROPERTYPUT;
        for (SHORT p = 0; p < fd.cParams; ++p) {
            const ELEMDESC& e = fd.lprgelemdescParam[p];
            // Only the last parameter of a property put is the assigned value; any before it are
            // indexes and keep their names.
            const bool newValue = put && p == fd.cParams - 1;
            // GetNames puts the function's own name at 0, so parameter p is at p + 1. The array
            // therefore has room for 63 parameter names, and a parameter beyond the returned count
            // reads "?".
            const UINT at = static_cast<UINT>(p) + 1;
            std::string name = newValue ? "-" : at < count ? comrt::Utf16ToUtf8(comrt::View(names[at])) : "?";
            out.push_back(DirectionText(e.paramdesc.wParamFlags) + " " + TypeText(info, e.tdesc) + " " + name);
        }
        // GetNames hands over ownership of the strings, the function's own name included.
        for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
        return out;
    }

    static inline ComPtr<ITypeLib> lib_;
    static inline std::map<std::string, ComPtr<ITypeInfo>> byName_;
};

TEST_F(SorvaneDefinitions, LibraryIdentity) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, FamilyGuid(expected::kLibraryNnnn));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, expected::kLibraryLcid);
    // The attributes belong to the library and may not be read after this call.
    lib_->ReleaseTLibAttr(attr);
    comrt::BStr name, doc;
    // Member id -1 asks for the documentation of the library itself, not of one of its types.
    ASSERT_EQ(lib_->GetDocumentation(-1, name.GetAddressOf(), doc.GetAddressOf(), nullptr, nullptr), S_OK);
    EXPECT_EQ(name.Utf8(), expected::kLibraryName);
    EXPECT_EQ(doc.Utf8(), expected::kLibraryHelp);
}

// Every identifier names the listed item, of the kind its name says; nothing else is defined.
TEST_F(SorvaneDefinitions, EveryIdentifierNamesItsItem) {
    size_t types = 0;
    for (const expected::Identifier& id : expected::Identifiers()) {
        SCOPED_TRACE(id.name);
        // The library's own identifier is in the table too, but it names no type, so it is neither
        // looked up nor counted.
        if (id.nnnn == expected::kLibraryNnnn) {
            EXPECT_STREQ(id.name, expected::kLibraryName);
            continue;
        }
        ++types;
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(FamilyGuid(id.nnnn), info.GetAddressOf()), S_OK);
        EXPECT_EQ(Name(info.Get()), id.name);
        TypeAttr attr(info.Get());
        ASSERT_TRUE(attr);
        const std::string_view name = id.name;
        // The name decides the expected kind: "_I" an event interface, "I" a dual automation
        // interface, anything else a class. A class whose name begins with "I" would thus be
        // checked as an interface.
        if (name.starts_with("_I")) {
            EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
        } else if (name.starts_with("I")) {
            EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
            EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
            EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
        } else {
            EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        }
    }
    // Enumerations are not among the identifiers, so they are added by number. A type in the
    // library that the tables do not know makes the total too large.
    EXPECT_EQ(lib_->GetTypeInfoCount(), types + expected::kEnumerationCount);
}

TEST_F(SorvaneDefinitions, ClassesWithTheirInterfaces) {
    for (const expected::Class& c : expected::Classes()) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(FamilyGuid(c.nnnn), info.GetAddressOf()), S_OK);
        EXPECT_EQ(Name(info.Get()), c.name);
        TypeAttr attr(info.Get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FCANCREATE) != 0, c.creatable);
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FHIDDEN) != 0, c.hidden);
        std::vector<std::string> actual, wanted;
        for (UINT i = 0; i < attr->cImplTypes; ++i) {
            HREFTYPE ref = 0;
            INT flags = 0;
            ComPtr<ITypeInfo> item;
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, item.GetAddressOf()), S_OK);
            // The flags are part of the text, so a lost default or source mark counts as a
            // difference. A default source interface has flags 1 + 2 and reads as its name
            // followed by 3. The order of the interfaces counts as well.
            actual.push_back(Name(item.Get()) + " " + std::to_string(flags));
        }
        for (const expected::ClassItem& item : c.items)
            wanted.push_back(std::string(item.name) + " " + std::to_string(item.flags));
        EXPECT_EQ(actual, wanted);
    }
}

TEST_F(SorvaneDefinitions, EnumerationsWithTheirMembers) {
    std::set<std::string> wantedNames, actualNames;
    // Collects the enumerations the library really has, so that the final comparison finds extra
    // ones as well as absent ones.
    for (const auto& [name, info] : byName_) {
        TypeAttr attr(info.Get());
        if (attr && attr->typekind == TKIND_ENUM) actualNames.insert(name);
    }
    for (const expected::Enumeration& e : expected::Enumerations()) {
        SCOPED_TRACE(e.name);
        wantedNames.insert(e.name);
        ITypeInfo* info = Find(e.name);
        ASSERT_NE(info, nullptr);
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        ASSERT_EQ(attr->typekind, TKIND_ENUM);
        std::vector<std::string> actual;
        for (UINT i = 0; i < attr->cVars; ++i) {
            VARDESC* vd = nullptr;
            ASSERT_EQ(info->GetVarDesc(i, &vd), S_OK);
            // lpvarValue is the valid member of the description only for a constant, so the kind
            // is checked before the value is read.
            ASSERT_EQ(vd->varkind, VAR_CONST);
            ASSERT_NE(vd->lpvarValue, nullptr);
            // The text must match the table's item exactly, with one space on each side of the
            // "=", because SplitList trims only the ends of an item.
            actual.push_back(Name(info, vd->memid) + " = " + std::to_string(vd->lpvarValue->lVal));
            info->ReleaseVarDesc(vd);
        }
        EXPECT_EQ(actual, SplitList(e.members));
    }
    // The set drops repeated names, so an enumeration listed twice in the table leaves this count
    // short.
    EXPECT_EQ(wantedNames.size(), expected::kEnumerationCount);
    EXPECT_EQ(actualNames, wantedNames);
}

// Each listed interface: its kind and base, its member count, and member by member, in the order
// of the table of functions, the dispatch id, form, slot and parameters.
TEST_F(SorvaneDefinitions, InterfaceMembersInOrder) {
    for (const expected::Interface& itf : expected::Interfaces()) {
        SCOPED_TRACE(itf.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(FamilyGuid(itf.nnnn), info.GetAddressOf()), S_OK);
        ASSERT_EQ(Name(info.Get()), itf.name);
        TypeAttr attr(info.Get());
        ASSERT_TRUE(attr);
        const bool dual = itf.kind == expected::kDual;
        ASSERT_EQ(attr->typekind, dual ? TKIND_INTERFACE : TKIND_DISPATCH);
        // Must stop the test on a mismatch, because the loop below uses the compiled count to
        // index itf.members.
        ASSERT_EQ(attr->cFuncs, itf.members.size());

        WORD firstSlot = 0;
        if (dual) {
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> base;
            ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, base.GetAddressOf()), S_OK);
            EXPECT_EQ(Name(base.Get()), itf.base);
            TypeAttr baseAttr(base.Get());
            ASSERT_TRUE(baseAttr);
            // The size of the base's table is in bytes. IUnknown has 3 functions and IDispatch 4
            // more, so with 8-byte pointers an interface derived straight from IDispatch starts at
            // 56 / 8 = 7.
            firstSlot = static_cast<WORD>(baseAttr->cbSizeVft / sizeof(void*));
            EXPECT_GE(firstSlot, 7) << "the table of functions starts after IUnknown's and IDispatch's";
        }
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            const expected::Member& m = itf.members[i];
            SCOPED_TRACE(std::string(m.name) + " (dispatch id " + std::to_string(m.dispid) + ")");
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
            EXPECT_EQ(fd->memid, m.dispid);
            EXPECT_EQ(Name(info.Get(), fd->memid), m.name);
            // Any form other than a get or a put is expected to be an ordinary method.
            const INVOKEKIND form = m.form == expected::kGet   ? INVOKE_PROPERTYGET
                                    : m.form == expected::kPut ? INVOKE_PROPERTYPUT
                                                               : INVOKE_FUNC;
            EXPECT_EQ(fd->invkind, form);
            if (dual) {
                EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
                // oVft is a byte offset, not an index: with a first slot of 7 and 8-byte pointers,
                // the member at i = 2 stands at (7 + 2) * 8 = 72.
                EXPECT_EQ(fd->oVft, static_cast<SHORT>((firstSlot + i) * sizeof(void*)));
                EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
            } else {
                EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
            }
            EXPECT_EQ(ActualParams(info.Get(), *fd), ExpectedParams(itf, m));
            info->ReleaseFuncDesc(fd);
        }
    }
}

// The interfaces and event interfaces listed by name only are declared without members.
TEST_F(SorvaneDefinitions, InterfacesListedByNameOnlyAreEmpty) {
    std::set<std::string> listed;
    for (const expected::Interface& itf : expected::Interfaces()) listed.insert(itf.name);
    int checked = 0;
    for (const expected::Identifier& id : expected::Identifiers()) {
        const std::string_view name = id.name;
        // Leaves out classes, the library and the interfaces whose members InterfaceMembersInOrder
        // compares.
        if (!(name.starts_with("I") || name.starts_with("_I")) || listed.count(id.name)) continue;
        SCOPED_TRACE(id.name);
        ITypeInfo* info = Find(id.name);
        ASSERT_NE(info, nullptr);
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->cFuncs, 0);
        EXPECT_EQ(attr->cVars, 0);
        // Only the "I" interfaces are checked for their base, which must be IDispatch itself.
        if (name.starts_with("I")) {
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> base;
            ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, base.GetAddressOf()), S_OK);
            EXPECT_EQ(Name(base.Get()), "IDispatch");
        }
        ++checked;
    }
    // Pins how many interfaces passed the filter, so the test cannot succeed by skipping them. The
    // number changes when an interface is added by name only or gets a member list.
    EXPECT_EQ(checked, 33);
}

// The group records agree with the member lists they expand in: the set, get and capabilities
// methods stand at the group's dispatch ids. Catches a slip in the lists themselves.
TEST(SorvaneGroupRecords, StandAtTheirDispatchIds) {
    for (const expected::Group& g : expected::Groups()) {
        SCOPED_TRACE(std::string(g.iface) + " group " + g.name);
        const expected::Interface* itf = nullptr;
        for (const expected::Interface& i : expected::Interfaces())
            if (std::string_view(i.name) == g.iface) itf = &i;
        ASSERT_NE(itf, nullptr);
        // Gives the parameter list of the first member with this dispatch id. The text for a
        // missing member contains none of the markers searched for below, so a wrong id fails the
        // check and is printed with it.
        auto paramsAt = [&](int32_t dispid) -> std::string {
            for (const expected::Member& m : itf->members)
                if (m.dispid == dispid) return m.params;
            return "<no member>";
        };
        EXPECT_NE(paramsAt(g.set).find(std::string("@set ") + g.name), std::string::npos) << paramsAt(g.set);
        EXPECT_NE(paramsAt(g.get).find(std::string("@get ") + g.name), std::string::npos) << paramsAt(g.get);
        EXPECT_NE(paramsAt(g.caps).find("caps"), std::string::npos) << paramsAt(g.caps);
        // Every value has a name and a type; every renamed conflict belongs to a value.
        std::set<std::string> values;
        // A null list, as getValues may be, counts as empty here; the names of both lists go into
        // one set.
        for (const char* list : {g.setValues, g.getValues})
            for (const std::string& v : SplitList(list ? list : "")) values.insert(NameAndType(v).first);
        // ExpectedParams looks conflicts up by value name, so an entry for a misspelt value would
        // go unused there without notice; here it fails.
        for (const auto& [value, conflict] : ConflictNames(g)) EXPECT_TRUE(values.count(value)) << value;
    }
}

}  // namespace
