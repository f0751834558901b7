"""Turns a syntax tree into the resolved model: looks every name up, checks what the grammar
cannot (attributes allowed where they stand, parameter directions, property forms, dispatch ids,
uuids), assigns dispatch ids that are not written and the slot of every function in the table
of functions.

Imported files (`import "X.idl"` or `importlib("X.tlb")`) are read from the search path and
resolved first; their types keep their own library, which the emitters reference from outside.
The standard OLE files and libraries (oaidl.idl, ocidl.idl, stdole2.tlb ...) are built in: they
give IUnknown, IDispatch and OLE_COLOR."""

import os
import re

from . import model
from . import parser as idl_parser
from . import syntax as S
from .errors import IdlError
from .model import (BASE_TYPES, FUNCFLAG, IDISPATCH, IMPLTYPEFLAG, IUNKNOWN, LIBFLAG, PARAMFLAG, TYPEFLAG, VARFLAG,
                    Base, CArray, CoClass, DispInterface, Enum, EnumMember, Function, Interface, Library, Param,
                    Property, Ptr, SafeArray)

BUILTIN_IMPORTS = {"oaidl.idl", "ocidl.idl", "unknwn.idl", "wtypes.idl", "objidl.idl", "oleidl.idl"}
BUILTIN_LIBRARIES = {"stdole2.tlb", "stdole32.tlb"}

_UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")

# Attributes allowed on each kind of item. Values: None (a flag), 'string', 'uuid', 'int',
# 'version', 'ref' (a parameter reference), 'ignored' (accepted, without meaning here).
_ATTRS = {
    "library": {"uuid": "uuid", "version": "version", "helpstring": "string", "lcid": "int", "helpfile": "ignored",
                "helpcontext": "ignored", "control": None, "hidden": None, "restricted": None},
    "interface": {"uuid": "uuid", "version": "version", "object": None, "dual": None, "oleautomation": None,
                  "hidden": None, "helpstring": "string", "helpcontext": "ignored", "nonextensible": None,
                  "pointer_default": "ignored", "restricted": None, "local": "ignored"},
    "dispinterface": {"uuid": "uuid", "version": "version", "helpstring": "string", "helpcontext": "ignored",
                      "hidden": None, "nonextensible": None, "restricted": None},
    "coclass": {"uuid": "uuid", "version": "version", "helpstring": "string", "helpcontext": "ignored",
                "noncreatable": None, "hidden": None, "appobject": None, "control": None, "restricted": None},
    "coclass item": {"default": None, "source": None, "restricted": None},
    "enumeration": {"uuid": "uuid", "version": "version", "helpstring": "string", "helpcontext": "ignored",
                    "v1_enum": "ignored", "public": "ignored", "hidden": None},
    "enumeration member": {"helpstring": "string", "helpcontext": "ignored"},
    "method": {"id": "int", "propget": None, "propput": None, "propputref": None, "helpstring": "string",
               "helpcontext": "ignored", "hidden": None, "restricted": None, "nonbrowsable": None, "bindable": None},
    "property": {"id": "int", "helpstring": "string", "helpcontext": "ignored", "readonly": None, "hidden": None,
                 "restricted": None},
    "parameter": {"in": None, "out": None, "retval": None, "size_is": "ref", "length_is": "ref", "unique": "ignored",
                  "ref": "ignored"},
}
_UNSUPPORTED = {"optional", "defaultvalue", "vararg", "lcid", "iid_is", "string", "licensed", "call_as",
                "switch_is", "max_is", "first_is", "last_is", "range"}

