// CFirmwarePackage: an opened firmware package (.sesw, .tkesw): a VSS storage file with an
// images.ini description and one stream per module image.
//
// Open reads the package through the storage library's VSSFiles (read-only), copies images.ini
// out (CIniFile) and takes the Info values. Image sections are the sections whose Version and
// File are both non-empty; their names are the module type and the image name joined by a dot.
// FindImage builds a CImageFile from any section with a File (measuring its decoded size).
//
// images.ini keys read here, with their defaults:
//   [Info]            SystemType, Version, SorvaneVersion (texts, empty); Timeout 60 and
//                     WriteSpeed 10000 (bytes per second), a value below 1 taken as the default
//   [<image>]         Version, File (texts); MaxSize 1073741824; Duration 0 = computed
//   [DoNotUpgradeFrom] Count 0; Version1 ... Version<Count>
//   [VersionCheck<n>] <module type>.<image name> = rule;  [Messages] <n> = text
#pragma once

#include "image_file.h"
#include "ini_file.h"

#include "StructuredStorage.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

class CFirmwarePackage {
public:
    static constexpr int32_t kDefaultTimeout = 60;
    static constexpr int32_t kDefaultWriteSpeed = 10000;

    // Opens (again) the package at path. S_OK, or the failure of creating the files object or
    // of OpenStorage with *error saying which (the callers show their own messages). A missing
    // images.ini is no failure: every key then reads as its default.
    HRESULT Open(const std::string& path, std::string* error = nullptr);

    // Names of the image sections, in file order.
    std::vector<std::string> ImageSections();
    // True when some image section name begins with moduleType + "." (both in upper case).
    bool HasImageFamily(std::string_view moduleType);
    // The image of a section, or null when the section has no File. Finding decodes the image
    // once to learn its size and Duration; a caller that opens the image at once anyway and
    // needs neither (the export) asks for no measuring and saves that decode.
    enum class Measure { Yes, No };
    std::unique_ptr<CImageFile> FindImage(std::string_view section, Measure measure = Measure::Yes);

    // Text of `key` in section "VersionCheck<n>".
    std::string VersionCheckRule(int n, std::string_view key) const;
    // Text of key "<n>" in section Messages.
    std::string MessageText(int n) const;

    std::string SystemType;
    std::string Version;
    std::string SorvaneVersion;
    int32_t Timeout = kDefaultTimeout;  // read; nothing depends on it
    int32_t WriteSpeed = kDefaultWriteSpeed;

    const CIniFile& Ini() const { return ini_; }
    IVSSStorage* Root() const { return root_.Get(); }

private:
    int32_t ReadWriteSpeed() const;
    std::vector<CImageVersion> ReadDoNotUpgradeFrom() const;

    ComPtr<IVSSFiles> files_;
    ComPtr<IVSSStorage> root_;
    CIniFile ini_;
    std::vector<std::string> imageSections_;  // cache, cleared on every open
};

}  // namespace flashwright
