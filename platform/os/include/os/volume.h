// Volumes: the mount that holds a path, and the name of its file system.
//
// The storage library chooses the largest part file a volume takes from the file-system name
// (Windows GetVolumeInformation after PathStripToRoot). Here the "root" of a path is the mount
// point that holds it, found in /proc/self/mountinfo after resolving symbolic links; a path
// that does not exist yet (a file about to be created) is placed by its nearest existing
// parent folder, and a relative path is taken from the current directory.
//
// File-system names are given as the callers compare them: "FAT32" for vfat and msdos, "NTFS"
// for ntfs and ntfs3 (and fuse.ntfs-3g), otherwise the kernel's type name ("ext4",
// "tmpfs", "btrfs" ...).
#pragma once

#include <comrt/types.h>

#include <string>
#include <string_view>

namespace os {

// The mount point holding `path`. E_INVALIDARG for an empty path; the errno when the mount table
// cannot be read or nothing of the path exists.
HRESULT GetVolumeRoot(std::string_view path, std::string* root);

// The file-system name of the volume holding `path` (a root or any path on it).
HRESULT GetVolumeFileSystemName(std::string_view path, std::string* name);

}  // namespace os
