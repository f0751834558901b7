// CIniFile: the temporary copy of images.ini and the lookups.
#include "ini_file.h"

#include "vss_support.h"

#include <comrt/bstr.h>
#include <os/temp_file.h>

#include <unistd.h>
#include <cerrno>

namespace flashwright {
namespace {

// A write may take only part of the data, so the loop advances by what was accepted and repeats a
// call broken off by a signal. A result of 0 counts as failure, which keeps the loop from spinning
// without progress.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CIniFile::~CIniFile() {
    DeleteCopy();
}

// Forgets the name as well as the file, so a second call does nothing; both loads and the
// destructor rely on this.
void CIniFile::DeleteCopy() {
    if (deleteFile_ && !fileName_.empty()) unlink(fileName_.c_str());
    deleteFile_ = false;
    fileName_.clear();
}

HRESULT CIniFile::Load(IVSSStorage* storage, std::u16string_view name) {
    // The old copy and lookups go first: when the stream cannot be opened or read, the object is
    // left empty, not with the previous text.
    DeleteCopy();
    profile_ = os::ProfileFile();
    std::u16string exact;
    // When the search finds no element, the name is tried as given and OpenStream's result
    // decides.
    if (CVSSSupport::FindElement(storage, name, &exact) != S_OK) exact.assign(name);
    ComPtr<IVSSStream> stream;
    HRESULT hr = storage->OpenStream(comrt::BStr(exact).Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
    if (FAILED(hr)) return hr;
    std::vector<uint8_t> bytes;
    if (FAILED(hr = CVSSSupport::ReadStream(stream.Get(), &bytes))) return hr;
    stream.Reset();

    int fd = -1;
    std::string path;
    if (SUCCEEDED(os::CreateTempFile("sEsw", &path, &fd))) {
        const bool written = WriteAll(fd, bytes.data(), bytes.size());
        // Closed before profile_ loads the copy by its name.
        close(fd);
        // Recorded even after a failed write, so that DeleteCopy also removes an incomplete copy.
        fileName_ = path;
        deleteFile_ = true;
        if (written && SUCCEEDED(profile_.Load(fileName_))) return S_OK;
    }
    // No room for the copy: the same text read from memory.
    profile_.Parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return S_OK;
}

// Makes no temporary file, so fileName_ stays empty and there is nothing to delete later.
void CIniFile::LoadBytes(std::string_view bytes) {
    DeleteCopy();
    profile_ = os::ProfileFile();
    profile_.Parse(bytes);
}

std::string CIniFile::GetText(std::string_view section, std::string_view key, std::string_view defaultValue) const {
    return profile_.GetString(section, key, defaultValue, kTextBuffer);
}

int32_t CIniFile::GetInteger(std::string_view section, std::string_view key, int32_t defaultValue) const {
    return profile_.GetInt(section, key, defaultValue);
}

std::vector<std::string> CIniFile::SectionNames() const {
    return profile_.SectionNames(kSectionNamesBuffer);
}

std::vector<std::string> CIniFile::KeyNames(std::string_view section) const {
    return profile_.KeyNames(section);
}

}  // namespace flashwright
