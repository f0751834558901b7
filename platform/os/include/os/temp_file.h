// Temporary files: the user's temporary folder and new files in it that nobody else can read.
//
// Use CreateTempFile for a private working copy (flashwright's copy of a package's images.ini,
// prefix "sEsw"). The file is created by mkstemp: a new name that did not exist before, mode
// 0600, so no other user can read or replace it. The caller deletes it when done.
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

namespace os {

// $TMPDIR when it is set to an absolute path, else /tmp; without a trailing slash.
std::string GetTempFolder();

// Creates an empty file "<folder>/<prefix>XXXXXX" (XXXXXX replaced by mkstemp) in the temporary
// folder, or in `folder` when given. On success *path is its name; when fd is given the file
// is handed over open for reading and writing (close-on-exec) in *fd, otherwise it is closed.
// E_INVALIDARG for a prefix that contains '/', or an empty path pointer; the errno otherwise.
HRESULT CreateTempFile(std::string_view prefix, std::string* path, int* fd = nullptr,
                       std::string_view folder = {});

}  // namespace os
