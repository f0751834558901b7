#!/usr/bin/env python3
"""Turns the text message definitions (Korax3300Messages.txt) into the binary definition file
the driver's tracer reads (Korax3300Messages.ini).

File format: a tree of nodes, each a 32-bit tag and the absolute offset where the node ends,
then its fields, then its children, the list of children closed by a 0 tag. Integers are 4
bytes little-endian; a string is a 32-bit byte count and that many bytes, terminator included.
  root 0x2047534D ("MSG "): enumeration (20) and message (10) nodes
  enumeration: string name; items (10): string name, int value, string
  message: int code, string name, string, int, string; parameters (10): string name, int,
           string type, string
usage: make_messages.py SOURCE OUTPUT"""
import struct
import sys

ROOT, MESSAGE, PARAMETER, ENUM, ITEM = 0x2047534D, 10, 10, 20, 10
BUILT_IN = {"int", "double", "LPWSTR", "BOOL", "char"}


def fail(path, line, text):
    sys.stderr.write(f"{path}:{line}: error: {text}\n")
    sys.exit(1)


def string(text):
    data = text.encode("utf-8") + b"\0"
    return struct.pack("<I", len(data)) + data


def integer(value):
    return struct.pack("<i", value)


class Node:
    def __init__(self, tag, fields):
        self.tag, self.fields, self.children = tag, fields, []

    def encode(self, offset):
        body = bytearray(self.fields)
        at = offset + 8 + len(body)
        for child in self.children:
            data = child.encode(at)
            body += data
            at += len(data)
        body += integer(0)
        end = offset + 8 + len(body)
        return struct.pack("<II", self.tag, end) + bytes(body)


def parse(path):
    root = Node(ROOT, b"")
    types = set(BUILT_IN)
    codes = set()
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            if not line[0].isspace():
                if words[0] == "enum" and len(words) == 2:
                    current = Node(ENUM, string(words[1]))
                    types.add(words[1])
                elif words[0] == "message" and len(words) == 3:
                    try:
                        code = int(words[1], 0)
                    except ValueError:
                        fail(path, number, f"{words[1]} is not a message code")
                    if code in codes:
                        fail(path, number, f"message 0x{code:04X} is defined twice")
                    codes.add(code)
                    current = Node(MESSAGE, integer(code) + string(words[2]) + string("") + integer(0) + string(""))
                else:
                    fail(path, number, "expected 'enum NAME' or 'message CODE NAME'")
                root.children.append(current)
                continue
            if current is None or len(words) != 2:
                fail(path, number, "an item or parameter line needs two words under an enum or message")
            if current.tag == ENUM:
                try:
                    value = int(words[1], 0)
                except ValueError:
                    fail(path, number, f"{words[1]} is not an item value")
                current.children.append(Node(ITEM, string(words[0]) + integer(value) + string("")))
            else:
                if words[1] not in types:
                    fail(path, number, f"type {words[1]} is not built in or defined above")
                current.children.append(Node(PARAMETER, string(words[0]) + integer(0) + string(words[1]) + string("")))
    return root


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__.split("usage: ", 1)[1] + "\n")
        return 2
    data = parse(sys.argv[1]).encode(0)
    with open(sys.argv[2], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
