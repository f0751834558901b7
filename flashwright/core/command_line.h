// CCommandLine: flashwright's command line split into positional arguments and options.
//
// Syntax: the program, optionally the package path as positional argument 1, and options
// written as a dash, the name and optionally '=' and a value ("-exportbinary=CPU.Main").
// Options are found case-insensitively by name; a name matches an option that continues with
// '=' or ends, so "exportbinary" does not match "exportbinary_be". At most 100 positional
// arguments and 100 options are kept: once either table is full, the rest is ignored.
//
// Two sources fill it:
//  - Parse(text) splits a whole command-line text in the Windows way: tokens end at a
//    character of code 32 or below; a token that starts with '"' runs to the next '"' (the
//    scan for it starts at the token's second character), or to the end without one; a token
//    starting with '-' or '/' is an option. Bytes above 127 (UTF-8) belong to tokens.
//  - Parse(argc, argv) takes the arguments the shell has already split, one token each. Only
//    '-' (or "--") marks an option here: '/' starts every absolute path on Linux.
// The tokens are kept in a private copy that lives as long as the object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

class CCommandLine {
public:
    static constexpr size_t kMaxEntries = 100;

    CCommandLine() = default;
    // The tables point into the object's own copy of the text: a copy would point into this one.
    CCommandLine(const CCommandLine&) = delete;
    CCommandLine& operator=(const CCommandLine&) = delete;

    void Parse(std::string_view text);
    void Parse(int argc, const char* const* argv);

    // True for the first option whose text is `name` (compared without regard to ASCII case)
    // followed by the end or '='; *value is then the text after '=' (empty without one).
    bool FindOption(std::string_view name, std::string* value = nullptr) const;
    // False when index is not below the number of positional arguments. Entry 0 is the program.
    bool Positional(size_t index, std::string* value) const;

    size_t PositionalCount() const { return positional_.size(); }
    size_t OptionCount() const { return options_.size(); }

private:
    bool Full() const { return positional_.size() >= kMaxEntries || options_.size() >= kMaxEntries; }
    void Clear();

    std::string copy_;                     // the tokens, each ended by a NUL
    std::vector<const char*> positional_;  // into copy_
    std::vector<const char*> options_;     // into copy_, after the leading '-' or '/'
};

}  // namespace flashwright
