// Reading /proc/self/mountinfo: the pieces of os/volume.h that work on its text alone.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace os::detail {

struct Mount {
    std::string point;
    std::string type;
};

// Mount points escape blank, tab, newline and backslash as \ooo.
inline std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// One line: id parent major:minor root point options [optional fields...] - type source options
inline bool ParseMountInfoLine(const std::string& line, Mount* mount) {
    std::istringstream in(line);
    std::string id, parent, device, root, point, options, field;
    if (!(in >> id >> parent >> device >> root >> point >> options))
        return false;
    while (in >> field && field != "-") {
    }
    if (field != "-" || !(in >> mount->type))
        return false;
    mount->point = UnescapeMountField(point);
    return true;
}

inline bool IsUnderMountPoint(const std::string& path, const std::string& point) {
    if (point == "/")
        return true;
    return path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

// The mount holding an absolute real path: the longest mount point above it; among equal ones
// the last, which covers the earlier ones. Null when none does.
inline const Mount* MountHolding(const std::vector<Mount>& mounts, const std::string& path) {
    const Mount* best = nullptr;
    for (const Mount& m : mounts) {
        if (IsUnderMountPoint(path, m.point) && (best == nullptr || m.point.size() >= best->point.size()))
            best = &m;
    }
    return best;
}

// The file-system name as the storage library compares it.
inline std::string FileSystemNameOf(const std::string& kernelType) {
    if (kernelType == "vfat" || kernelType == "msdos")
        return "FAT32";
    if (kernelType == "ntfs" || kernelType == "ntfs3" || kernelType == "fuse.ntfs-3g")
        return "NTFS";
    return kernelType;
}

}  // namespace os::detail
