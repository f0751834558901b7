// The command-line export: one image of a package written to a plain file beside the package.
//
//   -exportbinary=NAME     the load data of image NAME: the data of its Load records in stream
//                          order, addresses dropped
//   -exportbinary_be=NAME  the same with the two bytes of every pair exchanged (a load record
//                          of odd length keeps its last byte as it is)
//   -exportsegmented=NAME  the whole image record stream, headers and closing records included
// The file is NAME + ".bin" in the package's folder (the current folder for a package path
// without a folder).
//
// Two rules hold for every file the program names after an image section (the export's
// NAME.bin here, later the .bin files of BinFiles):
//  - the name stays in its folder: a section name comes from the package and the command line,
//    both outside input, so a name with "/" or "\" in it or a name ".." is refused
//    (CheckSectionFileName) before anything is read;
//  - the file is replaced whole or not at all (CReplacingFile): it is written under a
//    temporary name in the same folder and then takes the old one's place, so a kill or a
//    full disk leaves the old file (or none), never a cut-off one, and a link planted at the
//    name is replaced, not followed.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

enum class ExportMode { LoadData, LoadDataSwapped, Segmented };

// The texts the export shows when it fails.
inline constexpr const char* kMsgPackageNotOpened = "File not found or VSS support not installed";
inline constexpr const char* kMsgNoImage = "No image with this name";

struct ExportResult {
    HRESULT hr = S_OK;    // S_OK when the file was written
    std::string message;  // for the user when hr failed: one of the texts above, the refusal
                          // of the image name (CheckSectionFileName) or of the package by its
                          // check (package_check.h, hr FW_E_PACKAGE_REFUSED), or a "Cannot
                          // create" / "Cannot write" text for the output file
    std::string detail;   // what exactly went wrong, where it is known
    std::string outputPath;
    uint64_t bytesWritten = 0;
};

ExportResult ExportImage(const std::string& packagePath, const std::string& imageName, ExportMode mode);

// S_OK when a file may be named after the section `name`; otherwise E_INVALIDARG and *message
// is the text for the user (it names the section and says why).
HRESULT CheckSectionFileName(std::string_view name, std::string* message);

// A file written under a temporary name beside its final path and put in its place when whole.
// The temporary file is new (O_CREAT | O_EXCL, which follows no link) with the mode of any new
// file (0666 less the umask); it is removed again unless Commit succeeds. A failure gives the
// errno's HRESULT, with Message() "Cannot create PATH" or "Cannot write PATH" and Reason() the
// system's text; the temporary file is then gone.
class CReplacingFile {
public:
    CReplacingFile() = default;
    ~CReplacingFile();
    CReplacingFile(const CReplacingFile&) = delete;
    CReplacingFile& operator=(const CReplacingFile&) = delete;

    HRESULT Create(const std::string& path);
    HRESULT Write(std::span<const uint8_t> bytes);
    // Closes the file and puts it at the path: exchanged with an old file there, which is then
    // removed, or renamed there.
    HRESULT Commit();

    const std::string& Message() const { return message_; }
    const std::string& Reason() const { return reason_; }

private:
    HRESULT Fail(const char* what, int err);
    void Discard();

    std::string message_, reason_;

    std::string path_;
    std::string temporary_;  // empty when there is none
    int fd_ = -1;
};

// NAME.bin beside the package.
std::string ExportOutputPath(const std::string& packagePath, const std::string& imageName);

// The bytes the export writes for a decoded stream.
std::vector<uint8_t> ExportBytes(std::span<const uint8_t> stream, ExportMode mode);

}  // namespace flashwright
