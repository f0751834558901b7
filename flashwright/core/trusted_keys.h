// The public keys a lab trusts to sign firmware packages.
//
// Each key is a minisign public key file NAME.pub (what `vsstool keygen` and `minisign -G`
// write) in one of two folders:
//   /etc/flashwright/keys.d                                  for every user of the machine
//   ${XDG_CONFIG_HOME:-$HOME/.config}/flashwright/keys.d      for the user alone
// The environment variable FLASHWRIGHT_KEYS_DIRS (folders separated by ':') names others
// instead of both, for tests and trials.
//
// A key decides which firmware reaches a mainframe, so its file is trusted as the component
// runtime's registry is (comrt::registry::WhyNotTrusted): the file and every folder above it
// must belong to the user running or to root and be writable by nobody else. A file or folder
// that breaks the rule is not read, and is named in `refused`. Files whose names do not end in
// ".pub", or start with ".", are not keys and are passed over.
#pragma once

#include "minisign.h"

#include <string>
#include <vector>

namespace flashwright {

inline constexpr const char* kSystemKeyFolder = "/etc/flashwright/keys.d";
// A key file is two short lines; anything larger is no key.
inline constexpr size_t kMaxKeyFileBytes = 4096;

std::vector<std::string> TrustedKeyFolders();

struct TrustedKey {
    minisign::PublicKey key;
    std::string file;
};

struct TrustedKeys {
    std::vector<TrustedKey> keys;
    std::vector<std::string> folders;  // where they were looked for
    std::vector<std::string> refused;  // "PATH: why", for each file or folder not read
};

TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders);

// One key file given by name (vsstool verify --key): read as it is, without the trust rule.
bool LoadKeyFile(const std::string& path, TrustedKey* key, std::string* error);

}  // namespace flashwright
