"""Recursive-descent parser of the IDL subset into the syntax tree of syntax.py.

It checks only the grammar; names, types and attribute meanings are checked by the resolver.
Grammar (brackets are attribute lists, which may stand before every definition, member and
parameter):

    file        := { import | cpp_quote | definition | library | ';' }
    import      := 'import' STRING { ',' STRING } ';'
    library     := attrs 'library' NAME '{' { importlib | definition | ';' } '}' [';']
    importlib   := 'importlib' '(' STRING ')' ';'
    definition  := interface | dispinterface | coclass | enum | forward
    interface   := attrs 'interface' NAME [':' NAME] '{' { method ';' } '}' [';']
    dispinterface := attrs 'dispinterface' NAME '{' 'properties' ':' { attrs type NAME ';' }
                     'methods' ':' { method ';' } '}' [';']
    coclass     := attrs 'coclass' NAME '{' { attrs ('interface'|'dispinterface') NAME ';' } '}' [';']
    enum        := 'typedef' attrs 'enum' [TAG] '{' members '}' NAME ';'
                 | attrs 'enum' NAME '{' members '}' ';'
    method      := attrs type NAME '(' [ 'void' | param { ',' param } ] ')'
    param       := attrs type NAME { '[' INTEGER ']' }
    type        := ['const'] base { '*' }
    base        := 'SAFEARRAY' '(' type ')' | integer words | ['enum'] NAME
"""

from . import lexer
from .errors import IdlError
from .lexer import EOF, IDENT, NUMBER, PUNCT, STRING, UUID
from .syntax import (Attr, CoClass, CoClassItem, DispInterface, Enum, EnumMember, Expr, File, Interface, Library,
                     Method, Param, Property, TypeSpec)

_INTEGER_WORDS = {"signed", "unsigned", "long", "short", "int", "char", "small", "hyper", "__int64"}


def parse(text, path):
    return _Parser(lexer.tokenize(text, path), path).file()


def parse_number(text, path, line):
    """An integer literal as C writes it (hex, octal, decimal; U/L suffixes ignored)."""
    digits = text.rstrip("uUlL")
    try:
        if digits.lower().startswith("0x"):
            return int(digits, 16)
        if len(digits) > 1 and digits.startswith("0"):
            return int(digits, 8)
        return int(digits, 10)
    except ValueError:
        raise IdlError(path, line, f"'{text}' is not an integer") from None


