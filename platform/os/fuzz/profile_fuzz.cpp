// Fuzz target: parses arbitrary bytes as a profile file and queries everything it holds, in
// the object and the Windows buffer forms, checking the buffer rules on the way.
#include "os/profile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// One query through the buffer form with a guard byte behind the buffer.
void QueryBuffer(const os::ProfileFile& file, const char* section, const char* key, DWORD size) {
    std::vector<char> buffer(size + 1, '#');
    const DWORD n = file.GetStringBuffer(section, key, "default ", buffer.data(), size);
    Check(buffer[size] == '#');
    if (size == 0) {
        Check(n == 0);
        return;
    }
    Check(n < size);
    Check(buffer[n] == '\0');
    // A list ends with two NULs: its last name's and the final one (a cut list has them at the
    // very end of the buffer).
    if ((section == nullptr || key == nullptr) && size >= 2)
        Check((n > 0 && buffer[n - 1] == '\0') || (n + 1 < size && buffer[n + 1] == '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os::ProfileFile file;
    file.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const DWORD limit = size > 0 ? data[0] % 64 : 0;

    const auto sections = file.SectionNames();
    const auto cut = file.SectionNames(limit);
    Check(cut.size() <= sections.size());
    QueryBuffer(file, nullptr, nullptr, limit);

    size_t queried = 0;
    for (const std::string& section : sections) {
        if (++queried > 64)
            break;
        Check(file.HasSection(section));
        QueryBuffer(file, section.c_str(), nullptr, limit);
        for (const std::string& key : file.KeyNames(section)) {
            std::string_view value;
            Check(file.Find(section, key, &value));
            const std::string whole = file.GetString(section, key, "x");
            Check(whole == value);
            const std::string part = file.GetString(section, key, "x", limit);
            Check(limit == 0 ? part.empty() : part.size() <= limit - 1);
            Check(whole.compare(0, part.size(), part) == 0);
            (void)file.GetInt(section, key, -1);
            QueryBuffer(file, section.c_str(), key.c_str(), limit);
        }
    }
    // Queries made of the input itself.
    const std::string probe(reinterpret_cast<const char*>(data), std::min<size_t>(size, 32));
    (void)file.GetString(probe, probe, probe, limit);
    (void)file.GetInt(probe, probe, 0);
    return 0;
}
