"""Tests of the IDL compiler on small IDL texts: what it rejects (with file and line), how it
resolves dispatch ids and slots, and what the header and the type-library source say."""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import idlc  # noqa: E402
from korax_idl import header, resolver, typelib  # noqa: E402
from korax_idl.errors import IdlError  # noqa: E402
from korax_idl.model import Interface  # noqa: E402

U = "8098371E-98AD-{:04X}-BEF3-21B9A51D6B3E"


def uuid(n):
    return U.format(n)


def library(body, name="TestLib"):
    return f"""
[uuid({uuid(1)}), version(1.2), helpstring("Test Library")]
library {name} {{
    importlib("stdole2.tlb");
{body}
}};
"""


DUAL = f"""
    [object, uuid({uuid(2)}), dual, oleautomation, helpstring("The counter")]
    interface ICounter : IDispatch {{
        [propget, id(0), helpstring("current value")] HRESULT Value([out, retval] long* pVal);
        [propput, id(0)] HRESULT Value([in] long newVal);
        [id(1)] HRESULT Add([in] int Amount, [in, out] double* Total, [out] BSTR* Text);
        HRESULT Reset();
        [propget] HRESULT Name([out, retval] BSTR* pVal);
        [propput] HRESULT Name([in] BSTR newVal);
    }};
"""


def resolve(text, path="test.idl", search=()):
    return resolver.Resolver(search).resolve_text(text, path)


def emit(text, path="test.idl"):
    r = resolve(text, path)
    return header.emit(r, os.path.basename(path)), typelib.emit(r, os.path.basename(path), "test.h")


def interface(r, name):
    return next(t for t in r.types if t.name == name)


