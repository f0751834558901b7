// Folders: where the suite keeps files that outlive a run, and making a folder path.
//
// The "common application data" folder of the Windows code (under which the driver keeps
// Tarkon/Sorvane/Diagnostics) is the XDG state folder: $XDG_STATE_HOME when it is an absolute
// path, else $HOME/.local/state (the home folder from the password database when HOME is
// unset). The driver may name another folder by its own setting.
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>
#include <sys/types.h>

namespace os {

// The common application data folder, without a trailing slash. E_FAIL when no home folder is
// known.
HRESULT GetCommonAppDataFolder(std::string* path);

// Creates the folder and every missing parent (mkdir -p) with the given mode (owner-only by
// default, as for the XDG folders). S_OK also when it exists already; the errno of the first
// failing step otherwise (ENOTDIR when a part of the path is a file).
HRESULT CreateFolderPath(std::string_view path, mode_t mode = 0700);

}  // namespace os
