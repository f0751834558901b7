// The command-line export: one image of a package written to a plain file beside the package.
//
//   -exportbinary=NAME     the load data of image NAME: the data of its Load records in stream
//                          order, addresses dropped
//   -exportbinary_be=NAME  the same with the two bytes of every pair exchanged (a load record
//                          of odd length keeps its last byte as it is)
//   -exportsegmented=NAME  the whole image record stream, headers and closing records included
// The file is NAME + ".bin" in the package's folder (the current folder for a package path
// without a folder).
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace flashwright {

enum class ExportMode { LoadData, LoadDataSwapped, Segmented };

// The texts the export shows when it fails.
inline constexpr const char* kMsgPackageNotOpened = "File not found or VSS support not installed";
inline constexpr const char* kMsgNoImage = "No image with this name";

struct ExportResult {
    HRESULT hr = S_OK;    // S_OK when the file was written
    std::string message;  // for the user when hr failed: one of the texts above, or a
                          // "Cannot create"/"Cannot write" text for the output file
    std::string detail;   // what exactly went wrong, where it is known
    std::string outputPath;
    uint64_t bytesWritten = 0;
};

ExportResult ExportImage(const std::string& packagePath, const std::string& imageName, ExportMode mode);

// NAME.bin beside the package.
std::string ExportOutputPath(const std::string& packagePath, const std::string& imageName);

// The bytes the export writes for a decoded stream.
std::vector<uint8_t> ExportBytes(std::span<const uint8_t> stream, ExportMode mode);

}  // namespace flashwright