class Errors(unittest.TestCase):
    """Each case is a fault an IDL author makes; the compiler must name the line and the cause."""

    CASES = [
        # (what is wrong, idl text, line, fragment of the message)
        ("unknown parameter type", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([in] Widget w);
    }};"""), 7, "unknown type 'Widget'"),
        ("comment left open", "/* started\n\n", 1, "comment is not closed"),
        ("string left open", library('    [uuid(%s), helpstring("oops)] coclass C { interface IUnknown; };' % uuid(3)),
         5, "string is not closed"),
        ("interface without uuid", library("""
    [object] interface IA : IUnknown { HRESULT F(); };"""), 6, "IA needs a uuid"),
        ("uuid used twice", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{ HRESULT F(); }};
    [object, uuid({uuid(2)})] interface IB : IUnknown {{ HRESULT F(); }};"""), 7, "has the uuid of interface IA"),
        ("uuid malformed", library("""
    [object, uuid(8098371E-98AD-BEF3-21B9A51D6B3E)] interface IA : IUnknown { HRESULT F(); };"""), 6,
         "is not a uuid"),
        ("dual without IDispatch", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IUnknown {{ HRESULT F(); }};"""), 6, "must derive from IDispatch"),
        ("method returns a value", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        long F();
    }};"""), 7, "must return HRESULT"),
        ("[out] by value", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([out] long v);
    }};"""), 7, "must be a pointer"),
        ("retval not last", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([out, retval] long* v, [in] long w);
    }};"""), 7, "must be the last one"),
        ("propget without output", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        [propget] HRESULT P([in] long v);
    }};"""), 7, "needs an [out, retval] last parameter"),
        ("propput with output", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        [propput] HRESULT P([out] long* x, [in] long v);
    }};"""), 7, "cannot have [out] parameters"),
        ("two members on one dispatch id", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        [id(3)] HRESULT F();
        [id(3)] HRESULT G();
    }};"""), 8, "dispatch id 3 is used by both F and G"),
        ("dispatch id clashes with a base interface", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{ [id(3)] HRESULT F(); }};
    [object, uuid({uuid(4)}), dual] interface IB : IA {{
        [id(3)] HRESULT G();
    }};"""), 8, "dispatch id 3 is used by both F and G in IB"),
        ("property forms on different ids", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        [propget, id(1)] HRESULT P([out, retval] long* v);
        [propput, id(2)] HRESULT P([in] long v);
    }};"""), 8, "different dispatch ids"),
        ("property forms of different types", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        [propget, id(1)] HRESULT P([out, retval] long* v);
        [propput, id(1)] HRESULT P([in] BSTR v);
    }};"""), 8, "takes another type than its get form returns"),
        ("method declared twice", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F();
        HRESULT F([in] long x);
    }};"""), 8, "F is declared twice in IA"),
        ("unknown base", library(f"""
    [object, uuid({uuid(2)})] interface IA : IMissing {{ HRESULT F(); }};"""), 6, "unknown base interface 'IMissing'"),
        ("misspelt parameter attribute", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([out, retvl] long* v);
    }};"""), 7, "attribute 'retvl' is not allowed on a parameter"),
        ("optional parameters", library(f"""
    [object, uuid({uuid(2)}), dual] interface IA : IDispatch {{
        HRESULT F([in, optional] VARIANT v);
    }};"""), 7, "'optional' is not supported"),
        ("coclass names an unknown interface", library(f"""
    [uuid({uuid(3)})] coclass C {{
        [default] interface INope;
    }};"""), 7, "unknown interface 'INope'"),
        ("two default interfaces", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{ HRESULT F(); }};
    [object, uuid({uuid(4)})] interface IB : IUnknown {{ HRESULT F(); }};
    [uuid({uuid(3)})] coclass C {{
        [default] interface IA;
        [default] interface IB;
    }};"""), 10, "two default interfaces"),
        ("enumeration value too wide", library("""
    typedef enum { Big_A = 0x100000000 } Big;"""), 6, "does not fit in 32 bits"),
        ("enumeration member defined twice", library("""
    typedef enum { E_A = 1 } E1;
    typedef enum { E_A = 2 } E2;"""), 7, "E_A is defined twice"),
        ("value names nothing", library("""
    typedef enum { E_A = E_Missing + 1 } E1;"""), 6, "unknown name 'E_Missing'"),
        ("interface passed by value", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([in] IA a);
    }};"""), 7, "is passed by pointer"),
        ("size_is names no parameter", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F([out, size_is(Count)] unsigned char* Data, [in] long Size);
    }};"""), 7, "size_is(Count) of Data names no other parameter"),
        ("preprocessor macro", "#define X 1\n", 1, "'#define' is not supported"),
        ("two libraries", library("") + library("", "Second"), 9, "only one library"),
        ("event parameter IDispatch cannot carry", library(f"""
    [uuid({uuid(5)})] dispinterface _E {{
        properties:
        methods:
            [id(1)] void Changed([in, size_is(n)] unsigned char* data, [in] long n);
    }};"""), 9, "cannot travel through IDispatch"),
        ("import of a missing file", 'import "Nowhere.idl";\n', 1, "cannot find Nowhere.idl"),
        ("syntax: missing semicolon", library(f"""
    [object, uuid({uuid(2)})] interface IA : IUnknown {{
        HRESULT F()
        HRESULT G();
    }};"""), 8, "expected ';' after the method"),
    ]

    def test_each_fault_is_reported_at_its_line(self):
        for what, text, line, fragment in self.CASES:
            with self.subTest(what):
                with self.assertRaises(IdlError) as caught:
                    emit(text, "/src/bad.idl")
                e = caught.exception
                self.assertEqual(e.path, "/src/bad.idl")
                self.assertEqual(e.line, line, str(e))
                self.assertIn(fragment, e.message)

    def test_command_line_prints_file_line_and_fails(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "bad.idl")
            with open(src, "w") as f:
                f.write(library("\n    [object] interface IA : IUnknown { HRESULT F(); };"))
            out = os.path.join(d, "bad.h")
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                rc = idlc.main(["--header", out, "--typelib", os.path.join(d, "bad.cpp"), src])
            self.assertEqual(rc, 1)
            self.assertRegex(err.getvalue(), r"^" + re.escape(src) + r":6: error: interface IA needs a uuid")
            self.assertFalse(os.path.exists(out), "no output is written for a file with an error")


class Resolution(unittest.TestCase):
    def test_dispatch_ids_and_slots(self):
        r = resolve(library(DUAL + f"""
    [object, uuid({uuid(4)}), dual] interface ICounter2 : ICounter {{
        HRESULT Twice();
        [id(7)] HRESULT Seven();
    }};"""))
        c = interface(r, "ICounter")
        got = [(f.cpp_name, f.memid, f.slot) for f in c.functions]
        self.assertEqual(got, [
            ("get_Value", 0, 7), ("put_Value", 0, 8),  # both forms share DISPID 0, get first
            ("Add", 1, 9),
            ("Reset", 0x60020003, 10),  # no id: 0x6002xxxx by place, as MIDL numbers them
            ("get_Name", 0x60020004, 11), ("put_Name", 0x60020004, 12),  # the forms share the first one's id
        ])
        c2 = interface(r, "ICounter2")
        self.assertEqual([(f.name, f.memid, f.slot) for f in c2.functions],
                         [("Twice", 0x60030000, 13), ("Seven", 7, 14)])
        self.assertEqual(c2.slot_count, 15)

    def test_parameter_directions(self):
        r = resolve(library(DUAL))
        add = interface(r, "ICounter").functions[2]
        self.assertEqual([(p.name, p.flags) for p in add.params], [("Amount", 1), ("Total", 3), ("Text", 2)])
        self.assertEqual(interface(r, "ICounter").functions[0].params[0].flags, 2 | 8)

    def test_enumeration_values(self):
        r = resolve(library("""
    typedef [uuid(%s)] enum tagFlags {
        F_A,
        F_B = 0x10,
        F_C,
        F_D = F_B | 0x100,
        F_Neg = -1,
        F_High = 0x80000000,
        F_Shift = 1 << 4,
    } Flags;""" % uuid(6)))
        flags = interface(r, "Flags")
        self.assertEqual([(m.name, m.value) for m in flags.members],
                         [("F_A", 0), ("F_B", 16), ("F_C", 17), ("F_D", 0x110), ("F_Neg", -1),
                          ("F_High", -0x80000000), ("F_Shift", 16)])

    def test_import_of_another_library(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "Base.idl"), "w") as f:
                f.write(library(DUAL + """
    typedef enum { Mode_A = 1 } Mode;""", "BaseLib"))
            user = f"""
