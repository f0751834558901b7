// The BinFiles output.
#include "bin_files.h"

#include "image_export.h"

#include <os/module.h>

#include <unistd.h>
#include <filesystem>
#include <span>

namespace flashwright {

std::string BinFileName(std::string_view section, const CImageVersion& version) {
    std::string name = std::string(section) + "_Version_" + version.Text();
    // The extension is appended after this loop, so its own dot stays.
    for (char& c : name)
        if (c == '.') c = '_';
    return name + ".bin";
}

std::string BinFilesFolder() {
    std::string program;
    if (SUCCEEDED(os::GetExecutablePath(&program))) {
        const std::string folder = std::filesystem::path(program).parent_path().string();
        // Creating a file in a folder takes search permission as well as write permission, hence
        // both bits.
        if (access(folder.c_str(), W_OK | X_OK) == 0) return folder;
    }
    // With the error_code overload a failure gives an empty path instead of throwing;
    // WriteBinFiles then joins it into a relative path.
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

HRESULT WriteBinFiles(CFirmwarePackage& package, const std::string& folder,
                      const std::function<void(const std::string& text)>& showError) {
    for (const std::string& section : package.ImageSections()) {
        std::unique_ptr<CImageFile> image = package.FindImage(section, CFirmwarePackage::Measure::No);
        if (!image) continue;
        std::string message;
        // Checked before the name reaches the path join below, where an absolute right-hand side
        // would discard folder.
        HRESULT hr = CheckSectionFileName(section, &message);
        if (FAILED(hr)) {
            showError(message);
            return hr;
        }
        ComPtr<CImageFile::CStreamOnBytes> stream;
        if (FAILED(hr = image->OpenDecodedImage(stream))) {
            showError("Cannot read " + image->File);
            return hr;
        }
        // Checked before the file is created, so an oversized image leaves a file already there as
        // it is.
        if (FAILED(hr = image->CheckBinFileSize(stream->Size(), &message))) {
            showError(message);
            return hr;
        }
        CReplacingFile file;
        const std::string path = (std::filesystem::path(folder) / BinFileName(section, image->Version)).string();
        // The chain stops at the first failure, so hr holds that step's code and Commit runs only
        // after the whole stream was written.
        if (FAILED(hr = file.Create(path)) || FAILED(hr = file.Write(std::span(stream->Bytes(), stream->Size()))) ||
            FAILED(hr = file.Commit())) {
            showError(file.Message() + (file.Reason().empty() ? "" : "\n" + file.Reason()));
            return hr;
        }
    }
    return S_OK;
}

}  // namespace flashwright
