// Package choice: the folder search and the best-package rule.
#include "package_choice.h"

#include <cctype>
#include <cstdio>
#include <system_error>

namespace flashwright {
namespace {

// Finds the firmware package to open by walking a folder tree and keeping one best file name.
// FindBestPackage filters by extension and lets IsBetterPackage compare each name with the best so
// far; that rule looks at the name prefixes first and then at the versions parsed from the names.
// ChoosePackageFirstTime starts the walk only when the command line names no existing file.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool IsPackageFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".sesw" || extension == ".tkesw";
}

}  // namespace

PackageFileVersion VersionFromPackageName(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
    // For "OBR 3.2.15.sesw" the stem is "OBR 3.2.15", the mark is the space at 3, and the result
    // is {3, 2, 15}.
    size_t mark = stem.rfind(' ');
    if (mark == std::string_view::npos) mark = stem.rfind('y');
    PackageFileVersion version{0, 0, 0};
    if (mark == std::string_view::npos) return version;
    const std::string text(stem.substr(mark + 1));
    // Fields that are not matched keep their zero: "4.1" gives {4, 1, 0}.
    std::sscanf(text.c_str(), "%d.%d.%d", &version[0], &version[1], &version[2]);
    return version;
}

bool IsBetterPackage(std::string_view best, std::string_view candidate) {
    if (best.empty()) return true;
    // The prefix outweighs the version: "OBR 1.0.0.sesw" replaces "CASTREL 9.0.0.sesw".
    if (StartsWithNoCase(best, "CASTREL") && StartsWithNoCase(candidate, "OBR")) return true;
    if (StartsWithNoCase(best, "OBR") && StartsWithNoCase(candidate, "CASTREL")) return false;
    // Strictly greater, so of two equal versions the one found first stays.
    return VersionFromPackageName(candidate) > VersionFromPackageName(best);
}

std::string FindBestPackage(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    std::string best, bestName;
    // An error while advancing ends the walk, and the best package found until then is returned.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statError;
        // A separate error code, so an entry whose type cannot be read is skipped without ending
        // the walk.
        if (!it->is_regular_file(statError) || !IsPackageFile(it->path())) continue;
        const std::string name = it->path().filename().string();
        if (!IsBetterPackage(bestName, name)) continue;
        bestName = name;
        best = fs::absolute(it->path(), statError).string();
    }
    return best;
}

std::string ChoosePackageFirstTime(const CCommandLine& commandLine) {
    std::string path;
    std::error_code error;
    if (commandLine.Positional(1, &path) && std::filesystem::is_regular_file(path, error)) return path;
    return FindBestPackage(std::filesystem::current_path(error));
}

}  // namespace flashwright