[uuid({uuid(0x10)}), version(1.0)]
library UserLib {{
    importlib("stdole2.tlb");
    importlib("Base.tlb");
    [object, uuid({uuid(0x11)}), dual] interface IUser : ICounter {{
        [id(20)] HRESULT Use([in] Mode m, [out, retval] ICounter** c);
    }};
    [uuid({uuid(0x12)})] coclass User {{ [default] interface IUser; interface ICounter; }};
}};"""
            path = os.path.join(d, "User.idl")
            r = resolve(user, path)
            u = interface(r, "IUser")
            self.assertEqual(u.base.name, "ICounter")
            self.assertEqual(u.functions[0].slot, 13)  # after ICounter's 13 slots
            h = header.emit(r, "User.idl")
            t = typelib.emit(r, "User.idl", "User.h")
        self.assertIn('#include "Base.h"', h)
        # ICounter and Mode live in BaseLib: referenced from outside, with BaseLib's libid.
        self.assertIn(f'.libid = comrt::ParseGuid("{{{uuid(1)}}}"), .major = 1, .minor = 2', t)
        self.assertIn('.name = "ICounter"', t)
        self.assertIn('.kind = TKIND_ENUM, .flags = 0, .name = "Mode"', t)
        self.assertRegex(t, r"kImpls_IUser\[\] = \{\n    \{kRefExternal \| \d, 0\},")


class Header(unittest.TestCase):
    def test_interfaces_in_table_order_with_runtime_types(self):
        h, _ = emit(library(DUAL))
        body = h[h.index("struct ICounter : IDispatch"):]
        methods = re.findall(r"virtual HRESULT (\w+)\(([^)]*)\)", body)
        self.assertEqual(methods, [
            ("get_Value", "/*[out, retval]*/ LONG* pVal"),
            ("put_Value", "LONG newVal"),
            ("Add", "INT Amount, /*[in, out]*/ DOUBLE* Total, /*[out]*/ BSTR* Text"),
            ("Reset", ""),
            ("get_Name", "/*[out, retval]*/ BSTR* pVal"),
            ("put_Name", "BSTR newVal"),
        ])
        self.assertIn("static constexpr const IID& kIID = IID_ICounter;", body)
        self.assertIn("static constexpr comrt::TypeLibRef kTypeLib{LIBID_TestLib, 1, 2};", body)
        self.assertIn(f'inline constexpr GUID LIBID_TestLib = comrt::ParseGuid("{{{uuid(1)}}}");', h)
        self.assertIn(f'inline constexpr IID IID_ICounter = comrt::ParseGuid("{{{uuid(2)}}}");', h)

    def test_types_map_to_fixed_widths(self):
        h, _ = emit(library(f"""
    [object, uuid({uuid(2)})] interface IWidths : IUnknown {{
        HRESULT F([in] long a, [in] unsigned long b, [in] int c, [in] hyper d, [in] short e, [in] unsigned char f,
                  [in] VARIANT_BOOL g, [in] DATE h, [in] OLE_COLOR i, [in] VARIANT j, [in] SAFEARRAY(long) k,
                  [out] SAFEARRAY(BSTR)* l, [in] IUnknown* m, [out] IDispatch** n, [in] __int64 o);
    }};"""))
        decl = re.search(r"virtual HRESULT F\((.*)\) = 0;", h).group(1)
        self.assertEqual(decl, "LONG a, ULONG b, INT c, LONGLONG d, SHORT e, BYTE f, VARIANT_BOOL g, DATE h, "
                               "OLE_COLOR i, VARIANT j, SAFEARRAY* k, /*[out]*/ SAFEARRAY** l, IUnknown* m, "
                               "/*[out]*/ IDispatch** n, LONGLONG o")

    def test_derived_interface_names_its_base(self):
        h, _ = emit(library(DUAL + f"""
    [object, uuid({uuid(4)}), dual] interface ICounter2 : ICounter {{ HRESULT Twice(); }};"""))
        self.assertIn("struct ICounter2 : ICounter {", h)
        self.assertIn("using Base = ICounter;", h)
        self.assertLess(h.index("struct ICounter :"), h.index("struct ICounter2 :"))

    def test_buffers_fixed_arrays_and_keywords(self):
        h, _ = emit(library(f"""
    [object, uuid({uuid(2)})] interface IStream2 : IUnknown {{
        HRESULT Read([out, size_is(Count), length_is(*Done)] unsigned char* Data, [in] long Count, [out] long* Done);
        HRESULT Write([in, size_is(Count)] const unsigned char* Data, [in] long Count);
        HRESULT Props([out] unsigned char Properties[24]);
        HRESULT Kw([in] long new, [in] long default);
    }};"""))
        self.assertIn("virtual HRESULT Read(/*[out]*/ BYTE* Data, LONG Count, /*[out]*/ LONG* Done)", h)
        self.assertIn("virtual HRESULT Write(const BYTE* Data, LONG Count)", h)
        self.assertIn("virtual HRESULT Props(/*[out]*/ BYTE Properties[24])", h)
        self.assertIn("virtual HRESULT Kw(LONG new_, LONG default_)", h)

    def test_enumeration_members_as_named(self):
        h, _ = emit(library("""
    typedef enum { vssFlags_A = 0x80000000, VorteOdd_Name = 4 } vssFlags;"""))
        self.assertIn("enum vssFlags : LONG {", h)
        self.assertIn("vssFlags_A = (-2147483647 - 1),", h)
        self.assertIn("VorteOdd_Name = 4,", h)

    def test_event_proxy_fires_arguments_in_reverse_order(self):
        h, _ = emit(library(DUAL + f"""
    [uuid({uuid(5)})] dispinterface _ICounterEvents {{
        properties:
        methods:
            [id(1)] void Changed([in] BSTR Name, [in] long Value, [in] VARIANT_BOOL Up, [in] OLE_COLOR Color,
                                 [in] VARIANT Extra, [in] ICounter* Source, [in] SAFEARRAY(VARIANT) Items);
            [id(2)] HRESULT Ping();
    }};
    [uuid({uuid(3)})] coclass Counter {{
        [default] interface ICounter;
        [default, source] dispinterface _ICounterEvents;
    }};"""))
        self.assertIn(f'inline constexpr IID DIID__ICounterEvents = comrt::ParseGuid("{{{uuid(5)}}}");', h)
        self.assertIn(f'inline constexpr CLSID CLSID_Counter = comrt::ParseGuid("{{{uuid(3)}}}");', h)
        proxy = h[h.index("class CProxy_ICounterEvents"):]
        fire = proxy[proxy.index("HRESULT Fire_Changed"):proxy.index("HRESULT Fire_Ping")]
        self.assertEqual(re.findall(r"fireArgs_\[(\d)\]\.vt = ([A-Z_ |0-9]+);", fire), [
            ("6", "VT_BSTR"), ("5", "VT_I4"), ("4", "VT_BOOL"), ("3", "VT_UI4"), ("1", "VT_DISPATCH"),
            ("0", "VT_ARRAY | VT_VARIANT")])
        self.assertIn("fireArgs_[2] = Extra;", fire)
        self.assertIn("fireArgs_[1].pdispVal = Source;", fire)
        self.assertIn("comrt::FireEvent(static_cast<TObject*>(this), DIID__ICounterEvents, 1, fireArgs_, 7);", fire)
        self.assertIn("comrt::FireEvent(static_cast<TObject*>(this), DIID__ICounterEvents, 2, nullptr, 0);", proxy)


class TypeLibSource(unittest.TestCase):
    def test_thunks_exist_only_for_what_idispatch_can_pass(self):
        _, t = emit(library(DUAL + f"""
    [object, uuid({uuid(4)})] interface IBytes : IUnknown {{
        HRESULT Read([out, size_is(Count)] unsigned char* Data, [in] long Count);
        HRESULT Props([out] unsigned char Properties[24]);
    }};
    [uuid({uuid(5)})] dispinterface _E {{ properties: [id(1)] long Count; methods: [id(2)] void Ping(); }};"""))
        self.assertRegex(t, r'\.name = "Read".*\.thunk = nullptr')
        self.assertRegex(t, r'\.name = "Props".*\.thunk = &Invoke_IBytes_Props')
        self.assertRegex(t, r'\.name = "Ping".*\.funckind = FUNC_DISPATCH.*\.thunk = nullptr')
        self.assertIn("HRESULT Invoke_ICounter_Add(void* self, void* const* a)", t)
        self.assertIn("*static_cast<const INT*>(a[0])", t)  # a value: the slot holds it
        self.assertIn("static_cast<DOUBLE*>(*static_cast<void* const*>(a[1]))", t)  # a pointer: the slot holds it
        self.assertIn("HRESULT Invoke_ICounter_Reset(void* self, void* const*)", t)
        self.assertIn('{.name = "Count", .doc = nullptr, .memid = 1, .varkind = VAR_DISPATCH', t)
        self.assertIn("COMRT_EXPORT const comrt::tlb::Library* ComrtTypeLibrary() { return &kLibrary; }", t)

    def test_type_nodes_point_backwards(self):
        _, t = emit(library(DUAL))
        nodes = re.findall(r"\{(VT_\w+), (\d+), (\d+), [^}]*\} /\* (\d+):", t)
        self.assertTrue(nodes)
        for vt, _count, inner, index in nodes:
            if vt in ("VT_PTR", "VT_SAFEARRAY", "VT_CARRAY"):
                self.assertLess(int(inner), int(index), f"node {index} must refer to an earlier node")

    def test_file_without_library_has_no_data(self):
        _, t = emit(f"[object, uuid({uuid(2)})] interface IA : IUnknown {{ HRESULT F(); }};")
        self.assertNotIn("ComrtTypeLibrary", t)


class CommandLine(unittest.TestCase):
    def test_outputs_rewritten_only_when_they_change(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "ok.idl")
            with open(src, "w") as f:
                f.write(library(DUAL))
            out_h, out_c = os.path.join(d, "gen", "ok.h"), os.path.join(d, "gen", "ok_typelib.cpp")
            args = ["--header", out_h, "--typelib", out_c, src]
            self.assertEqual(idlc.main(args), 0)
            os.utime(out_h, (1, 1))
            self.assertEqual(idlc.main(args), 0)
            self.assertEqual(os.stat(out_h).st_mtime, 1, "an unchanged header keeps its time")
            with open(out_c) as f:
                self.assertIn('#include "ok.h"', f.read())


if __name__ == "__main__":
    unittest.main()
