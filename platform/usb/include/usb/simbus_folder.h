// Who may take part in a simbus bus: the one rule that the host side of the kit and every
// device side (the simulated mainframe, scripted test devices) apply, so that each trusts the
// bus exactly as far as its owner.
//
//  1. The bus folder is an absolute path to a folder that belongs to the user running and that
//     nobody else may write to: whoever can put or rename a socket there plays a mainframe to
//     the driver, or takes the place of a device's socket. A missing folder is made (every
//     missing part 0700).
//  2. A peer on a device socket, host or device, runs as the same user or as root.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace simbus {

struct FolderCheck {
    // 0 when the folder may be used; EINVAL for a path that is not an absolute folder, EACCES
    // when rule 1 refuses it, else the errno of what failed.
    int error = 0;
    std::string why;  // for the log, when error != 0
};

// Makes the folder when it is missing, then applies rule 1.
inline FolderCheck PrepareBusFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return {EINVAL, "\"" + folder + "\" is not an absolute path"};
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        const std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, "cannot make the folder " + part + ": " + std::strerror(errno)};
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return {errno, "cannot look at " + folder + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode)) return {EINVAL, folder + " is not a folder"};
    if (st.st_uid != geteuid())
        return {EACCES, "the bus folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                            ", not to user " + std::to_string(geteuid()) + " running this program"};
    if (st.st_mode & 022) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return {EACCES, "other users may write to the bus folder " + folder + " (mode " + mode + ")"};
    }
    return {};
}

// Rule 2 for the peer of a connected socket; *uid gets the peer's user (when known).
inline bool PeerAllowed(int fd, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (uid) *uid = known ? cred.uid : uid_t(-1);
    return known && (cred.uid == geteuid() || cred.uid == 0);
}

}  // namespace simbus
