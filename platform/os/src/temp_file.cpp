// The temporary folder and private temporary files; see os/temp_file.h.
#include "os/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace os {

// An unset, empty or relative TMPDIR falls back to "/tmp". Trailing slashes are cut, so
// "/var/tmp/" gives "/var/tmp", but a lone "/" stays.
std::string GetTempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

HRESULT CreateTempFile(std::string_view prefix, std::string* path, int* fd,
                       std::string_view folder) {
    // A slash in `prefix` could place the file outside the folder, so it is refused before
    // anything is created.
    if (path == nullptr || prefix.find('/') != std::string_view::npos)
        return E_INVALIDARG;
    std::string name = folder.empty() ? GetTempFolder() : std::string(folder);
    if (name.back() != '/')
        name += '/';
    name.append(prefix).append("XXXXXX");
    // mkostemp writes the chosen name over the six X's, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int file = mkostemp(buffer.data(), O_CLOEXEC);  // mode 0600
    if (file < 0)
        return HRESULT_FROM_ERRNO(errno);
    // Without `fd` the empty file stays on disk and keeps the name taken; with it the caller owns
    // the open descriptor.
    if (fd != nullptr)
        *fd = file;
    else
        close(file);
    path->assign(buffer.data());
    return S_OK;
}

}  // namespace os