# Names a parameter cannot carry in C++; the header adds an underscore, the type library keeps them.
_CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq""".split())


def cpp_identifier(name):
    return name + "_" if name in _CPP_KEYWORDS else name


def to_int32(value):
    """Values up to 0xFFFFFFFF are written in hex for unsigned masks; they are the same 32 bits."""
    return value - (1 << 32) if value >= (1 << 31) else value


class Resolver:
    def __init__(self, search_path, cache=None, active=None):
        self.search_path = list(search_path)
        self.cache = {} if cache is None else cache  # absolute path -> Resolved
        self.active = set() if active is None else active  # files being resolved (cycle guard)

    def resolve_file(self, path):
        path = os.path.abspath(path)
        if path in self.cache:
            return self.cache[path]
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise IdlError(path, 1, f"cannot read the file: {e.strerror}") from None
        except UnicodeDecodeError:
            raise IdlError(path, 1, "the file is not UTF-8 text") from None
        return self.resolve_text(text, path)

    def resolve_text(self, text, path):
        self.active.add(path)
        try:
            tree = idl_parser.parse(text, path)
            result = _FileResolver(self, tree).run()
        finally:
            self.active.discard(path)
        self.cache[path] = result
        return result

    def find_import(self, name, importer, line):
        """The .idl file an import or importlib names, looked up beside the importing file, then
        along the search path."""
        stem, ext = os.path.splitext(os.path.basename(name))
        candidates = [stem + ".idl"] if ext.lower() in (".tlb", ".idl", "") else [name]
        for directory in [os.path.dirname(importer)] + self.search_path:
            for c in candidates:
                p = os.path.abspath(os.path.join(directory, c))
                if os.path.isfile(p):
                    return p
        raise IdlError(importer, line, f"cannot find {candidates[0]} for '{name}' (looked beside this file and in: "
                                       f"{', '.join(self.search_path) or 'no search path'})")


class Resolved:
    """What one file defines, plus what it imports."""

    def __init__(self, path):
        self.path = path
        self.library = None
        self.types = []  # own types in order: Enum, Interface, DispInterface, CoClass
        self.imports = []  # Resolved of imported files
        self.cpp_quotes = []
        self.symbols = {}  # name -> type, own and imported


class _FileResolver:
    def __init__(self, resolver, tree):
        self.resolver = resolver
        self.tree = tree
        self.path = tree.path
        self.out = Resolved(tree.path)
        self.out.cpp_quotes = tree.cpp_quotes
        self.enum_constants = {}  # member name -> value
        self.uuids = {}  # upper-case uuid -> (name, line)

    def error(self, line, message):
        return IdlError(self.path, line, message)

    # ---- driver -----------------------------------------------------------------------------

    def run(self):
        self.out.symbols = {"IUnknown": IUNKNOWN, "IDispatch": IDISPATCH}
        imports = list(self.tree.imports)
        if self.tree.library:
            imports += self.tree.library.importlibs
        for name, line in imports:
            self.import_one(name, line)
        lib = self.tree.library
        if lib:
            self.out.library = self.library(lib)
        self.declare_all()
        for d in self.tree.definitions:
            t = self.out.symbols[d.name]
            if isinstance(d, S.Enum):
                self.fill_enum(t, d)
        for d in self.tree.definitions:
            t = self.out.symbols[d.name]
            if isinstance(d, S.Interface):
                self.fill_interface(t, d, set())
        for d in self.tree.definitions:
            t = self.out.symbols[d.name]
            if isinstance(d, S.DispInterface):
                self.fill_dispinterface(t, d)
            elif isinstance(d, S.CoClass):
                self.fill_coclass(t, d)
        if self.out.library:
            self.out.library.types = list(self.out.types)
        return self.out

    def import_one(self, name, line):
        base = os.path.basename(name).lower()
        if base in BUILTIN_IMPORTS or base in BUILTIN_LIBRARIES:
            return
        path = self.resolver.find_import(name, self.path, line)
        if path in self.resolver.active:
            raise self.error(line, f"{os.path.basename(path)} imports itself, directly or through another file")
        imported = self.resolver.resolve_file(path)
        if imported.library is None:
            raise self.error(line, f"{os.path.basename(path)} has no library, so its types cannot be referenced")
        if imported not in self.out.imports:
            self.out.imports.append(imported)
        for sym, t in imported.symbols.items():
            if sym in self.out.symbols and self.out.symbols[sym] is not t:
                raise self.error(line, f"{sym} from {os.path.basename(path)} clashes with another definition")
            self.out.symbols[sym] = t
        for t in imported.types:
            if isinstance(t, Enum):
                for m in t.members:
                    self.enum_constants[m.name] = m.value

    # ---- attributes -------------------------------------------------------------------------

    def attributes(self, attrs, where):
        """The attributes of one item as {name: value}, checked against what `where` allows."""
        allowed = _ATTRS[where]
        result = {}
        for a in attrs:
            if a.name in _UNSUPPORTED and a.name not in allowed:
                raise self.error(a.line, f"attribute '{a.name}' is not supported by this compiler")
            if a.name not in allowed:
                raise self.error(a.line, f"attribute '{a.name}' is not allowed on {_article(where)}")
            if a.name in result:
                raise self.error(a.line, f"attribute '{a.name}' is given twice")
            kind = allowed[a.name]
            result[a.name] = self.attribute_value(a, kind)
        return result

    def attribute_value(self, a, kind):
        if kind == "ignored":
            return True
        if kind is None:
            if a.args:
                raise self.error(a.line, f"attribute '{a.name}' takes no value")
            return True
        if len(a.args) != 1:
            raise self.error(a.line, f"attribute '{a.name}' takes one value")
        v = a.args[0]
        if kind == "uuid":
            if not isinstance(v, str) or not _UUID.match(v):
                raise self.error(a.line, f"'{v}' is not a uuid of the form 8-4-4-4-12 hexadecimal digits")
            return v.upper()
        if kind == "string":
            if not isinstance(v, str):
                raise self.error(a.line, f"attribute '{a.name}' takes a text in double quotes")
            return v
        if kind == "version":
            text = v[1] if isinstance(v, tuple) else None
            if text is None and isinstance(v, S.Expr) and v.node[0] == "num":
                text = str(v.node[1])
            m = re.match(r"^(\d+)(?:\.(\d+))?$", text or "")
            if not m or int(m.group(1)) > 0xFFFF or int(m.group(2) or 0) > 0xFFFF:
                raise self.error(a.line, "a version is written major.minor, each at most 65535")
            return int(m.group(1)), int(m.group(2) or 0)
        if kind == "int":
            if not isinstance(v, S.Expr):
                raise self.error(a.line, f"attribute '{a.name}' takes a number")
            return self.int32(v, f"the value of {a.name}")
        if kind == "ref":
            if not isinstance(v, S.Expr):
                raise self.error(a.line, f"attribute '{a.name}' names a parameter")
            return v
        raise AssertionError(kind)

    def evaluate(self, e):
        node = e.node
        if node[0] == "num":
            return node[1]
        if node[0] == "name":
            if node[1] in self.enum_constants:
                return self.enum_constants[node[1]]
            constants = {"DISPID_VALUE": 0, "DISPID_UNKNOWN": -1, "DISPID_NEWENUM": -4, "DISPID_EVALUATE": -5}
            if node[1] in constants:
                return constants[node[1]]
            raise self.error(e.line, f"unknown name '{node[1]}' in a value")
        if node[0] == "unary":
            v = self.evaluate(node[2])
            if node[1] == "-":
                return -v
            if node[1] == "~":
                return ~v
            if node[1] == "+":
                return v
            raise self.error(e.line, "'*' is not allowed in a value")
        op, a, b = node[1], self.evaluate(node[2]), self.evaluate(node[3])
        if op in ("/", "%") and b == 0:
            raise self.error(e.line, "division by zero in a value")
        if op in ("<<", ">>") and not 0 <= b < 64:
            raise self.error(e.line, f"shift by {b} in a value")
        return {"|": a | b, "^": a ^ b, "&": a & b, "<<": a << b, ">>": a >> b, "+": a + b, "-": a - b,
                "*": a * b, "/": int(a / b), "%": a - b * int(a / b)}[op]

    def int32(self, e, what):
        v = self.evaluate(e)
        if not -(1 << 31) <= v <= 0xFFFFFFFF:
            raise self.error(e.line, f"{what} ({v}) does not fit in 32 bits")
        return to_int32(v)

    def uuid(self, attrs, name, line, required=True):
        u = attrs.get("uuid")
        if u is None:
            if required:
                raise self.error(line, f"{name} needs a uuid attribute")
            return None
        if u in self.uuids:
            other, other_line = self.uuids[u]
            raise self.error(line, f"{name} has the uuid of {other} (line {other_line})")
        self.uuids[u] = (name, line)
        return u

    # ---- library and declarations -----------------------------------------------------------

    def library(self, lib):
        attrs = self.attributes(lib.attrs, "library")
        uuid = self.uuid(attrs, f"library {lib.name}", lib.line)
        major, minor = attrs.get("version", (0, 0))
        flags = sum(LIBFLAG[k] for k in LIBFLAG if k in attrs)
        lcid = attrs.get("lcid", 0)
        if lcid < 0:
            raise self.error(lib.line, "a locale id cannot be negative")
        header = os.path.splitext(os.path.basename(self.path))[0] + ".h"
        return Library(lib.name, uuid, major, minor, lcid, attrs.get("helpstring"), flags, self.path, header)

    def declare_all(self):
        for d in self.tree.definitions:
            if d.name in self.out.symbols or d.name in BASE_TYPES or d.name == "SAFEARRAY":
                raise self.error(d.line, f"{d.name} is defined twice")
            lib = self.out.library
            if isinstance(d, S.Enum):
                a = self.attributes(d.attrs, "enumeration")
                t = Enum(d.name, d.tag, self.uuid(a, f"enumeration {d.name}", d.line, required=False),
                         a.get("helpstring"), TYPEFLAG["hidden"] if "hidden" in a else 0, [], d.line, lib)
            elif isinstance(d, S.Interface):
                a = self.attributes(d.attrs, "interface")
                flags = sum(TYPEFLAG[k] for k in ("hidden", "nonextensible", "restricted", "oleautomation", "dual")
                            if k in a)
                if "dual" in a:
                    flags |= TYPEFLAG["oleautomation"]
                t = Interface(d.name, self.uuid(a, f"interface {d.name}", d.line), a.get("helpstring"), flags, None,
                              [], d.line, lib)
            elif isinstance(d, S.DispInterface):
                a = self.attributes(d.attrs, "dispinterface")
                flags = TYPEFLAG["dispatchable"] | sum(TYPEFLAG[k] for k in ("hidden", "nonextensible", "restricted")
                                                        if k in a)
                t = DispInterface(d.name, self.uuid(a, f"dispinterface {d.name}", d.line), a.get("helpstring"),
                                  flags, [], [], d.line, lib)
            else:
                a = self.attributes(d.attrs, "coclass")
                flags = 0 if "noncreatable" in a else TYPEFLAG["cancreate"]
                flags |= sum(TYPEFLAG[k] for k in ("hidden", "appobject", "control", "restricted") if k in a)
                t = CoClass(d.name, self.uuid(a, f"coclass {d.name}", d.line), a.get("helpstring"), flags, [],
                            d.line, lib)
            t.version = a.get("version", (0, 0))
            self.out.symbols[d.name] = t
            self.out.types.append(t)

    # ---- enumerations -----------------------------------------------------------------------

    def fill_enum(self, t, d):
        next_value = 0
        for m in d.members:
            a = self.attributes(m.attrs, "enumeration member")
            if m.name in self.enum_constants or m.name in self.out.symbols:
                raise self.error(m.line, f"{m.name} is defined twice")
            value = self.int32(m.value, f"the value of {m.name}") if m.value is not None else to_int32(next_value)
            if m.value is None and next_value > 0xFFFFFFFF:
                raise self.error(m.line, f"the value of {m.name} does not fit in 32 bits")
            self.enum_constants[m.name] = value
            t.members.append(EnumMember(m.name, value, a.get("helpstring")))
            next_value = value + 1

    # ---- types ------------------------------------------------------------------------------

    def type_of(self, tspec, what):
        """The model type of a TypeSpec (pointers included)."""
        if tspec.base == "SAFEARRAY":
            element = self.type_of(tspec.element, "a SAFEARRAY element")
            if isinstance(element, (SafeArray, CArray)) or element == BASE_TYPES["void"] or \
                    isinstance(element, Base) and element.vt == model.VT["HRESULT"]:
                raise self.error(tspec.line, "that type cannot be a SAFEARRAY element")
            if isinstance(element, Ptr) and not model.is_interface(element.target):
                raise self.error(tspec.line, "a SAFEARRAY element can be a pointer only to an interface")
            t = SafeArray(element)
        elif tspec.base in BASE_TYPES:
            t = BASE_TYPES[tspec.base]
        elif tspec.base in self.out.symbols:
            t = self.out.symbols[tspec.base]
            if isinstance(t, CoClass):
                raise self.error(tspec.line, f"{tspec.base} is a coclass, not a type a parameter can have")
        else:
            raise self.error(tspec.line, f"unknown type '{tspec.base}' in {what}")
        if model.is_interface(t) and tspec.pointers == 0:
            raise self.error(tspec.line, f"interface {t.name} is passed by pointer ({t.name}*)")
        for _ in range(tspec.pointers):
            t = Ptr(t)
        return t

    # ---- interfaces -------------------------------------------------------------------------

    def fill_interface(self, t, d, visiting):
        if t.filled:
            return
        if d.name in visiting:
            raise self.error(d.line, f"interface {d.name} derives from itself")
        visiting.add(d.name)
        if d.base is None:
            raise self.error(d.line, f"interface {d.name} needs a base interface (IUnknown or IDispatch)")
        base = self.out.symbols.get(d.base)
        if base is None:
            raise self.error(d.line, f"unknown base interface '{d.base}' of {d.name}")
        if not isinstance(base, Interface):
            raise self.error(d.line, f"{d.name} cannot derive from {d.base}, which is not an interface")
        if not base.filled and not base.builtin:
            base_def = next(x for x in self.tree.definitions if x.name == base.name)
            self.fill_interface(base, base_def, visiting)
        t.base = base
        t.depth = base.depth + 1
        if t.dispatchable:
            t.flags |= TYPEFLAG["dispatchable"]
        if t.flags & TYPEFLAG["dual"] and not t.dispatchable:
            raise self.error(d.line, f"dual interface {d.name} must derive from IDispatch")
        t.filled = True
        slot0 = base.slot_count
        auto_base = 0x60000000 | (t.depth << 16)
        for index, m in enumerate(d.methods):
            f = self.function(m, t, slot0 + index, auto_base + index, "interface")
            t.functions.append(f)
        self.check_members(t, d.name, list(self.inherited_functions(t)) + t.functions)

    def inherited_functions(self, t):
        for i in list(t.chain())[1:]:
            if not i.builtin:
                yield from i.functions

    def function(self, m, owner, slot, auto_id, where):
        a = self.attributes(m.attrs, "method")
        kinds = [k for k in ("propget", "propput", "propputref") if k in a]
        if len(kinds) > 1:
            raise self.error(m.line, f"{m.name} cannot be {' and '.join(kinds)} at once")
        kind = kinds[0] if kinds else "func"
        ret = self.type_of(m.ret, f"the result of {m.name}")
        if where == "interface" and ret != BASE_TYPES["HRESULT"]:
            raise self.error(m.line, f"{m.name} must return HRESULT (results travel as [out, retval] parameters)")
        params = [self.param(p, m, i) for i, p in enumerate(m.params)]
        names = set()
        for p, s in zip(params, m.params):
            if p.name in names:
                raise self.error(s.line, f"parameter {p.name} of {m.name} is named twice")
            names.add(p.name)
        for i, (p, s) in enumerate(zip(params, m.params)):
            if p.is_retval and i != len(params) - 1:
                raise self.error(s.line, f"the [retval] parameter {p.name} of {m.name} must be the last one")
            for ref_attr in ("size_is", "length_is"):
                ref = getattr(p, ref_attr)
                if ref is not None:
                    target = ref.lstrip("*")
                    if target not in names or target == p.name:
                        raise self.error(s.line, f"{ref_attr}({ref}) of {p.name} names no other parameter of {m.name}")
        if kind == "propget":
            if not params or not params[-1].is_out:
                raise self.error(m.line, f"the get form of {m.name} needs an [out, retval] last parameter")
        elif kind in ("propput", "propputref"):
            if not params or not params[-1].is_in or params[-1].is_out:
                raise self.error(m.line, f"the put form of {m.name} needs an [in] last parameter (the new value)")
            if any(p.is_out for p in params):
                raise self.error(m.line, f"the put form of {m.name} cannot have [out] parameters")
        flags = sum(FUNCFLAG[k] for k in FUNCFLAG if k in a)
        memid = a.get("id")
        return Function(m.name, kind, memid if memid is not None else auto_id, a.get("helpstring"), flags, params,
                        ret, slot, m.line, owner, explicit_id=memid is not None)

    def param(self, p, m, index):
        a = self.attributes(p.attrs, "parameter")
        t = self.type_of(p.type, f"parameter {p.name} of {m.name}")
        if p.dims:
            if len(p.dims) > 1:
                raise self.error(p.line, f"{p.name}: only one-dimensional fixed arrays are supported")
            if p.dims[0] <= 0 or p.dims[0] > 0xFFFF:
                raise self.error(p.line, f"{p.name}: a fixed array holds 1 to 65535 elements")
            if isinstance(t, (Ptr, SafeArray)) or model.is_interface(t) or t == BASE_TYPES["void"]:
                raise self.error(p.line, f"{p.name}: a fixed array of that type is not supported")
            t = CArray(t, p.dims[0])
        flags = 0
        if "in" in a or "out" not in a:
            flags |= PARAMFLAG["fin"]
        if "out" in a:
            flags |= PARAMFLAG["fout"]
        if "retval" in a:
            if "out" not in a or "in" in a:
                raise self.error(p.line, f"{p.name}: [retval] goes with [out] alone")
            flags |= PARAMFLAG["fretval"]
        if "out" in a and not isinstance(t, (Ptr, CArray)):
            raise self.error(p.line, f"[out] parameter {p.name} of {m.name} must be a pointer")
        if t == BASE_TYPES["void"] or isinstance(t, Base) and t.vt == model.VT["HRESULT"]:
            raise self.error(p.line, f"parameter {p.name} of {m.name} cannot have that type")
        if isinstance(t, Ptr) and t.target == BASE_TYPES["void"]:
            raise self.error(p.line, f"parameter {p.name} of {m.name}: void pointers are not supported")
        refs = {}
        for ref_attr in ("size_is", "length_is"):
            if ref_attr in a:
                if not isinstance(t, Ptr) or model.is_interface(t.target) and len(_ptrs(t)) == 1:
                    raise self.error(p.line, f"{ref_attr} goes on a pointer to a buffer, not on {p.name}")
                refs[ref_attr] = self.reference(a[ref_attr], p.line, ref_attr)
        return Param(p.name, cpp_identifier(p.name), t, flags, p.type.const, refs.get("size_is"),
                     refs.get("length_is"))

    def reference(self, e, line, what):
        node = e.node
        stars = ""
        while node[0] == "unary" and node[1] == "*":
            stars += "*"
            node = node[2].node
        if node[0] != "name":
            raise self.error(line, f"{what} names a parameter (or *parameter)")
        return stars + node[1]

    def check_members(self, t, name, functions):
        """Dispatch ids and names over an interface and its bases: one id per name, the forms of
        a property together, nothing declared twice."""
        by_name = {}
        by_id = {}
        own = set(id(f) for f in t.functions)
        for f in functions:
            forms = by_name.setdefault(f.name.lower(), [])
            for g in forms:
                if g.kind == f.kind or f.kind == "func" or g.kind == "func":
                    where = "" if id(g) in own else f" (in {g.owner.name})"
                    what = "declared twice" if g.kind == f.kind else "both a method and a property"
                    raise self.error(f.line, f"{f.name} is {what} in {name}{where}")
            forms.append(f)
        # The forms of one property share the id of the first form that states one.
        for forms in by_name.values():
            explicit = {f.memid for f in forms if f.explicit_id}
            if len(explicit) > 1:
                raise self.error(forms[-1].line, f"the get and put forms of {forms[0].name} have different "
                                                 f"dispatch ids")
            memid = explicit.pop() if explicit else forms[0].memid
            for f in forms:
                if id(f) in own:
                    f.memid = memid
        for forms in by_name.values():
            f = forms[0]
            other = by_id.get(f.memid)
            if other is not None:
                line = next((g.line for g in forms if id(g) in own), other.line)
                raise self.error(line, f"dispatch id {f.memid} is used by both {other.name} and {f.name} in {name}")
            by_id[f.memid] = f
        self.check_property_types(by_name)

    def check_property_types(self, by_name):
        for forms in by_name.values():
            get = next((f for f in forms if f.kind == "propget"), None)
            put = next((f for f in forms if f.kind == "propput"), None)
            if get and put:
                got = get.params[-1].type.target if isinstance(get.params[-1].type, Ptr) else None
                if got != put.params[-1].type:
                    raise self.error(put.line, f"the put form of {put.name} takes another type than its get form "
                                               f"returns")

    # ---- dispinterfaces ---------------------------------------------------------------------

    def fill_dispinterface(self, t, d):
        index = 0
        for p in d.properties:
            a = self.attributes(p.attrs, "property")
            ptype = self.type_of(p.type, f"property {p.name}")
            memid = a.get("id", 0x60020000 + index)
            t.properties.append(Property(p.name, ptype, memid, a.get("helpstring"),
                                         sum(VARFLAG[k] for k in VARFLAG if k in a)))
            index += 1
        for m in d.methods:
            f = self.function(m, t, -1, 0x60020000 + index, "dispinterface")
            for p, s in zip(f.params, m.params):
                if not model.dispatch_callable(p) or isinstance(p.type, CArray):
                    raise self.error(s.line, f"parameter {p.name} of {m.name} cannot travel through IDispatch")
            t.functions.append(f)
            index += 1
        seen = {}
        for item in [(p.name, p.memid, d.line) for p in t.properties] + [(f.name, f.memid, f.line)
                                                                             for f in t.functions]:
            name, memid, line = item
            for other_name, other_id in seen.items():
                if other_name.lower() == name.lower():
                    raise self.error(line, f"{name} is declared twice in {d.name}")
                if other_id == memid:
                    raise self.error(line, f"dispatch id {memid} is used by both {other_name} and {name} in {d.name}")
            seen[name] = memid

    # ---- coclasses --------------------------------------------------------------------------

    def fill_coclass(self, t, d):
        if not d.items:
            raise self.error(d.line, f"coclass {d.name} names no interface")
        defaults = {}
        for item in d.items:
            a = self.attributes(item.attrs, "coclass item")
            target = self.out.symbols.get(item.name)
            if target is None:
                raise self.error(item.line, f"unknown {item.kind} '{item.name}' in coclass {d.name}")
            expected = Interface if item.kind == "interface" else DispInterface
            if not isinstance(target, expected):
                raise self.error(item.line, f"{item.name} is not {_article(item.kind)}")
            if any(x is target for x, _ in t.items):
                raise self.error(item.line, f"{item.name} is named twice in coclass {d.name}")
            flags = sum(IMPLTYPEFLAG[k] for k in IMPLTYPEFLAG if k in a)
            if "default" in a:
                key = "source" in a
                if key in defaults:
                    raise self.error(item.line, f"coclass {d.name} has two default {'source ' if key else ''}"
                                                f"interfaces ({defaults[key]} and {item.name})")
                defaults[key] = item.name
            t.items.append((target, flags))


def _ptrs(t):
    out = []
    while isinstance(t, Ptr):
        out.append(t)
        t = t.target
    return out


def _article(word):
    return ("an " if word[0] in "aeiou" else "a ") + word


def resolve(path, search_path=()):
    return Resolver(search_path).resolve_file(path)


def resolve_text(text, path="input.idl", search_path=()):
    return Resolver(search_path).resolve_text(text, path)
