// CFirmwarePackage: opening, the Info values, image sections and building images.
#include "firmware_package.h"

#include "vss_support.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace flashwright {
namespace {

constexpr std::string_view kInfo = "Info";
constexpr std::string_view kDoNotUpgradeFrom = "DoNotUpgradeFrom";

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The index of a key named "Version<decimal>" (any case, no leading zero), or 0.
int32_t VersionKeyIndex(std::string_view key) {
    constexpr std::string_view kPrefix = "VERSION";
    if (key.size() <= kPrefix.size() || Upper(key.substr(0, kPrefix.size())) != kPrefix) return 0;
    const std::string_view digits = key.substr(kPrefix.size());
    if (digits[0] == '0' || digits.size() > 10) return 0;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

}  // namespace

HRESULT CFirmwarePackage::Open(const std::string& path, std::string* error) {
    std::string dummy;
    std::string& why = error ? *error : dummy;
    imageSections_.clear();
    files_.Reset();
    root_.Reset();
    SystemType.clear();
    Version.clear();
    SorvaneVersion.clear();
    Timeout = kDefaultTimeout;
    WriteSpeed = kDefaultWriteSpeed;

    HRESULT hr = CVSSSupport::CreateFiles(files_, &why);
    if (FAILED(hr)) return hr;
    hr = files_->OpenStorage(comrt::BStr::FromUtf8(path).Get(), vssFlags_OpenStorageReadOnly, root_.GetAddressOf());
    if (FAILED(hr) || !root_) {
        why = path + ": " + CVSSSupport::ErrorText(FAILED(hr) ? hr : E_FAIL, files_.Get());
        root_.Reset();
        return FAILED(hr) ? hr : E_FAIL;
    }
    ini_.Load(root_.Get(), u"images.ini");  // without it every key reads as its default

    SystemType = ini_.GetText(kInfo, "SystemType");
    Version = ini_.GetText(kInfo, "Version");
    SorvaneVersion = ini_.GetText(kInfo, "SorvaneVersion");
    Timeout = ini_.GetInteger(kInfo, "Timeout", kDefaultTimeout);
    if (Timeout < 1) Timeout = kDefaultTimeout;
    WriteSpeed = ReadWriteSpeed();
    return S_OK;
}

int32_t CFirmwarePackage::ReadWriteSpeed() const {
    const int32_t speed = ini_.GetInteger(kInfo, "WriteSpeed", kDefaultWriteSpeed);
    return speed < 1 ? kDefaultWriteSpeed : speed;
}

std::vector<std::string> CFirmwarePackage::ImageSections() {
    if (imageSections_.empty()) {
        for (std::string& name : ini_.SectionNames())
            if (!ini_.GetText(name, "Version").empty() && !ini_.GetText(name, "File").empty())
                imageSections_.push_back(std::move(name));
    }
    return imageSections_;
}

bool CFirmwarePackage::HasImageFamily(std::string_view moduleType) {
    const std::string prefix = Upper(moduleType) + ".";
    for (const std::string& name : ImageSections())
        if (Upper(name).starts_with(prefix)) return true;
    return false;
}

std::unique_ptr<CImageFile> CFirmwarePackage::FindImage(std::string_view section, Measure measure) {
    if (section.empty()) return nullptr;  // lines before the first section belong to none
    const std::string file = ini_.GetText(section, "File");
    if (file.empty()) return nullptr;
    auto image = std::make_unique<CImageFile>(root_);
    const int32_t writeSpeed = ReadWriteSpeed();
    image->Version.Parse(ini_.GetText(section, "Version"));
    image->MaxSize = ini_.GetInteger(section, "MaxSize", CImageFile::kDefaultMaxSize);
    image->File = file;
    if (measure == Measure::Yes) image->MeasureDecodedSize();
    image->Duration = ini_.GetInteger(section, "Duration", 0);
    if (image->Duration == 0) {
        // Whole seconds, rounded up; an image of unknown size (0) counts as one second.
        const int32_t size = static_cast<int32_t>(image->DecodedSize());
        image->Duration = static_cast<int32_t>((int64_t{size} - 1) / writeSpeed + 1);
    }
    image->DoNotUpgradeFrom = ReadDoNotUpgradeFrom();
    return image;
}

// Entries 1 ... Count come from the keys Version1 ... Version<Count>; an entry whose key is
// missing or empty is 0.00. The keys are taken from the section itself rather than looked up
// one by one up to Count, which a damaged file may set to two billion: each version that is
// set appears in index order, and each run of entries left unset (all 0.00) appears once. Only
// which versions the list holds matters (the upgrade plan asks whether one matches).
std::vector<CImageVersion> CFirmwarePackage::ReadDoNotUpgradeFrom() const {
    const int32_t count = ini_.GetInteger(kDoNotUpgradeFrom, "Count", 0);
    if (count < 1) return {};
    std::map<int32_t, CImageVersion> set;
    for (const std::string& key : ini_.KeyNames(kDoNotUpgradeFrom)) {
        const int32_t i = VersionKeyIndex(key);
        if (i < 1 || i > count || set.count(i)) continue;
        const std::string text = ini_.GetText(kDoNotUpgradeFrom, "Version" + std::to_string(i));
        if (!text.empty()) set.emplace(i, CImageVersion::FromText(text));
    }
    std::vector<CImageVersion> list;
    int32_t next = 1;  // the first index not yet covered
    for (const auto& [i, version] : set) {
        if (i > next) list.emplace_back();  // entries next ... i-1 are unset
        list.push_back(version);
        next = i + 1;
    }
    if (next <= count) list.emplace_back();
    return list;
}

std::string CFirmwarePackage::VersionCheckRule(int n, std::string_view key) const {
    return ini_.GetText("VersionCheck" + std::to_string(n), key);
}

std::string CFirmwarePackage::MessageText(int n) const {
    return ini_.GetText("Messages", std::to_string(n));
}

}  // namespace flashwright
