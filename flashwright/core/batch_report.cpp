// The batch report: JSON, its file, and the summary lines (see batch_report.h).
#include "batch_report.h"

#include "image_export.h"

#include <cstdio>
#include <cstring>

namespace flashwright {
namespace {

// Returns the string as a JSON literal, surrounding quotes included. Bytes from 0x80 up pass
// through unchanged, so the result is valid UTF-8 only if the input is.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned matters here: where plain char is signed, bytes above 0x7f would be negative, pass
    // the c < 0x20 test and be escaped as control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// "key": value pairs joined into an object.
class Object {
public:
    // An empty value is still written, as "", so a key is present in the report even when there is
    // nothing to tell.
    Object& Text(const char* key, const std::string& value) { return Raw(key, Quote(value)); }
    // The value goes in as it stands and must already be valid JSON: a number, true or false, or
    // the result of Array. Keys keep the order of the calls, and duplicates are not detected.
    Object& Raw(const char* key, const std::string& json) {
        body_ += (body_.empty() ? "" : ", ") + Quote(key) + ": " + json;
        return *this;
    }
    std::string Json() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

// Items must already be JSON. The indent needs at least two characters, because the closing
// bracket sits two columns to its left: with eight spaces, items start at column 8 and the bracket
// at column 6. A shorter indent would wrap the unsigned subtraction.
std::string Array(const std::vector<std::string>& items, const char* indent) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i)
        out += std::string(indent) + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + std::string(indent, std::strlen(indent) - 2) + "]";
}

}  // namespace

// Builds from the inside out: images and notes become arrays, these go into their mainframe's
// object, and the mainframes into the report.
std::string BatchReportJson(const BatchReport& report) {
    std::vector<std::string> mainframes;
    for (const BatchMainframeResult& m : report.mainframes) {
        std::vector<std::string> images, notes;
        for (const BatchImageResult& i : m.images)
            images.push_back(Object()
                                 .Text("slot", i.slot)
                                 .Text("moduleType", i.moduleType)
                                 .Text("image", i.image)
                                 .Text("oldVersion", i.oldVersion)
                                 .Text("newVersion", i.newVersion)
                                 .Text("versionAfter", i.versionAfter)
                                 .Text("result", i.result)
                                 .Text("reason", i.reason)
                                 .Json());
        // Array does not quote its items, so plain text has to be quoted first.
        for (const std::string& n : m.notes) notes.push_back(Quote(n));
        mainframes.push_back(Object()
                                 .Text("entry", m.entry)
                                 .Text("address", m.address)
                                 .Text("result", m.result)
                                 .Text("reason", m.reason)
                                 .Raw("rebooted", m.rebooted ? "true" : "false")
                                 .Raw("notes", Array(notes, "        "))
                                 .Raw("images", Array(images, "        "))
                                 .Json());
    }
    return Object()
               .Text("package", report.package)
               .Text("systemType", report.systemType)
               .Text("version", report.version)
               .Raw("exitCode", std::to_string(report.exitCode))
               .Text("result", report.result)
               .Raw("mainframes", Array(mainframes, "    "))
               .Json() +
           "\n";
}

// Each step runs only if the one before succeeded, and success needs the commit too. The error
// text is set only on failure, and its pointer must then be valid.
bool WriteBatchReport(const BatchReport& report, const std::string& path, std::string* error) {
    const std::string json = BatchReportJson(report);
    CReplacingFile file;
    HRESULT hr = file.Create(path);
    if (SUCCEEDED(hr)) hr = file.Write({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
    if (SUCCEEDED(hr)) hr = file.Commit();
    if (SUCCEEDED(hr)) return true;
    *error = file.Message() + (file.Reason().empty() ? "" : ": " + file.Reason());
    return false;
}

// One line per mainframe, followed by an indented line for each of its images. Empty optional
// fields drop out with their punctuation, as in "    1 A.B: 1.0 -> 1.1, done".
std::vector<std::string> BatchSummaryLines(const BatchReport& report) {
    std::vector<std::string> lines;
    for (const BatchMainframeResult& m : report.mainframes) {
        lines.push_back(m.entry + ": " + m.result + (m.reason.empty() ? "" : " (" + m.reason + ")"));
        for (const BatchImageResult& i : m.images) {
            std::string line = "    " + i.slot + " " + i.moduleType + "." + i.image + ": " + i.oldVersion;
            if (!i.newVersion.empty()) line += " -> " + i.newVersion;
            line += ", " + i.result;
            if (!i.versionAfter.empty()) line += ", reports " + i.versionAfter + " after the reboot";
            if (!i.reason.empty()) line += " (" + i.reason + ")";
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace flashwright
