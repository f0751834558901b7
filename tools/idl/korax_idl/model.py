"""The resolved model the emitters read: every name looked up, every type known, dispatch ids
and table-of-functions slots assigned.

Types are kept in their C++ shape (a pointer is Ptr(target)); the emitters derive both the C++
spelling and the automation type description (VT codes) from it."""

from dataclasses import dataclass, field
from typing import Optional

# VARENUM codes, as the runtime's comrt/variant.h defines them.
VT = dict(EMPTY=0, I2=2, I4=3, R4=4, R8=5, DATE=7, BSTR=8, DISPATCH=9, ERROR=10, BOOL=11, VARIANT=12, UNKNOWN=13,
          I1=16, UI1=17, UI2=18, UI4=19, I8=20, UI8=21, INT=22, UINT=23, VOID=24, HRESULT=25, PTR=26, SAFEARRAY=27,
          CARRAY=28, USERDEFINED=29)

# Flags of the type library, as comrt/typeinfo.h defines them.
TYPEFLAG = dict(appobject=0x1, cancreate=0x2, hidden=0x10, control=0x20, dual=0x40, nonextensible=0x80,
                oleautomation=0x100, restricted=0x200, dispatchable=0x1000)
FUNCFLAG = dict(restricted=0x1, bindable=0x4, hidden=0x40, nonbrowsable=0x400)
VARFLAG = dict(readonly=0x1, hidden=0x40, restricted=0x80)
LIBFLAG = dict(restricted=0x1, control=0x2, hidden=0x4)
PARAMFLAG = dict(fin=0x1, fout=0x2, fretval=0x8)
IMPLTYPEFLAG = dict(default=0x1, source=0x2, restricted=0x4)


@dataclass(frozen=True)
class Base:
    """A built-in value type: its C++ name and automation type."""
    cpp: str
    vt: int


@dataclass(frozen=True)
class Ptr:
    target: object


@dataclass(frozen=True)
class SafeArray:
    element: object


@dataclass(frozen=True)
class CArray:
    element: object
    count: int


@dataclass(eq=False)
class Library:
    name: str
    uuid: str
    major: int
    minor: int
    lcid: int
    doc: Optional[str]
    flags: int
    path: str
    header: str  # the generated header that declares the library's types
    types: list = field(default_factory=list, repr=False)  # in declaration order; index is the type's place


@dataclass(eq=False)
class Enum:
    name: str
    tag: Optional[str]
    uuid: Optional[str]
    doc: Optional[str]
    flags: int
    members: list  # EnumMember
    line: int
    library: Optional[Library] = field(default=None, repr=False)
    version: tuple = (0, 0)


@dataclass
class EnumMember:
    name: str
    value: int
    doc: Optional[str]


@dataclass
class Param:
    name: str
    cpp_name: str
    type: object
    flags: int  # PARAMFLAG bits
    const: bool
    size_is: Optional[str] = None
    length_is: Optional[str] = None

    @property
    def is_in(self):
        return bool(self.flags & PARAMFLAG["fin"])

    @property
    def is_out(self):
        return bool(self.flags & PARAMFLAG["fout"])

    @property
    def is_retval(self):
        return bool(self.flags & PARAMFLAG["fretval"])


@dataclass
class Function:
    name: str
    kind: str  # 'func', 'propget', 'propput', 'propputref'
    memid: int
    doc: Optional[str]
    flags: int
    params: list
    ret: object
    slot: int  # index in the table of functions; -1 for dispinterface methods
    line: int
    owner: object = field(default=None, repr=False)
    explicit_id: bool = True

    @property
    def cpp_name(self):
        prefix = {"func": "", "propget": "get_", "propput": "put_", "propputref": "putref_"}[self.kind]
        return prefix + self.name


@dataclass(eq=False)
class Interface:
    name: str
    uuid: str
    doc: Optional[str]
    flags: int
    base: Optional["Interface"] = field(repr=False)
    functions: list = field(repr=False)  # own functions, in table order
    line: int
    library: Optional[Library] = field(default=None, repr=False)
    builtin: bool = False
    depth: int = 0  # 0 for IUnknown
    version: tuple = (0, 0)
    filled: bool = False  # base and functions resolved

    @property
    def slot_count(self):
        return (self.base.slot_count if self.base else 0) + len(self.functions)

    @property
    def dispatchable(self):
        i = self
        while i is not None:
            if i.name == "IDispatch" and i.builtin:
                return True
            i = i.base
        return False

    def chain(self):
        """This interface and its bases, most derived first."""
        i = self
        while i is not None:
            yield i
            i = i.base


@dataclass(eq=False)
class DispInterface:
    name: str
    uuid: str
    doc: Optional[str]
    flags: int
    properties: list  # Property
    functions: list  # Function with slot -1
    line: int
    library: Optional[Library] = field(default=None, repr=False)
    version: tuple = (0, 0)
    dispatchable = True