class _Parser:
    def __init__(self, tokens, path):
        self.tokens = tokens
        self.pos = 0
        self.path = path

    # ---- token helpers ----------------------------------------------------------------------

    @property
    def tok(self):
        return self.tokens[self.pos]

    def peek(self, offset=1):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def error(self, message, line=None):
        return IdlError(self.path, self.tok.line if line is None else line, message)

    def at(self, kind, text=None):
        t = self.tok
        return t.kind == kind and (text is None or t.text == text)

    def at_punct(self, text):
        return self.at(PUNCT, text)

    def at_word(self, text):
        return self.at(IDENT, text)

    def accept_punct(self, text):
        if self.at_punct(text):
            self.pos += 1
            return True
        return False

    def expect_punct(self, text, what=None):
        if not self.at_punct(text):
            raise self.error(f"expected '{text}'{' ' + what if what else ''}, found {self._describe()}")
        self.pos += 1

    def expect_word(self, text):
        if not self.at_word(text):
            raise self.error(f"expected '{text}', found {self._describe()}")
        self.pos += 1

    def expect_ident(self, what):
        if not self.at(IDENT):
            raise self.error(f"expected {what}, found {self._describe()}")
        t = self.tok
        self.pos += 1
        return t.text

    def expect_string(self, what):
        if not self.at(STRING):
            raise self.error(f"expected {what} in double quotes, found {self._describe()}")
        t = self.tok
        self.pos += 1
        return t.text

    def _describe(self):
        t = self.tok
        if t.kind == EOF:
            return "the end of the file"
        return f"'{t.text}'"

    # ---- file -------------------------------------------------------------------------------

    def file(self):
        f = File(self.path)
        while not self.at(EOF):
            if self.accept_punct(";"):
                continue
            if self.at_word("import"):
                f.imports.extend(self.import_list())
                continue
            if self.at_word("cpp_quote"):
                f.cpp_quotes.append(self.cpp_quote())
                continue
            attrs = self.attributes()
            if self.at_word("library"):
                if f.library is not None:
                    raise self.error("a file may hold only one library")
                f.library = self.library(attrs, f)
                continue
            d = self.definition(attrs)
            if d is not None:
                f.definitions.append(d)
        return f

    def import_list(self):
        self.expect_word("import")
        names = [(self.expect_string("a file name"), self.tok.line)]
        while self.accept_punct(","):
            names.append((self.expect_string("a file name"), self.tok.line))
        self.expect_punct(";", "after import")
        return names

    def cpp_quote(self):
        self.expect_word("cpp_quote")
        self.expect_punct("(")
        text = self.expect_string("the text of cpp_quote")
        self.expect_punct(")")
        return text

    def library(self, attrs, f):
        line = self.tok.line
        self.expect_word("library")
        lib = Library(attrs, self.expect_ident("the library name"), line)
        self.expect_punct("{", "to open the library")
        while not self.accept_punct("}"):
            if self.at(EOF):
                raise self.error(f"library {lib.name} is not closed", line)
            if self.accept_punct(";"):
                continue
            if self.at_word("importlib"):
                self.pos += 1
                self.expect_punct("(")
                name_line = self.tok.line
                name = self.expect_string("a type library file name")
                self.expect_punct(")")
                self.expect_punct(";", "after importlib")
                lib.importlibs.append((name, name_line))
                continue
            if self.at_word("import"):
                f.imports.extend(self.import_list())
                continue
            inner = self.attributes()
            if self.at_word("library"):
                raise self.error("libraries cannot be nested")
            d = self.definition(inner)
            if d is not None:
                f.definitions.append(d)
        self.accept_punct(";")
        return lib

    def definition(self, attrs):
        """One definition, or None for a forward declaration."""
        if self.at_word("typedef"):
            return self.typedef(attrs)
        if self.at_word("interface"):
            return self.interface(attrs)
        if self.at_word("dispinterface"):
            return self.dispinterface(attrs)
        if self.at_word("coclass"):
            return self.coclass(attrs)
        if self.at_word("enum"):
            return self.plain_enum(attrs)
        if self.at_word("struct") or self.at_word("union"):
            raise self.error(f"{self.tok.text} types are not supported")
        raise self.error(f"expected a definition (interface, dispinterface, coclass, enum, typedef), "
                         f"found {self._describe()}")

    # ---- attributes and expressions ---------------------------------------------------------

    def attributes(self):
        attrs = []
        while self.at_punct("["):
            self.pos += 1
            if self.accept_punct("]"):
                continue
            while True:
                line = self.tok.line
                name = self.expect_ident("an attribute name")
                args = []
                if self.accept_punct("("):
                    if not self.at_punct(")"):
                        args.append(self.attribute_arg())
                        while self.accept_punct(","):
                            args.append(self.attribute_arg())
                    self.expect_punct(")", f"to close the arguments of {name}")
                attrs.append(Attr(name, args, line))
                if self.accept_punct("]"):
                    break
                self.expect_punct(",", "between attributes")
        return attrs

    def attribute_arg(self):
        t = self.tok
        if t.kind in (STRING, UUID):
            self.pos += 1
            return t.text
        if t.kind == NUMBER and "." in t.text and self.peek().text in (")", ","):
            self.pos += 1
            return ("version", t.text)
        return self.expression()

    def expression(self):
        return self._binary(0)

    _LEVELS = [("|",), ("^",), ("&",), ("<<", ">>"), ("+", "-"), ("*", "/", "%")]

    def _binary(self, level):
        if level == len(self._LEVELS):
            return self._unary()
        left = self._binary(level + 1)
        while self.tok.kind == PUNCT and self.tok.text in self._LEVELS[level]:
            op = self.tok.text
            line = self.tok.line
            self.pos += 1
            right = self._binary(level + 1)
            left = Expr(("binary", op, left, right), line)
        return left

    def _unary(self):
        t = self.tok
        if t.kind == PUNCT and t.text in ("-", "~", "+", "*"):
            self.pos += 1
            return Expr(("unary", t.text, self._unary()), t.line)
        if t.kind == PUNCT and t.text == "(":
            self.pos += 1
            e = self.expression()
            self.expect_punct(")")
            return e
        if t.kind == NUMBER:
            self.pos += 1
            if "." in t.text:
                raise self.error(f"'{t.text}' is not an integer", t.line)
            return Expr(("num", parse_number(t.text, self.path, t.line)), t.line)
        if t.kind == IDENT:
            self.pos += 1
            return Expr(("name", t.text), t.line)
        raise self.error(f"expected a value, found {self._describe()}")

    # ---- types ------------------------------------------------------------------------------

    def type_spec(self):
        line = self.tok.line
        const = False
        if self.at_word("const"):
            const = True
            self.pos += 1
        if self.at_word("SAFEARRAY"):
            self.pos += 1
            self.expect_punct("(", "after SAFEARRAY")
            element = self.type_spec()
            self.expect_punct(")", "to close SAFEARRAY(")
            tspec = TypeSpec("SAFEARRAY", 0, const, line, element)
        elif self.at(IDENT) and self.tok.text in _INTEGER_WORDS:
            words = []
            while self.at(IDENT) and self.tok.text in _INTEGER_WORDS:
                words.append(self.tok.text)
                self.pos += 1
            tspec = TypeSpec(self._integer_name(words, line), 0, const, line)
        else:
            if self.at_word("enum"):
                self.pos += 1
            if self.at_word("struct") or self.at_word("union"):
                raise self.error(f"{self.tok.text} types are not supported")
            tspec = TypeSpec(self.expect_ident("a type"), 0, const, line)
        while self.accept_punct("*"):
            tspec.pointers += 1
        if self.at_word("const"):
            self.pos += 1
        return tspec

    def _integer_name(self, words, line):
        """'unsigned long', 'long int', 'long long' ... as one canonical spelling."""
        signed, unsigned = words.count("signed"), words.count("unsigned")
        rest = [w for w in words if w not in ("signed", "unsigned")]
        core = [w for w in rest if w != "int"]
        ints = len(rest) - len(core)
        kind = None
        if signed + unsigned <= 1:
            if core in (["long", "long"],) and ints <= 1:
                kind = "hyper"
            elif not core and ints <= 1:
                kind = "int"
            elif len(core) == 1 and ints <= (1 if core[0] in ("long", "short") else 0):
                kind = {"small": "char", "__int64": "hyper"}.get(core[0], core[0])
        if kind is None:
            raise self.error(f"'{' '.join(words)}' is not a type", line)
        return ("unsigned " if unsigned else "") + kind

    # ---- definitions ------------------------------------------------------------------------

    def interface(self, attrs):
        line = self.tok.line
        self.expect_word("interface")
        name = self.expect_ident("the interface name")
        if self.accept_punct(";"):
            return None
        base = None
        if self.accept_punct(":"):
            base = self.expect_ident("the base interface name")
        self.expect_punct("{", f"to open interface {name}")
        methods = []
        while not self.accept_punct("}"):
            if self.at(EOF):
                raise self.error(f"interface {name} is not closed", line)
            if self.accept_punct(";"):
                continue
            methods.append(self.method())
            self.expect_punct(";", "after the method")
        self.accept_punct(";")
        return Interface(attrs, name, base, methods, line)

    def dispinterface(self, attrs):
        line = self.tok.line
        self.expect_word("dispinterface")
        name = self.expect_ident("the dispinterface name")
        if self.accept_punct(";"):
            return None
        self.expect_punct("{", f"to open dispinterface {name}")
        properties, methods = [], []
        section = None
        while not self.accept_punct("}"):
            if self.at(EOF):
                raise self.error(f"dispinterface {name} is not closed", line)
            if self.accept_punct(";"):
                continue
            if (self.at_word("properties") or self.at_word("methods")) and self.peek().text == ":":
                section = self.tok.text
                self.pos += 2
                continue
            if section is None:
                raise self.error("expected 'properties:' or 'methods:'")
            if section == "properties":
                p_attrs = self.attributes()
                p_line = self.tok.line
                p_type = self.type_spec()
                p_name = self.expect_ident("the property name")
                self.expect_punct(";", "after the property")
                properties.append(Property(p_attrs, p_type, p_name, p_line))
            else:
                methods.append(self.method())
                self.expect_punct(";", "after the method")
        self.accept_punct(";")
        return DispInterface(attrs, name, properties, methods, line)

    def method(self):
        attrs = self.attributes()
        line = self.tok.line
        ret = self.type_spec()
        name = self.expect_ident("the method name")
        self.expect_punct("(", f"after {name}")
        params = []
        if self.at_word("void") and self.peek().text == ")":
            self.pos += 1
        elif not self.at_punct(")"):
            params.append(self.param())
            while self.accept_punct(","):
                params.append(self.param())
        self.expect_punct(")", f"to close the parameters of {name}")
        return Method(attrs, ret, name, params, line)

    def param(self):
        attrs = self.attributes()
        line = self.tok.line
        tspec = self.type_spec()
        if not self.at(IDENT):
            raise self.error(f"expected a parameter name, found {self._describe()}")
        name = self.expect_ident("a parameter name")
        dims = []
        while self.accept_punct("["):
            t = self.tok
            if t.kind != NUMBER:
                raise self.error("a fixed array needs a size")
            self.pos += 1
            dims.append(parse_number(t.text, self.path, t.line))
            self.expect_punct("]", "to close the array size")
        return Param(attrs, tspec, name, dims, line)

    def coclass(self, attrs):
        line = self.tok.line
        self.expect_word("coclass")
        name = self.expect_ident("the class name")
        self.expect_punct("{", f"to open coclass {name}")
        items = []
        while not self.accept_punct("}"):
            if self.at(EOF):
                raise self.error(f"coclass {name} is not closed", line)
            if self.accept_punct(";"):
                continue
            i_attrs = self.attributes()
            i_line = self.tok.line
            if not (self.at_word("interface") or self.at_word("dispinterface")):
                raise self.error(f"expected 'interface' or 'dispinterface', found {self._describe()}")
            kind = self.tok.text
            self.pos += 1
            items.append(CoClassItem(i_attrs, kind, self.expect_ident("an interface name"), i_line))
            self.expect_punct(";", "after the interface")
        self.accept_punct(";")
        return CoClass(attrs, name, items, line)

    def typedef(self, attrs):
        line = self.tok.line
        self.expect_word("typedef")
        attrs = attrs + self.attributes()
        if not self.at_word("enum"):
            raise self.error("only enumerations can be defined with typedef")
        self.pos += 1
        tag = None
        if self.at(IDENT):
            tag = self.expect_ident("the enumeration tag")
        members = self.enum_members()
        name = self.expect_ident("the enumeration name")
        self.expect_punct(";", "after the typedef")
        return Enum(attrs, name, tag, members, line)

    def plain_enum(self, attrs):
        line = self.tok.line
        self.expect_word("enum")
        name = self.expect_ident("the enumeration name")
        members = self.enum_members()
        self.expect_punct(";", "after the enumeration")
        return Enum(attrs, name, None, members, line)

    def enum_members(self):
        self.expect_punct("{", "to open the enumeration")
        members = []
        while not self.accept_punct("}"):
            m_attrs = self.attributes()
            m_line = self.tok.line
            m_name = self.expect_ident("an enumeration member")
            value = self.expression() if self.accept_punct("=") else None
            members.append(EnumMember(m_attrs, m_name, value, m_line))
            if self.accept_punct("}"):
                break
            self.expect_punct(",", "between enumeration members")
        return members
