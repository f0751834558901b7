// Profile files: reading INI files by the rules of the Windows private-profile functions.
//
// ProfileFile parses a file once and answers any number of queries (images.ini of a firmware
// package, large definition files); the free functions GetPrivateProfileString/-Int/
// -SectionNames do what their Windows namesakes do on a path, through a ProfileFile.
//
// Reading rules (one parser serves every form):
//  1. The file is bytes (UTF-8 or ANSI, passed through unchanged). A UTF-8 byte-order mark is
//     skipped; a file that starts with the UTF-16LE mark is converted to UTF-8 first. A NUL
//     byte ends the text, as it ends the string Windows reads.
//  2. Lines end with LF or CR LF. Blanks (space, tab, CR, VT, FF) around section names, keys and
//     values are trimmed.
//  3. A line whose first non-blank character is ';' is a comment. There are no comments after a
//     value: "a=1 ; x" has the value "1 ; x".
//  4. "[name]" starts a section; the name ends at the first ']' (the rest of the line is
//     ignored) or, without one, at the end of the line. Lines before the first section belong
//     to none and are never found.
//  5. "key=value" splits at the first '='. A line without '=' is a key with an empty value.
//  6. A value that starts and ends with the same quote character (" or ') loses that pair; the
//     blanks inside stay ("  ' a '  " reads as " a ").
//  7. Section and key names compare without regard to ASCII case; the names given to a query
//     are trimmed like the file's. A section that appears more than once is one section with
//     the keys of all its parts in file order; the first line of a key wins.
//  8. A missing file, section or key gives the default. A default loses its trailing blanks.
//  9. Integers (GetPrivateProfileInt): a missing key or an empty value gives the default;
//     otherwise the leading number: optional sign, then "0x"/"0X" hexadecimal, "0o" octal,
//     "0b" binary or decimal digits, up to the first other character ("102abc" is 102, "abc"
//     is 0); arithmetic wraps at 32 bits.
// 10. Length limits are Windows buffer sizes in bytes, the terminator included. A value longer
//     than size - 1 bytes is cut to fit (at a UTF-8 character boundary when the cut would split
//     one). A list (section names, key names) is each name with a NUL, then a final NUL; when
//     it does not fit, the last name that does not fit is cut and the list ends with two NULs
//     at the end of the buffer; the returned count is then size - 2. Empty names are not listed
//     (a reader of the list would stop at them).
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Buffer size meaning "no limit".
inline constexpr DWORD kProfileNoLimit = 0xFFFFFFFFu;

class ProfileFile {
public:
    ProfileFile();
    ~ProfileFile();
    ProfileFile(ProfileFile&&) noexcept;
    ProfileFile& operator=(ProfileFile&&) noexcept;

    // Reads and parses the file at path, replacing what was loaded. A file that cannot be read
    // leaves the object empty (every query gives its default) and returns the errno
    // (HRESULT_FROM_ERRNO(ENOENT) for a missing file).
    HRESULT Load(const std::string& path);
    // Parses the given bytes, replacing what was loaded.
    void Parse(std::string_view bytes);

    // Section names in file order, each once (GetPrivateProfileSectionNames with a buffer of
    // bufferSize bytes: a name cut by the limit is returned cut).
    std::vector<std::string> SectionNames(DWORD bufferSize = kProfileNoLimit) const;
    // Key names of a section in file order, each once (GetPrivateProfileString with a null key).
    std::vector<std::string> KeyNames(std::string_view section,
                                      DWORD bufferSize = kProfileNoLimit) const;
    bool HasSection(std::string_view section) const;

    // Text of a key, or the default, cut to bufferSize - 1 bytes.
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue = {},
                          DWORD bufferSize = kProfileNoLimit) const;
    // The value as stored (after rules 5 and 6), or false when the key is missing.
    bool Find(std::string_view section, std::string_view key, std::string_view* value) const;
    // Integer of a key (rule 9), as the signed view of GetPrivateProfileInt's result.
    INT GetInt(std::string_view section, std::string_view key, INT defaultValue) const;

    // The Windows buffer forms. section null: the section names; key null: the key names of
    // the section; otherwise the text of the key or the default. Returns the count of bytes
    // written before the (last) terminator, as Windows does; 0 when size is 0.
    DWORD GetStringBuffer(const char* section, const char* key, const char* defaultValue,
                          char* buffer, DWORD size) const;
    DWORD GetSectionNamesBuffer(char* buffer, DWORD size) const;

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

// The Windows profile functions over a file path (each reads the file once per call; use
// ProfileFile for many queries). A null path reads as a missing file.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* path);
UINT GetPrivateProfileInt(const char* section, const char* key, INT defaultValue,
                          const char* path);
DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* path);

}  // namespace os