@dataclass
class Property:
    name: str
    type: object
    memid: int
    doc: Optional[str]
    flags: int


@dataclass(eq=False)
class CoClass:
    name: str
    uuid: str
    doc: Optional[str]
    flags: int
    items: list  # (Interface or DispInterface, IMPLTYPEFLAG bits)
    line: int
    library: Optional[Library] = field(default=None, repr=False)
    version: tuple = (0, 0)


# The interfaces the standard OLE library gives every file.
IUNKNOWN = Interface("IUnknown", "00000000-0000-0000-C000-000000000046", None, 0, None, [None] * 3, 0, builtin=True,
                     filled=True)
IDISPATCH = Interface("IDispatch", "00020400-0000-0000-C000-000000000046", None, TYPEFLAG["dispatchable"],
                      IUNKNOWN, [None] * 4, 0, builtin=True, depth=1, filled=True)

# IDL spellings of the built-in value types.
BASE_TYPES = {
    "long": Base("LONG", VT["I4"]),
    "unsigned long": Base("ULONG", VT["UI4"]),
    "int": Base("INT", VT["INT"]),
    "unsigned int": Base("UINT", VT["UINT"]),
    "short": Base("SHORT", VT["I2"]),
    "unsigned short": Base("USHORT", VT["UI2"]),
    "char": Base("CHAR", VT["I1"]),
    "unsigned char": Base("BYTE", VT["UI1"]),
    "byte": Base("BYTE", VT["UI1"]),
    "hyper": Base("LONGLONG", VT["I8"]),
    "unsigned hyper": Base("ULONGLONG", VT["UI8"]),
    "float": Base("FLOAT", VT["R4"]),
    "double": Base("DOUBLE", VT["R8"]),
    "BSTR": Base("BSTR", VT["BSTR"]),
    "VARIANT": Base("VARIANT", VT["VARIANT"]),
    "VARIANT_BOOL": Base("VARIANT_BOOL", VT["BOOL"]),
    "DATE": Base("DATE", VT["DATE"]),
    "OLE_COLOR": Base("OLE_COLOR", VT["UI4"]),
    "HRESULT": Base("HRESULT", VT["HRESULT"]),
    "SCODE": Base("SCODE", VT["ERROR"]),
    "void": Base("void", VT["VOID"]),
    # The Windows names of the same types.
    "BYTE": Base("BYTE", VT["UI1"]),
    "CHAR": Base("CHAR", VT["I1"]),
    "SHORT": Base("SHORT", VT["I2"]),
    "USHORT": Base("USHORT", VT["UI2"]),
    "WORD": Base("WORD", VT["UI2"]),
    "LONG": Base("LONG", VT["I4"]),
    "ULONG": Base("ULONG", VT["UI4"]),
    "DWORD": Base("DWORD", VT["UI4"]),
    "INT": Base("INT", VT["INT"]),
    "UINT": Base("UINT", VT["UINT"]),
    "BOOL": Base("BOOL", VT["I4"]),
    "LONGLONG": Base("LONGLONG", VT["I8"]),
    "ULONGLONG": Base("ULONGLONG", VT["UI8"]),
    "FLOAT": Base("FLOAT", VT["R4"]),
    "DOUBLE": Base("DOUBLE", VT["R8"]),
}

# Value types that pass through IDispatch as themselves (enumerations pass as VT_I4).
SCALAR_VTS = {VT[k] for k in ("I1", "UI1", "I2", "UI2", "I4", "UI4", "I8", "UI8", "INT", "UINT", "R4", "R8", "DATE",
                              "BOOL", "ERROR")}


def is_interface(t):
    return isinstance(t, (Interface, DispInterface))


def is_interface_pointer(t):
    return isinstance(t, Ptr) and is_interface(t.target)


def dispatch_value(t):
    """Whether a value of type t can travel in a VARIANT (as an [in] argument, a retval, or the
    target of an [out] pointer)."""
    if isinstance(t, Base):
        return t.vt in SCALAR_VTS or t.vt in (VT["BSTR"], VT["VARIANT"])
    if isinstance(t, Enum):
        return True
    if is_interface_pointer(t):
        return True
    if isinstance(t, SafeArray):
        return dispatch_value(t.element) and not isinstance(t.element, SafeArray)
    return False


def dispatch_callable(param):
    """Whether ITypeInfo::Invoke can pass this parameter from a DISPPARAMS entry."""
    t = param.type
    if param.size_is or param.length_is:
        return False  # a counted buffer, not one value
    if isinstance(t, CArray):
        return isinstance(t.element, Base) and t.element.vt in SCALAR_VTS or isinstance(t.element, Enum)
    if param.is_out:
        return isinstance(t, Ptr) and dispatch_value(t.target)
    return dispatch_value(t)
