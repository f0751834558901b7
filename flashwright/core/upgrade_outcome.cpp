// What an upgrade did, and its JSON form (see upgrade_outcome.h).
#include "upgrade_outcome.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace flashwright {

// Reads the plan's marks without changing the rows. The result has one image per row, in the same
// order, so an index fits both.
std::vector<ImageOutcome> DescribeRows(const std::vector<CSlotRow>& rows, CFirmwarePackage& package, bool dryRun) {
    std::vector<ImageOutcome> images;
    for (const CSlotRow& row : rows) {
        ImageOutcome i;
        i.slot = row.slotName;
        i.moduleType = row.moduleType;
        i.image = row.imageName;
        i.oldVersion = row.currentVersion.Text();
        // A plan that stopped early left later rows without their image: the package decides.
        std::unique_ptr<CImageFile> own;
        // image only borrows: from the row, or from own, which keeps a looked-up image alive until
        // the end of this pass.
        const CImageFile* image = row.image.get();
        if (!image) {
            own = package.FindImage(row.moduleType + "." + row.imageName, CFirmwarePackage::Measure::No);
            image = own.get();
        }
        if (image) {
            i.newVersion = image->Version.Text();
            i.file = image->File;
        }
        // The order of the tests decides: a row without an image is "not loaded" even if marked,
        // and a marked row is to be loaded even when both versions are equal.
        if (!image) {
            i.result = outcome::kNotLoaded;
            i.reason = "the package has no image for it";
        } else if (row.program) {
            i.result = dryRun ? outcome::kWouldUpgrade : outcome::kToLoad;
        } else if (image->Version == row.currentVersion) {
            i.result = outcome::kUpToDate;
        } else {
            i.result = outcome::kNotLoaded;
            i.reason = "the plan did not mark it";
        }
        images.push_back(std::move(i));
    }
    return images;
}

// Checks one sequence at a time and, on a bad one, escapes just its first byte and tries again at
// the next, so valid text after it survives. The bytes 61 E9 62 become a\xE9b: E9 announces three
// bytes, but only two are left.
std::string JsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // Stays 0 for a byte that cannot begin a sequence, such as a stray continuation byte, and
        // so marks it invalid.
        size_t length = 0;
        // The smallest code that needs this length. C0 AF decodes to 0x2F, below 0x80, and is
        // refused as overlong.
        uint32_t lowest = 0;
        if (c < 0x80) length = 1;
        else if ((c & 0xE0) == 0xC0) length = 2, lowest = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, lowest = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, lowest = 0x10000;
        // This must come before the loop, which reads the following bytes without a bounds check
        // of its own.
        bool valid = length > 0 && i + length <= n;
        // Takes the payload bits of the first byte; the loop adds six from each further one. C3 A9
        // gives 3, then 3 x 64 + 0x29 = 0xE9.
        uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are no UTF-8 either.
        valid = valid && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

// The fixed width and the order from year to second make these texts sort by time when compared as
// plain strings.
std::string UtcTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

nlohmann::ordered_json ToJson(const ImageOutcome& i) {
    return {{"slot", JsonText(i.slot)},
            {"moduleType", JsonText(i.moduleType)},
            {"image", JsonText(i.image)},
            {"file", JsonText(i.file)},
            {"oldVersion", i.oldVersion},
            {"newVersion", i.newVersion},
            {"versionAfter", i.versionAfter},
            {"result", i.result},
            {"reason", JsonText(i.reason)}};
}

// Notes and images are built as arrays first, so that empty ones are written as [] and not null.
// Free texts pass through JsonText, because dumping a string that is not UTF-8 throws by default.
nlohmann::ordered_json ToJson(const MainframeOutcome& m) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::array();
    for (const std::string& n : m.notes) notes.push_back(JsonText(n));
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const ImageOutcome& i : m.images) images.push_back(ToJson(i));
    return {{"entry", JsonText(m.entry)},
            {"address", JsonText(m.address)},
            {"serial", JsonText(m.serial)},
            {"result", m.result},
            {"reason", JsonText(m.reason)},
            {"phase", m.phase},
            {"rebooted", m.rebooted},
            {"uploadBoundSeconds", m.uploadBoundSeconds},
            {"notes", std::move(notes)},
            {"images", std::move(images)}};
}

// The type is tested before get, which would throw on a number or null. That lets the readers take
// lines with fields of the wrong kind.
std::string TextField(const nlohmann::ordered_json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes the fields at the top level of j, so it reads a mainframe's own object as well as a flat
// history line. A missing result becomes empty, not the default "pending"; a missing or mistyped
// "rebooted" stays false.
MainframeOutcome MainframeFromJson(const nlohmann::ordered_json& j) {
    MainframeOutcome m;
    m.entry = TextField(j, "entry");
    m.address = TextField(j, "address");
    m.serial = TextField(j, "serial");
    m.result = TextField(j, "result");
    m.reason = TextField(j, "reason");
    m.phase = TextField(j, "phase");
    if (const auto it = j.find("rebooted"); it != j.end() && it->is_boolean()) m.rebooted = it->get<bool>();
    if (const auto it = j.find("images"); it != j.end() && it->is_array())
        for (const nlohmann::ordered_json& i : *it) {
            // An element that is no object is dropped, and the other images are still read.
            if (!i.is_object()) continue;
            // The values are matched by position to the members of ImageOutcome. All of them are
            // strings, so a changed order there would compile and silently swap fields.
            m.images.push_back({TextField(i, "slot"), TextField(i, "moduleType"), TextField(i, "image"), TextField(i, "file"),
                                TextField(i, "oldVersion"), TextField(i, "newVersion"), TextField(i, "versionAfter"),
                                TextField(i, "result"), TextField(i, "reason")});
        }
    return m;
}

}  // namespace flashwright
