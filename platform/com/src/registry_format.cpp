// Parsing and writing the registry's text form; see registry_format.h.
#include "registry_format.h"

#include <cstdio>

namespace comrt::registry::detail {

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A carriage return is not a blank here; Parse strips the one before a line break itself.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Gives -1 for a character that is not a hexadecimal digit, which ReadQuoted tests for instead of
// checking the digits beforehand.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text at the start of s; on success s is left after the closing quote.
bool ReadQuoted(std::string_view& s, std::string* out, std::string* error) {
    if (s.empty() || s.front() != '"') {
        *error = "expected a text in double quotes";
        return false;
    }
    // Parse passes the same strings for every line, so what the previous line left must go first.
    out->clear();
    size_t i = 1;
    for (;;) {
        if (i >= s.size()) {
            *error = "a text in double quotes has no closing quote";
            return false;
        }
        const char c = s[i++];
        if (c == '"') break;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= s.size()) {
            *error = "a backslash ends the line inside a text";
            return false;
        }
        const char e = s[i++];
        switch (e) {
            case '\\':
                out->push_back('\\');
                break;
            case '"':
                out->push_back('"');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'x': {
                // A missing digit at the end of the input counts as -1, just like a wrong one.
                // Exactly two digits are taken, so \x41B decodes to "AB": 4 * 16 + 1 = 65 is 'A',
                // and the B is ordinary text.
                const int hi = i < s.size() ? HexValue(s[i]) : -1;
                const int lo = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    *error = "\\x must be followed by two hexadecimal digits";
                    return false;
                }
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                *error = std::string("unknown escape \\") + e + " in a text";
                return false;
        }
    }
    // i is just past the closing quote, so the caller goes on with whatever follows the text.
    s.remove_prefix(i);
    return true;
}

// The inverse of ReadQuoted. Line breaks have to be escaped because Parse cuts its input at '\n'
// before it looks at quotes.
void WriteQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative,
                // pass as below 0x20 and be escaped instead of copied unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    // Five chars hold the backslash, the x, two digits and the terminating NUL;
                    // byte 0x1B becomes \x1B.
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Key names stand unescaped between the brackets of a section line, so a line break in one would
// split the section. Backslashes need no test, since SplitPath has already cut the path at them.
bool ValidName(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ']') return false;
    }
    return !name.empty();
}

// Writes the key's own section first, then recurses into its subkeys with the extended path. A key
// without values still gets its section line, so it exists again after parsing.
void WriteKey(std::string& out, const Key& key, const std::string& path) {
    out += '[';
    out += path;
    out += "]\n";
    for (const auto& [name, value] : key.values) {
        // The empty name sorts before all others in NoCaseLess, so the default value comes first
        // in its section.
        if (name.empty())
            out += '@';
        else
            WriteQuoted(out, name);
        out += '=';
        WriteQuoted(out, value);
        out += '\n';
    }
    out += '\n';
    for (const auto& [name, sub] : key.subkeys) WriteKey(out, *sub, path + '\\' + name);
}

}  // namespace

// Destroying the map directly would nest one destructor call per level. Instead, subkeys are moved
// to a heap-allocated list, and each key taken from it hands over its own subkeys before it dies,
// so its destructor finds nothing to descend into.
Key::~Key() {
    std::vector<std::unique_ptr<Key>> pending;
    auto detach = [&pending](Key& k) {
        for (auto& entry : k.subkeys) pending.push_back(std::move(entry.second));
        k.subkeys.clear();
    };
    detach(*this);
    while (!pending.empty()) {
        std::unique_ptr<Key> k = std::move(pending.back());
        pending.pop_back();
        detach(*k);
    }  // each key is freed with no subkeys left
}

// When one text is a prefix of the other, the shorter comes first: "AB" sorts before "abc", and
// "AB" and "ab" are equivalent. The folding must stay the same as in EqualNoCase, or the two would
// disagree on which names match.
bool NoCaseLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = Lower(a[i]), y = Lower(b[i]);
        // Comparing as unsigned puts bytes from 0x80 up after ASCII whether or not char is signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// The names are views into path, so its text must outlive them. On failure *names may hold the
