"""How model types are spelled in C++ and carried in VARIANTs; shared by both emitters."""

from .model import VT, Base, CArray, DispInterface, Enum, Interface, Ptr, SafeArray, is_interface

# The VARIANT union member that holds a value of each automation type.
VARIANT_FIELD = {
    VT["I1"]: "cVal", VT["UI1"]: "bVal", VT["I2"]: "iVal", VT["UI2"]: "uiVal", VT["I4"]: "lVal", VT["UI4"]: "ulVal",
    VT["I8"]: "llVal", VT["UI8"]: "ullVal", VT["INT"]: "intVal", VT["UINT"]: "uintVal", VT["R4"]: "fltVal",
    VT["R8"]: "dblVal", VT["DATE"]: "date", VT["BOOL"]: "boolVal", VT["ERROR"]: "scode", VT["BSTR"]: "bstrVal",
    VT["UNKNOWN"]: "punkVal", VT["DISPATCH"]: "pdispVal",
}

VT_NAMES = {v: "VT_" + k for k, v in VT.items()}


def type_name(t):
    """The C++ spelling of a type (fixed arrays decay to a pointer to their element)."""
    if isinstance(t, Base):
        return t.cpp
    if isinstance(t, (Enum, Interface, DispInterface)):
        return t.name
    if isinstance(t, Ptr):
        return type_name(t.target) + "*"
    if isinstance(t, SafeArray):
        return "SAFEARRAY*"
    if isinstance(t, CArray):
        return type_name(t.element) + "*"
    raise AssertionError(t)


def declaration(param):
    """`LONG* Count`, `const BYTE* Data`, `BYTE Properties[24]`."""
    const = "const " if param.const else ""
    if isinstance(param.type, CArray):
        return f"{const}{type_name(param.type.element)} {param.cpp_name}[{param.type.count}]"
    return f"{const}{type_name(param.type)} {param.cpp_name}"


def argument_type(param):
    """The C++ type of the argument value as a thunk passes it."""
    const = "const " if param.const else ""
    return const + type_name(param.type)


def is_pointer_like(t):
    """Values that the runtime keeps in a void* slot (see the thunks)."""
    return isinstance(t, (Ptr, SafeArray, CArray)) or isinstance(t, Base) and t.vt == VT["BSTR"]


def variant_type(t):
    """The VARIANT type that carries a value of t: VT_I4 for enumerations, VT_DISPATCH or
    VT_UNKNOWN for interface pointers, VT_ARRAY|e for SAFEARRAY(e)."""
    if isinstance(t, Base):
        return VT_NAMES[t.vt]
    if isinstance(t, Enum):
        return "VT_I4"
    if isinstance(t, Ptr) and is_interface(t.target):
        return "VT_DISPATCH" if t.target.dispatchable else "VT_UNKNOWN"
    if isinstance(t, SafeArray):
        return f"VT_ARRAY | {variant_type(t.element)}"
    raise AssertionError(t)


def variant_assignment(var, param):
    """Statements that make VARIANTARG `var` carry the argument named by param (borrowed, not
    copied: the caller keeps ownership, as for every [in] argument)."""
    t, name = param.type, param.cpp_name
    if isinstance(t, Ptr) and not is_interface(t.target):
        return [f"{var}.vt = VT_BYREF | {variant_type(t.target)};", f"{var}.byref = {name};"]
    if isinstance(t, Base) and t.vt == VT["VARIANT"]:
        return [f"{var} = {name};"]
    vt = variant_type(t)
    if isinstance(t, SafeArray):
        return [f"{var}.vt = {vt};", f"{var}.parray = {name};"]
    if isinstance(t, Enum):
        return [f"{var}.vt = VT_I4;", f"{var}.lVal = {name};"]
    field = VARIANT_FIELD[VT[vt[3:]]]
    return [f"{var}.vt = {vt};", f"{var}.{field} = {name};"]


def string_literal(text):
    """A C++ string literal for any text; non-ASCII is written as octal UTF-8 bytes."""
    if text is None:
        return "nullptr"
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif 0x20 <= b < 0x7F and c != "?":
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def guid_literal(uuid):
    return f'comrt::ParseGuid("{{{uuid}}}")' if uuid else "GUID_NULL"


def identifier_constant(t):
    """IID_X, DIID_X, CLSID_X or LIBID_X: the constant the header defines for a type."""
    from .model import CoClass, Library
    if isinstance(t, Interface):
        return "IID_" + t.name
    if isinstance(t, DispInterface):
        return "DIID_" + t.name
    if isinstance(t, CoClass):
        return "CLSID_" + t.name
    if isinstance(t, Library):
        return "LIBID_" + t.name
    raise AssertionError(t)


def int_literal(value):
    """A 32-bit value as C++ reads it without widening (INT_MIN has no literal of its own)."""
    if value == -(1 << 31):
        return "(-2147483647 - 1)"
    return str(value)


def memid_literal(memid):
    return f"static_cast<MEMBERID>(0x{memid & 0xFFFFFFFF:08X})" if memid >= 0x10000 or memid < -0x10000 else str(memid)
