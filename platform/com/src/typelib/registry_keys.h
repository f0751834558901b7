// Where type-library registration lives in the registry; shared by loading and registering.
//
//   TypeLib\{libid}\<major.minor>          default: the library's description
//   TypeLib\{libid}\<major.minor>\FLAGS    default: LIBFLAG_* in decimal
//   TypeLib\{libid}\<major.minor>\HELPDIR  default: the help folder
//   TypeLib\{libid}\<major.minor>\<lcid>\linux   default: absolute path of the file
//   Interface\{iid}                        default: the interface name; TypeLib subkey names
//                                          the library ({libid}, value Version)
// Versions and locales are written in hexadecimal without leading zeros, as on Windows.
#pragma once

#include <comrt/guid.h>

#include <cstdio>
#include <string>

namespace comrt::typelib {

inline constexpr char kPlatform[] = "linux";

inline std::string LibraryKey(REFGUID libid) { return "TypeLib\\" + comrt::GuidToString(libid); }

inline std::string VersionText(WORD major, WORD minor) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return buf;
}

inline std::string VersionKey(REFGUID libid, WORD major, WORD minor) {
    return LibraryKey(libid) + "\\" + VersionText(major, minor);
}

inline std::string LcidText(LCID lcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", lcid);
    return buf;
}

inline std::string FileKey(REFGUID libid, WORD major, WORD minor, LCID lcid) {
    return VersionKey(libid, major, minor) + "\\" + LcidText(lcid) + "\\" + kPlatform;
}

inline std::string InterfaceKey(REFIID iid) { return "Interface\\" + comrt::GuidToString(iid); }

}  // namespace comrt::typelib
