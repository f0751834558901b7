// The registry's tree of keys and its text form, without any file handling (so that the
// parser can be fuzzed on its own).
//
// The text form, one key per section:
//
//     ; comments start with ; or #
//     [CLSID\{8098371E-98AD-0195-BEF3-21B9A51D6B3E}\InprocServer32]
//     @="/usr/lib/korax/libVssStore.so"
//     "ThreadingModel"="Free"
//
// `@` is the key's default value. Texts are in double quotes with the escapes \\ \" \n \r \t
// and \xHH. A section names a key by its full path and creates every key on the way. Blank
// lines and blanks around the parts of a line are ignored; anything else is an error naming the
// line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace comrt::registry::detail {

// Compares ASCII letters without regard to case (registry keys and value names).
struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
bool EqualNoCase(std::string_view a, std::string_view b);

struct Key {
    std::map<std::string, std::string, NoCaseLess> values;  // "" is the default value
    std::map<std::string, std::unique_ptr<Key>, NoCaseLess> subkeys;
};

// Splits "A\B\C" into its names; false for an empty path or an empty name in it.
bool SplitPath(std::string_view path, std::vector<std::string_view>* names);

const Key* Find(const Key& root, const std::vector<std::string_view>& names);
Key* FindOrCreate(Key& root, const std::vector<std::string_view>& names);
// Removes the key with all its subkeys; false if it did not exist.
bool Erase(Key& root, const std::vector<std::string_view>& names);

// Reads text into root (which should be empty). On failure *errorLine is the 1-based line and
// *error says what is wrong with it.
bool Parse(std::string_view text, Key* root, size_t* errorLine, std::string* error);

std::string Serialize(const Key& root);

}  // namespace comrt::registry::detail
