// Reading INI files by the Windows private-profile rules; the rules are numbered in os/profile.h.
//
// The text is kept once in Data::text; sections, keys and values are views into it. Each
// distinct section (rule 7) has its keys in file order and a case-insensitive map to the first
// value of each key, so a query costs one hash lookup however large the file is.
#include "os/profile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace os {
namespace {

// Parses INI text into sections and answers queries with the cutting and ending rules of the
// Windows calls. Load reads the whole file and hands it to Parse, which rebuilds Data; GetString,
// GetInt and GetStringBuffer look values up through Find, while WriteList and WriteText fill the
// callers' buffers. A value obtained from Find is a view into the parsed text, so it is good until
// the next Parse or Load. The free functions at the end read the file again on every call.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Hashes the lower-cased bytes because names that CaseEqual takes as equal must have equal hashes.
struct CaseHash {
    size_t operator()(std::string_view s) const {
        size_t h = 14695981039346656037ull;
        for (const char c : s)
            h = (h ^ static_cast<unsigned char>(Lower(c))) * 1099511628211ull;
        return h;
    }
};

// Folds A to Z and nothing else; accented letters have to match byte for byte.
struct CaseEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (Lower(a[i]) != Lower(b[i]))
                return false;
        }
        return true;
    }
};

template <typename V>
using CaseMap = std::unordered_map<std::string_view, V, CaseHash, CaseEqual>;

// '\n' is missing because Parse splits lines at it; '\r' is here so that trimming removes the rest
// of a CR LF line end.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimEnd(std::string_view s) {
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Rule 6.
std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\''))
        return v.substr(1, v.size() - 2);
    return v;
}

// How many bytes of s fit into max without splitting a UTF-8 sequence (rule 10). Bytes that do
// not form UTF-8 (ANSI text) are cut anywhere.
size_t FitUtf8(std::string_view s, size_t max) {
    if (s.size() <= max)
        return s.size();
    size_t n = max;
    size_t back = 0;
    // Steps back from the first byte left out to the start of its character, at most three bytes.
    // With "a" followed by C3 A9 and max 2, s[2] is a continuation byte, so n becomes 1 and the
    // whole two-byte character is dropped.
    while (n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
        ++back;
    }
    if (back > 0 && static_cast<unsigned char>(s[n]) >= 0xC0)
        return n;
    return max;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which Utf16LeToUtf8 sees to. U+20AC
// becomes E2 82 AC.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE without its mark to UTF-8; unpaired surrogates become U+FFFD, an odd last byte is
// dropped.
std::string Utf16LeToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    // Written as i + 1 < size because size - 1 would wrap for empty input.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // Just the high unit is replaced; i stays, so the unit after it is read as a
                // character of its own.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(&out, cp);
    }
    return out;
}

// Rule 9: the leading number, as RtlCharToInteger reads it with base 0.
INT ParseProfileInt(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    uint32_t base = 10;
    // "0x1F" is 31, but "010" has no base letter and stays decimal 10.
    if (i + 1 < s.size() && s[i] == '0') {
        const char p = Lower(s[i + 1]);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10)
            i += 2;
    }
    uint32_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = Lower(s[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            break;
        // The first character that is no digit of the base ends the number: "12abc" gives 12, and
        // text without a leading digit gives 0.
        if (digit >= base)
            break;
        value = value * base + digit;  // wraps, as the Windows reader does
    }
    // Negating the unsigned value avoids signed overflow.
    return static_cast<INT>(negative ? 0u - value : value);
}

// The names as a Windows list in buffer[0 .. size): each with a NUL, then a final NUL; when
// they do not fit, the name that overflows is cut and the buffer ends with two NULs (rule 10).
DWORD WriteList(const std::vector<std::string_view>& names, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0)
        return 0;
    // One byte has no room for the two NULs, and size - 2 further down would wrap.
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    size_t pos = 0;
    for (const std::string_view name : names) {
        // An empty name, as from "[]", would write a lone NUL and so end the list early for its
        // reader.
        if (name.empty())
            continue;
        // The 2 stands for the NUL of this name and the final one. "ab" and "cd" need exactly 7
        // bytes, and the result is then 6.
        if (pos + name.size() + 2 <= size) {
            std::memcpy(buffer + pos, name.data(), name.size());
            pos += name.size();
            buffer[pos++] = '\0';
            continue;
        }
        // pos can already be size - 1, where the subtraction would wrap. With "ab", "cd" and size
        // 6, pos is 3 and room is 1, so the buffer gets "ab", NUL, "c" and two NULs, and the
        // result is 4.
        const size_t room = pos + 2 <= size ? size - 2 - pos : 0;
        const size_t n = FitUtf8(name, room);
        if (n > 0)
            std::memcpy(buffer + pos, name.data(), n);
        std::memset(buffer + pos + n, 0, size - pos - n);
        return size - 2;
    }
    buffer[pos] = '\0';
    // An empty list also ends with two NULs; size is at least 2 here.
    if (pos == 0)
        buffer[1] = '\0';
    return static_cast<DWORD>(pos);
}

