"""Tokens of an IDL file, each with the line it starts on.

Comments (// and /* */) are dropped. `#include` and `#pragma` lines are skipped (the type
definitions they would bring in are built in); any other preprocessor directive is an error,
because this compiler runs no preprocessor. The argument of `uuid(...)` is read as raw text, since
an unquoted GUID is not a sequence of C tokens."""

from dataclasses import dataclass

from .errors import IdlError

IDENT, NUMBER, STRING, UUID, PUNCT, EOF = "identifier", "number", "string", "uuid", "punct", "end of file"

_TWO_CHAR = {"<<", ">>"}
_ONE_CHAR = set("[](){},;:*=<>|&^~+-/%.")


@dataclass
class Token:
    kind: str
    text: str
    line: int

    def __repr__(self):
        return f"{self.kind}:{self.text!r}@{self.line}"


def _is_ident_start(c):
    return c.isalpha() or c == "_"


def _is_ident_char(c):
    return c.isalnum() or c == "_"


_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def tokenize(text, path):
    tokens = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            end = text.find("\n", i)
            end = n if end < 0 else end
            directive = text[i + 1:end].strip().split(None, 1)
            word = directive[0] if directive else ""
            if word not in ("include", "pragma"):
                raise IdlError(path, line, f"preprocessor directive '#{word}' is not supported")
            i = end
            continue
        at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise IdlError(path, line, "comment is not closed")
            line += text.count("\n", i, end)
            i = end + 2
            continue
        if c == '"':
            start_line = line
            j = i + 1
            chars = []
            while True:
                if j >= n or text[j] == "\n":
                    raise IdlError(path, start_line, "string is not closed")
                ch = text[j]
                if ch == '"':
                    break
                if ch == "\\":
                    if j + 1 >= n:
                        raise IdlError(path, start_line, "string is not closed")
                    esc = text[j + 1]
                    if esc not in _ESCAPES:
                        raise IdlError(path, line, f"unknown escape '\\{esc}' in string")
                    chars.append(_ESCAPES[esc])
                    j += 2
                    continue
                chars.append(ch)
                j += 1
            tokens.append(Token(STRING, "".join(chars), start_line))
            i = j + 1
            continue
        if _is_ident_start(c):
            j = i
            while j < n and _is_ident_char(text[j]):
                j += 1
            word = text[i:j]
            tokens.append(Token(IDENT, word, line))
            i = j
            if word == "uuid":
                i, line = _raw_uuid(text, i, line, path, tokens)
            continue
        if c.isdigit():
            j = i
            if text.startswith(("0x", "0X"), i):
                j = i + 2
                while j < n and (text[j] in "0123456789abcdefABCDEF"):
                    j += 1
            else:
                while j < n and (text[j].isdigit() or text[j] == "."):
                    j += 1
            while j < n and text[j] in "uUlL":
                j += 1
            if j < n and _is_ident_char(text[j]):
                raise IdlError(path, line, f"malformed number '{text[i:j + 1]}'")
            tokens.append(Token(NUMBER, text[i:j], line))
            i = j
            continue
        if text[i:i + 2] in _TWO_CHAR:
            tokens.append(Token(PUNCT, text[i:i + 2], line))
            i += 2
            continue
        if c in _ONE_CHAR:
            tokens.append(Token(PUNCT, c, line))
            i += 1
            continue
        raise IdlError(path, line, f"unexpected character '{c}'")
    tokens.append(Token(EOF, "", line))
    return tokens


def _raw_uuid(text, i, line, path, tokens):
    """After the word `uuid`: `( text )` becomes PUNCT '(' UUID ')'."""
    j = i
    while j < len(text) and text[j] in " \t":
        j += 1
    if j >= len(text) or text[j] != "(":
        return i, line
    end = text.find(")", j)
    if end < 0 or "\n" in text[j:end]:
        raise IdlError(path, line, "uuid( is not closed on its line")
    raw = text[j + 1:end].strip()
    if len(raw) >= 2 and raw[0] == '"' and raw[-1] == '"':
        raw = raw[1:-1]
    tokens.append(Token(PUNCT, "(", line))
    tokens.append(Token(UUID, raw, line))
    tokens.append(Token(PUNCT, ")", line))
    return end + 1, line
