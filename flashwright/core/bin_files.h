// The .bin files of the BinFiles option: when the main dialog finishes, every image section of
// the package is written as its whole decoded image record stream to
// <section>_Version_<version>.bin, each dot of that name replaced by an underscore (section
// CPU.Main with version 1.02.0345 gives CPU_Main_Version_1_02_0345.bin).
//
// The files go into the program's own folder when the program may write there (a build tree, a
// copy in the user's folder); an installed program's folder (/usr/bin) is read-only, so they then
// go into the current folder, the folder the user started the program in. The process's current
// folder is never changed for it.
//
// Each file is replaced whole or not at all, and a section name that would leave the folder is
// refused (image_export.h). The first image that cannot be read, is larger than its MaxSize,
// cannot be written or has such a name shows an error box and stops the output; sections
// without an image are skipped.
#pragma once

#include "firmware_package.h"

#include <functional>
#include <string>
#include <string_view>

namespace flashwright {

std::string BinFileName(std::string_view section, const CImageVersion& version);
// The program's folder when it is writable, else the current folder.
std::string BinFilesFolder();
// Writes the files into folder; S_OK when every image section was written (or skipped).
// showError shows its text in an error box captioned "Flashwright".
HRESULT WriteBinFiles(CFirmwarePackage& package, const std::string& folder,
                      const std::function<void(const std::string& text)>& showError);

}  // namespace flashwright
