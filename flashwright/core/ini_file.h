// CIniFile: a package's images.ini, read by the Windows profile-file rules.
//
// Load copies the stream out of the package into a private temporary file ("sEsw" prefix, in
// the user's temporary folder) and reads it with os::ProfileFile; the copy is deleted when the
// reader is loaded again or destroyed. A text value is cut at 999 characters and the list of
// section names at 5000 bytes, the buffer sizes of the original reader. Without the stream,
// every lookup gives its default.
#pragma once

#include <os/profile.h>

#include "StructuredStorage.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

class CIniFile {
public:
    static constexpr uint32_t kTextBuffer = 1000;
    static constexpr uint32_t kSectionNamesBuffer = 5000;

    CIniFile() = default;
    ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // The element of `storage` named `name` (found in lower case, else by that exact name).
    // S_OK when it was read; the failure of the storage call otherwise (the reader then holds
    // nothing).
    HRESULT Load(IVSSStorage* storage, std::u16string_view name);
    // The same for bytes already in memory (tests, tools).
    void LoadBytes(std::string_view bytes);

    std::string GetText(std::string_view section, std::string_view key, std::string_view defaultValue = {}) const;
    int32_t GetInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(std::string_view section) const;

    // The temporary copy, empty when there is none.
    const std::string& FileName() const { return fileName_; }

private:
    void DeleteCopy();

    std::string fileName_;
    bool deleteFile_ = false;
    os::ProfileFile profile_;
};

}  // namespace flashwright
