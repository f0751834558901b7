// Choosing the firmware package the main dialog opens, without asking the user.
//
// At start-up the package is positional argument 1 when that names an existing file; otherwise
// the best package found in the current folder and its subfolders; otherwise the user picks one
// with the file dialog (the Qt side). The folder search goes depth first, each folder's entries
// in the order the file system lists them, and takes files whose extension is .sesw or .tkesw
// in any case; it follows no symbolic links to folders (they could loop) and skips folders it
// may not read. It never changes the current folder.
//
// The best-package rule: a candidate replaces the best so far when there is none yet; or when
// the best one's name begins with "CASTREL" and the candidate's with "OBR" (any case); but never
// when the best one's begins with "OBR" and the candidate's with "CASTREL"; otherwise when the
// candidate's version is greater. The version is read from the file name ("%d.%d.%d") after the
// last space before the extension, or without a space after the last lower-case 'y'; a name
// with neither gives 0.0.0.
#pragma once

#include "command_line.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace flashwright {

using PackageFileVersion = std::array<int, 3>;  // major, minor, build; compared in that order

PackageFileVersion VersionFromPackageName(std::string_view fileName);
// True when candidate (a file name) replaces best (a file name, empty when there is none yet).
bool IsBetterPackage(std::string_view best, std::string_view candidate);
// The full path of the best package in folder and its subfolders; empty when there is none.
std::string FindBestPackage(const std::filesystem::path& folder);
// The package chosen at start-up without the file dialog: positional argument 1 when it names
// an existing file, else FindBestPackage of the current folder; empty when neither gives one.
std::string ChoosePackageFirstTime(const CCommandLine& commandLine);

}  // namespace flashwright
