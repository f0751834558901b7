// vsstool: list, dump, check, extract and build VSS storage files and firmware packages.
//
// The listing, reading and building commands go through the storage library's automation
// interface (VSSFiles created by class id), as every client of the library does; `pack` lays
// the package on a byte array of its own (a write-behind array over its temporary file). `check`
// and `info` read the file's table and header with the storage engine itself, since that is
// what they report on.
#pragma once

#include "StructuredStorage.h"

#include <comrt/unknown.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright::minisign {
class SecretKey;
}

namespace vsstool {

// Exit codes, as --help documents them.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,    // the operation failed, or check found faults
    kExitUsage = 2,     // bad command line
    kExitNotFound = 3,  // the file (or an element named on the command line) does not exist
    kExitFormat = 4,    // the file is not a VSS storage file
    // verify (seal_commands.cpp), in this order of precedence:
    kExitDiffers = 5,       // the package does not match its manifest, or it cannot be read
    kExitBadSignature = 6,  // the signature is not valid
    kExitUnknownKey = 7,    // it is signed by a key that is not trusted
    kExitNotSealed = 8,     // it has no manifest
};

// Text for people for a result code: the storage library's and the system's message tables.
std::string ErrorText(HRESULT hr);
// Prints "vsstool: <what>: <text of hr>" and returns the matching exit code.
int Fail(const std::string& what, HRESULT hr);

// Creates VSSFiles by class id (the registered server, or libVssStore.so beside the program
// when it is not registered).
HRESULT CreateVssFiles(ComPtr<IVSSFiles>& files);

// Element names and file names: a name may hold characters a file name cannot ("/", NUL) or
// be "." or ".."; those are written as %XX, and "%" itself as %25. Decoding reverses it, so
// extract and pack give back the same names.
std::string EncodeFileName(const std::u16string& name);
std::u16string DecodeFileName(std::string_view file);

int CommandList(const std::string& file, const std::string& path);
int CommandCat(const std::string& file, const std::string& path);
int CommandExtract(const std::string& file, const std::string& dir, bool force);
int CommandPack(const std::string& out, const std::string& dir, LONG flags, bool force);
int CommandCheck(const std::string& file);
int CommandInfo(const std::string& file);

// Seals the package in place (manifest.json), and signs it with `key` when given
// (manifest.json.minisig); without a key an old signature is removed.
int SealPackage(const std::string& file, const flashwright::minisign::SecretKey* key);
int CommandSeal(const std::string& file);
int CommandSign(const std::string& file, const std::string& keyFile, const std::string& passwordFile);
// keyFile: a public key to check against instead of the trusted keys.
int CommandVerify(const std::string& file, const std::string& keyFile);
int CommandKeygen(const std::string& secretFile, const std::string& publicFile, const std::string& passwordFile,
                  bool unencrypted, bool force);

}  // namespace vsstool
