#!/usr/bin/env python3
"""The IDL compiler's command line: compiles one .idl file into a C++ header and a
type-library source.

    idlc.py --header OUT.h --typelib OUT_typelib.cpp [-I DIR]... FILE.idl

Errors are printed as `file:line: message`; the exit code is 1 when the file has an error and 2
when the command line is wrong. Outputs are written only when the whole file compiled, and only
when their content changed (so that a rebuild does not recompile what did not change)."""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korax_idl import header, resolver, typelib  # noqa: E402
from korax_idl.errors import IdlError  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="idlc", description="Compile an IDL file into a C++ header and type-library data.")
    ap.add_argument("idl", help="the .idl file")
    ap.add_argument("--header", required=True, help="the header to write")
    ap.add_argument("--typelib", help="the type-library source to write")
    ap.add_argument("-I", dest="include", action="append", default=[], help="a folder to look for imported .idl files")
    args = ap.parse_args(argv)
    try:
        resolved = resolver.Resolver(args.include).resolve_file(args.idl)
        source_name = os.path.basename(args.idl)
        header_text = header.emit(resolved, source_name)
        typelib_text = typelib.emit(resolved, source_name, os.path.basename(args.header)) if args.typelib else None
    except IdlError as e:
        print(f"{e.path}:{e.line}: error: {e.message}", file=sys.stderr)
        return 1
    write_if_changed(args.header, header_text)
    if typelib_text is not None:
        write_if_changed(args.typelib, typelib_text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
