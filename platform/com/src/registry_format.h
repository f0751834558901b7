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
// line. Keys nest at most kMaxKeyDepth levels (the Windows limit), so nothing that walks the
// tree recursively can run out of stack on a hostile file.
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

inline constexpr size_t kMaxKeyDepth = 512;

struct Key {
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Frees the subtree without recursion, however deep it is.
    ~Key();

    std::map<std::string, std::string, NoCaseLess> values;  // "" is the default value
    std::map<std::string, std::unique_ptr<Key>, NoCaseLess> subkeys;
};

// Splits "A\B\C" into its names; false (and *why, when given) for an empty path, an empty name
// or a control character in it, or more than kMaxKeyDepth names.
bool SplitPath(std::string_view path, std::vector<std::string_view>* names, std::string* why = nullptr);

const Key* Find(const Key& root, const std::vector<std::string_view>& names);
Key* FindOrCreate(Key& root, const std::vector<std::string_view>& names);
// Removes the key with all its subkeys; false if it did not exist.
bool Erase(Key& root, const std::vector<std::string_view>& names);

// Reads text into root (which should be empty). On failure *errorLine is the 1-based line and
// *error says what is wrong with it.
bool Parse(std::string_view text, Key* root, size_t* errorLine, std::string* error);

std::string Serialize(const Key& root);

}  // namespace comrt::registry::detail
