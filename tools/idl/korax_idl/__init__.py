"""The IDL compiler of the suite: reads the subset of Microsoft IDL that our interface
definitions use and writes a C++ header for clients and servers plus the type-library data and
invoke thunks for the library that owns the type library.

Stages: lexer (tokens with lines), parser (syntax tree), resolver (names, types, dispatch ids,
table-of-functions slots, every check that needs the whole file), then the two emitters."""