// names accepted so far.
bool SplitPath(std::string_view path, std::vector<std::string_view>* names, std::string* why) {
    names->clear();
    auto refuse = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    if (path.empty()) return refuse("it is empty");
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        // A trailing backslash leaves start at the end of path, so the last name is empty and "A\"
        // is refused.
        const std::string_view name = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (!ValidName(name)) return refuse("it has an empty name or a control character in it");
        // Tested before adding, so 512 names pass and the 513th is refused.
        if (names->size() == kMaxKeyDepth)
            return refuse("it nests keys deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        names->push_back(name);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// An empty list of names yields the root itself.
const Key* Find(const Key& root, const std::vector<std::string_view>& names) {
    const Key* k = &root;
    for (std::string_view n : names) {
        auto it = k->subkeys.find(n);
        if (it == k->subkeys.end()) return nullptr;
        k = it->second.get();
    }
    return k;
}

// An existing key is reused whatever its case, and keeps the spelling it was created with. Two
// sections for the same path therefore merge into one key.
Key* FindOrCreate(Key& root, const std::vector<std::string_view>& names) {
    Key* k = &root;
    for (std::string_view n : names) {
        auto it = k->subkeys.find(n);
        if (it == k->subkeys.end()) it = k->subkeys.emplace(std::string(n), std::make_unique<Key>()).first;
        k = it->second.get();
    }
    return k;
}

bool Erase(Key& root, const std::vector<std::string_view>& names) {
    // The root has no parent map to be erased from.
    if (names.empty()) return false;
    Key* parent = &root;
    // Stops one name short, because the entry must be erased from the map of the parent that owns
    // it.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        auto it = parent->subkeys.find(names[i]);
        if (it == parent->subkeys.end()) return false;
        parent = it->second.get();
    }
    auto it = parent->subkeys.find(names.back());
    if (it == parent->subkeys.end()) return false;
    parent->subkeys.erase(it);
    return true;
}

// Handles one line at a time and applies it at once, so after a failure root keeps what the
// earlier lines added. The key of the latest section line receives the values that follow.
bool Parse(std::string_view text, Key* root, size_t* errorLine, std::string* error) {
    Key* current = nullptr;
    size_t lineNo = 0;
    std::vector<std::string_view> names;
    std::string name, value;
    while (!text.empty()) {
        ++lineNo;
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a line break; then everything left is consumed, which ends the
        // loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        *errorLine = lineNo;
        // Only a raw NUL is refused; one written as \x00 inside quotes is decoded by ReadQuoted.
        if (line.find('\0') != std::string_view::npos) {
            *error = "the line contains a NUL byte";
            return false;
        }
        line = TrimBlanks(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;

        if (line.front() == '[') {
            // This also catches a lone "[", whose last character is the bracket itself, so the
            // line has at least two characters when the path is cut out below.
            if (line.back() != ']') {
                *error = "a [key] line does not end with ]";
                return false;
            }
            const std::string_view path = line.substr(1, line.size() - 2);
            std::string why;
            if (!SplitPath(path, &names, &why)) {
                *error = "the key path \"" + std::string(path.substr(0, 200)) + (path.size() > 200 ? "..." : "") +
                         "\" is refused: " + why;
                return false;
            }
            // The pointer stays valid while later sections add keys, because each Key is allocated
            // on its own and map insertion does not move it.
            current = FindOrCreate(*root, names);
            continue;
        }

        std::string_view rest = line;
        if (rest.front() == '@') {
            // The default value is stored under the empty name.
            name.clear();
            rest.remove_prefix(1);
        } else if (rest.front() == '"') {
            if (!ReadQuoted(rest, &name, error)) return false;
            if (name.empty()) {
                *error = "a value name is empty; the default value is written @";
                return false;
            }
        } else {
            *error = "expected [key], @=\"value\", \"name\"=\"value\" or a comment";
            return false;
        }
        rest = TrimBlanks(rest);
        if (rest.empty() || rest.front() != '=') {
            *error = "expected = after the value name";
            return false;
        }
        rest = TrimBlanks(rest.substr(1));
        if (!ReadQuoted(rest, &value, error)) return false;
        // Even a comment is refused after the value; comments need a line of their own.
        if (!TrimBlanks(rest).empty()) {
            *error = "unexpected text after the value";
            return false;
        }
        if (!current) {
            *error = "a value comes before the first [key] line";
            return false;
        }
        // A repeated name replaces the earlier value, also when only its case differs.
        current->values[name] = value;
    }
    return true;
}

// The root has no name and so no section; each of its subkeys starts a path of its own.
std::string Serialize(const Key& root) {
    std::string out =
        "; Registry of the component runtime: class and type library registrations and settings.\n"
        "; One [key\\path] section per key; @ is the key's default value.\n\n";
    for (const auto& [name, sub] : root.subkeys) WriteKey(out, *sub, name);
    return out;
}

}  // namespace comrt::registry::detail