// The list a buffer of bufferSize bytes would receive, split back into names.
std::vector<std::string> ListAsBuffer(const std::vector<std::string_view>& names, DWORD bufferSize) {
    size_t needed = 2;
    for (const std::string_view n : names)
        needed += n.size() + 1;
    // Takes the smaller size, so a very large bufferSize does not cost that much memory.
    std::string buffer(std::min<size_t>(needed, bufferSize), '\0');
    WriteList(names, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::vector<std::string> out;
    for (size_t pos = 0; pos < buffer.size() && buffer[pos] != '\0';) {
        // Finds a NUL every time, since WriteList ends whatever it writes with one.
        const size_t end = buffer.find('\0', pos);
        out.emplace_back(buffer, pos, end - pos);
        pos = end + 1;
    }
    return out;
}

// Copies the text, cut to size - 1 bytes, with its NUL; returns the bytes copied.
DWORD WriteText(std::string_view text, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0)
        return 0;
    // "hello" with size 4 leaves "hel" and a NUL, and returns 3.
    const size_t n = FitUtf8(text, size - 1);
    if (n > 0)  // an empty view may have no data pointer
        std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

std::string_view ViewOrEmpty(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

}  // namespace

// The views in here point into text, so text may not change while they are in use. ProfileFile
// holds Data by pointer so that a move leaves it in place; moving a short std::string itself could
// move its characters and leave the views dangling.
struct ProfileFile::Data {
    struct Section {
        std::string_view name;
        std::vector<std::string_view> keys;  // distinct, in file order
        CaseMap<std::string_view> values;    // first value of each key
    };

    std::string text;
    std::vector<Section> sections;  // distinct, in order of first appearance
    // Holds positions in sections, not pointers, because push_back may move the elements.
    CaseMap<size_t> index;

    const Section* Find(std::string_view name) const {
        // Names are stored trimmed, so the one asked for has to be trimmed as well.
        const auto it = index.find(Trim(name));
        return it == index.end() ? nullptr : &sections[it->second];
    }

    void Parse(std::string_view bytes) {
        // Both go before text is replaced, as their keys are views into the old text.
        sections.clear();
        index.clear();
        // Rule 1.
        if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
            text = Utf16LeToUtf8(bytes.substr(2));
        else if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
            text.assign(bytes.substr(3));
        else
            text.assign(bytes);
        // The text ends at its first NUL; whatever follows is dropped.
        if (const size_t nul = text.find('\0'); nul != std::string::npos)
            text.resize(nul);

        const std::string_view all(text);
        Section* current = nullptr;
        for (size_t pos = 0; pos < all.size();) {
            size_t end = all.find('\n', pos);
            if (end == std::string_view::npos)
                end = all.size();
            const std::string_view line = Trim(all.substr(pos, end - pos));  // rule 2
            pos = end + 1;
            if (line.empty() || line.front() == ';')  // rule 3
                continue;
            if (line.front() == '[') {  // rule 4
                std::string_view name = line.substr(1);
                // Text after ']' is ignored; without a ']' the rest of the line is the name.
                name = Trim(name.substr(0, name.find(']')));
                // sections.size() is the position a new section is about to take; a name already
                // present keeps its old one.
                const auto [it, added] = index.emplace(name, sections.size());
                if (added)
                    sections.push_back(Section{name, {}, {}});
                // Fetched again each time, since push_back may have moved the sections. A repeated
                // header leads back to the first section of that name, so its keys are added
                // there.
                current = &sections[it->second];
                continue;
            }
            // Lines before the first header belong to no section and are skipped.
            if (current == nullptr)
                continue;
            const size_t eq = line.find('=');  // rule 5
            // Without '=' eq is npos, so the whole line is the key and its value is empty.
            const std::string_view key = Trim(line.substr(0, eq));
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : Unquote(Trim(line.substr(eq + 1)));
            // emplace refuses a key already present: after "a=1", a later "A=2" changes neither
            // the value nor the key list.
            if (current->values.emplace(key, value).second)
                current->keys.push_back(key);
        }
    }
};

ProfileFile::ProfileFile() : data_(std::make_unique<Data>()) {}
// Defaulted here, where Data is a complete type, because unique_ptr needs that to delete it.
ProfileFile::~ProfileFile() = default;
// The source is left without Data; queries then answer as for an empty file, and Parse makes a new
// one.
ProfileFile::ProfileFile(ProfileFile&&) noexcept = default;
ProfileFile& ProfileFile::operator=(ProfileFile&&) noexcept = default;

HRESULT ProfileFile::Load(const std::string& path) {
    // Emptied first, so that a failed load does not leave the content of an earlier file.
    Parse({});
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HRESULT_FROM_ERRNO(errno);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            close(fd);
            // The bytes read so far are discarded, so a read error leaves the object empty and not
            // half filled.
            return HRESULT_FROM_ERRNO(err);
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    Parse(bytes);
    return S_OK;
}

void ProfileFile::Parse(std::string_view bytes) {
    if (!data_)
        data_ = std::make_unique<Data>();
    data_->Parse(bytes);
}

std::vector<std::string> ProfileFile::SectionNames(DWORD bufferSize) const {
    std::vector<std::string_view> names;
    if (data_) {
        for (const auto& s : data_->sections)
            names.push_back(s.name);
    }
    return ListAsBuffer(names, bufferSize);
}

// An unknown section gives an empty list, the same as a section without keys.
std::vector<std::string> ProfileFile::KeyNames(std::string_view section, DWORD bufferSize) const {
    const Data::Section* s = data_ ? data_->Find(section) : nullptr;
    return ListAsBuffer(s != nullptr ? s->keys : std::vector<std::string_view>(), bufferSize);
}

bool ProfileFile::HasSection(std::string_view section) const {
    return data_ && data_->Find(section) != nullptr;
}

// value may be null to test for the key alone; it is not written when the key is missing.
bool ProfileFile::Find(std::string_view section, std::string_view key, std::string_view* value) const {
    const Data::Section* s = data_ ? data_->Find(section) : nullptr;
    if (s == nullptr)
        return false;
    const auto it = s->values.find(Trim(key));
    if (it == s->values.end())
        return false;
    if (value != nullptr)
        *value = it->second;
    return true;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue, DWORD bufferSize) const {
    std::string_view text;
    if (!Find(section, key, &text))
        text = TrimEnd(defaultValue);  // rule 8
    // bufferSize includes the NUL, so 5 returns at most 4 bytes, and for 0 the subtraction below
    // would wrap.
    if (bufferSize == 0)
        return {};
    return std::string(text.substr(0, FitUtf8(text, bufferSize - 1)));
}

INT ProfileFile::GetInt(std::string_view section, std::string_view key, INT defaultValue) const {
    std::string_view text;
    // A key with an empty value gives the default, whereas text that is no number gives 0.
    if (!Find(section, key, &text) || text.empty())
        return defaultValue;
    return ParseProfileInt(text);
}

DWORD ProfileFile::GetStringBuffer(const char* section, const char* key, const char* defaultValue,
                                   char* buffer, DWORD size) const {
    // As in the Windows call, a null section asks for the section names and a null key for the
    // keys of the section.
    if (section == nullptr)
        return GetSectionNamesBuffer(buffer, size);
    if (key == nullptr) {
        const Data::Section* s = data_ ? data_->Find(section) : nullptr;
        return WriteList(s != nullptr ? s->keys : std::vector<std::string_view>(), buffer, size);
    }
    std::string_view text;
    if (!Find(section, key, &text))
        text = TrimEnd(ViewOrEmpty(defaultValue));
    return WriteText(text, buffer, size);
}

DWORD ProfileFile::GetSectionNamesBuffer(char* buffer, DWORD size) const {
    std::vector<std::string_view> names;
    if (data_) {
        for (const auto& s : data_->sections)
            names.push_back(s.name);
    }
    return WriteList(names, buffer, size);
}

namespace {

ProfileFile LoadOrEmpty(const char* path) {
    ProfileFile file;
    if (path != nullptr)
        file.Load(path);  // a file that cannot be read gives the defaults
    return file;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* path) {
    // The temporary lives until the end of the statement, so its text is still there while the
    // buffer is filled.
    return LoadOrEmpty(path).GetStringBuffer(section, key, defaultValue, buffer, size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, INT defaultValue, const char* path) {
    // Checked here because a string_view cannot be made from a null pointer.
    if (section == nullptr || key == nullptr)
        return static_cast<UINT>(defaultValue);
    // A negative number comes back as a large unsigned one: "-1" gives 4294967295.
    return static_cast<UINT>(LoadOrEmpty(path).GetInt(section, key, defaultValue));
}

DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* path) {
    return LoadOrEmpty(path).GetSectionNamesBuffer(buffer, size);
}

}  // namespace os
