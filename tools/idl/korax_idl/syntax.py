"""The syntax tree the parser builds: what the file says, before any name is looked up."""

from dataclasses import dataclass, field
from typing import Optional


@dataclass
class Attr:
    name: str
    args: list  # tokens' values: str, int, Expr, ...
    line: int


@dataclass
class Expr:
    """An integer expression: ('num', value) | ('name', ident) | ('unary', op, e) | ('binary', op, a, b)."""
    node: tuple
    line: int


@dataclass
class TypeSpec:
    base: str  # canonical spelling: 'long', 'unsigned long', 'BSTR', an identifier ...
    pointers: int
    const: bool
    line: int
    element: Optional["TypeSpec"] = None  # SAFEARRAY(element)


@dataclass
class Param:
    attrs: list
    type: TypeSpec
    name: str
    dims: list  # fixed array sizes, [] when none
    line: int


@dataclass
class Method:
    attrs: list
    ret: TypeSpec
    name: str
    params: list
    line: int


@dataclass
class Property:
    attrs: list
    type: TypeSpec
    name: str
    line: int


@dataclass
class Interface:
    attrs: list
    name: str
    base: Optional[str]
    methods: list
    line: int


@dataclass
class DispInterface:
    attrs: list
    name: str
    properties: list
    methods: list
    line: int


@dataclass
class EnumMember:
    attrs: list
    name: str
    value: Optional[Expr]
    line: int


@dataclass
class Enum:
    attrs: list
    name: str
    tag: Optional[str]
    members: list
    line: int


@dataclass
class CoClassItem:
    attrs: list
    kind: str  # 'interface' or 'dispinterface'
    name: str
    line: int


@dataclass
class CoClass:
    attrs: list
    name: str
    items: list
    line: int


@dataclass
class Library:
    attrs: list
    name: str
    line: int
    importlibs: list = field(default_factory=list)  # (file name, line)


@dataclass
class File:
    path: str
    imports: list = field(default_factory=list)  # (file name, line)
    definitions: list = field(default_factory=list)  # Interface, DispInterface, Enum, CoClass in order
    library: Optional[Library] = None
    cpp_quotes: list = field(default_factory=list)
