// The registry: a small hierarchical key/value store in one text file, standing in for the
// Windows registry for class registration and for the settings of the deliverables.
//
// Keys are paths separated by backslashes ("CLSID\{..}\InprocServer32"), compared without
// regard to case; each key holds named string values (the name "" is the key's default value)
// and subkeys. The file is the per-user default ${XDG_CONFIG_HOME:-$HOME/.config}/comrt/registry
// unless the environment variable COMRT_REGISTRY names another.
//
// Under the per-user layer lies a machine-wide one (SystemFilePath: by default a file under the
// system's configuration folder, such as /etc/comrt/registry), read by every user and written by
// root alone (regsvr --system). Reads see both, the per-user layer winning where both hold the
// same value; writes change the per-user layer. A process that chose Scope::kSystem reads and
// writes the machine-wide layer alone. When COMRT_REGISTRY names a file (tests, CI, the demo),
// the machine-wide layer is read only if COMRT_SYSTEM_REGISTRY names one too, so nothing of the
// machine's own registrations leaks into a private registry. Every change is written
// atomically (temporary file and rename, under a file lock), so concurrent registrations from
// several processes never lose an entry. A corrupt file gives REGDB_E_INVALIDVALUE with a text
// saying where, never a crash; writes never overwrite a file they could not read.
//
// The file names libraries that the suite's programs load, so it is trusted only as far as
// whoever can change it: a file that is not a regular file, is larger than kMaxFileBytes, or that
// (or any folder above it) belongs to another user than the one running or root, or that others
// than its owner may write to (a sticky folder such as /tmp excepted), is refused with
// REGDB_E_READREGDB and a text saying why. The default machine-wide file and its folders must
// belong to root (a file named by COMRT_SYSTEM_REGISTRY follows the per-user rules), and only
// root may change it. Keys nest at most 512 levels. A rewritten file keeps its mode; a new
// per-user file is made 0600, a new file named by COMRT_REGISTRY 0644 less the umask, a new
// machine-wide file 0644 in folders of 0755, so that every user can read it.
#pragma once

#include <comrt/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comrt::registry {

// The largest registry file that is read; registrations and settings take a few kilobytes.
inline constexpr uint64_t kMaxFileBytes = 16u * 1024u * 1024u;

// Path of the per-user layer's file.
std::string FilePath();
// Path of the machine-wide layer's file; empty when no machine-wide layer is read.
std::string SystemFilePath();
// The compiled-in machine-wide file, used unless the environment says otherwise.
std::string DefaultSystemFilePath();

// What the process works on: kUser (the default) reads the per-user layer over the machine-wide
// one and writes the per-user layer; kSystem reads and writes the machine-wide layer alone, so
// that a machine-wide registration depends on nothing of the registering user's own.
enum class Scope { kUser, kSystem };
void SetScope(Scope scope);
Scope CurrentScope();
// The file Edit::Commit changes in the current scope; empty when there is none (kSystem
// without a machine-wide layer).
std::string WriteFilePath();
// The files reads come from, for messages: "FILE" or "FILE over the machine-wide FILE".
std::string LayersText();

// Reads. A missing key or value gives std::nullopt / empty; so does a file that cannot be
// read, which ReadValue and Check tell apart.
// ReadValue: S_OK; REGDB_E_KEYMISSING (no such key or value); REGDB_E_INVALIDVALUE (the file
// is damaged); REGDB_E_READREGDB (the file cannot be read); E_INVALIDARG (not a key path).
HRESULT ReadValue(std::string_view key, std::string_view name, std::string* value);
// S_OK when the file can be read (or does not exist yet), else as ReadValue.
HRESULT Check();
std::optional<std::string> GetValue(std::string_view key, std::string_view name = {});
std::optional<uint32_t> GetDword(std::string_view key, std::string_view name);  // decimal or 0x.. text
std::vector<std::string> SubKeys(std::string_view key);
bool KeyExists(std::string_view key);

// Changes made together: everything in one Edit is read, applied and written under one lock.
class Edit {
public:
    Edit& SetValue(std::string_view key, std::string_view name, std::string_view value);
    Edit& DeleteValue(std::string_view key, std::string_view name);
    Edit& DeleteKey(std::string_view key);  // with all its subkeys; missing is fine
    // Deletes key if it has neither values nor subkeys, and then its empty parents.
    Edit& DeleteKeyIfEmpty(std::string_view key);
    Edit& CreateKey(std::string_view key);  // a key without values (such as "Programmable")
    // Deletes key with its subkeys only if the value `name` of key (or of its subkey
    // `inSubkey`) equals value without regard to case: removes a ProgID only while it still
    // names this server's class.
    Edit& DeleteKeyIfValue(std::string_view key, std::string_view name, std::string_view value,
                           std::string_view inSubkey = {});
    // S_OK, or REGDB_E_WRITEREGDB / REGDB_E_READREGDB / REGDB_E_INVALIDVALUE (nothing written)
    // or E_INVALIDARG (a key path is empty or has an empty name); see LastErrorText.
    HRESULT Commit();

private:
    struct Op {
        int kind;
        std::string key, name, value, subkey;
    };
    std::vector<Op> ops_;
};

inline HRESULT SetValue(std::string_view key, std::string_view name, std::string_view value) {
    return Edit().SetValue(key, name, value).Commit();
}
inline HRESULT DeleteKey(std::string_view key) { return Edit().DeleteKey(key).Commit(); }

// What went wrong with the last failed registry call on this thread, for people.
std::string LastErrorText();

// The trust rule the registry file is held to, for other files that decide what a program
// trusts (flashwright's trusted keys): empty when the file or folder at path (symbolic links
// resolved) and every folder above it belong to the user running or root and nobody else may
// write to them; otherwise why not.
std::string WhyNotTrusted(const std::string& path);

}  // namespace comrt::registry
