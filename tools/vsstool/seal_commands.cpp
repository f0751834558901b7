// vsstool seal, sign and verify: the package manifest and its signature (package_manifest.h,
// package_check.h, minisign.h), written into and checked in the package through IVSSStorage.
//
// Seal and sign change the package in place: they add (or replace) the stream manifest.json in
// the root storage, and sign adds manifest.json.minisig beside it; every other element keeps
// its bytes and blocks. Nothing is written before the whole package has been read and hashed.
#include "vsstool.h"

#include "minisign_secret_key.h"
#include "package_check.h"

#include <comrt/bstr.h>

#include <ctime>

namespace vsstool {
namespace {

using comrt::BStr;
using namespace flashwright;

// Seals a package by writing its manifest, with or without a signature, and verifies a sealed one.
// SealPackage opens the package for writing, checks that the two streams it may replace are its
// own kind, computes the manifest, and only then writes, signs and flushes. CommandVerify opens
// the package read-only, leaves the comparison to CheckPackage and turns the result into text and
// one exit code. This result code marks an absent file or stream, which several helpers treat as a
// normal case and not as a failure.
constexpr HRESULT kNotFound = COMRT_HR(0x81016002);  // VSS_E_NOTFOUND

// Returns an exit code, not an HRESULT: kExitOk is zero, so callers write "if (int rc = ...)
// return rc". On success root holds the open package, and both pointers belong to the caller.
int OpenPackage(const std::string& file, LONG flags, ComPtr<IVSSFiles>& files, ComPtr<IVSSStorage>& root) {
    HRESULT hr = CreateVssFiles(files);
    if (FAILED(hr)) return Fail("cannot create the storage library's VSSFiles object (is libVssStore.so registered?)", hr);
    hr = files->OpenStorage(BStr::FromUtf8(file).Get(), static_cast<vssFlags>(flags), root.GetAddressOf());
    // Fail would map this code to the same exit code; handling it here replaces the library's text
    // with a plain "no such file".
    if (hr == kNotFound) {
        std::fprintf(stderr, "vsstool: %s: no such file\n", file.c_str());
        return kExitNotFound;
    }
    return FAILED(hr) ? Fail(file, hr) : kExitOk;
}

// The bytes of a root stream: S_OK, S_FALSE when there is none.
HRESULT ReadRootStream(IVSSStorage* root, const char16_t* name, std::string* bytes) {
    ComPtr<IVSSStream> stream;
    HRESULT hr = root->OpenStream(BStr(name).Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
    // S_FALSE is a success code, so a caller's FAILED test lets a missing stream pass, while a
    // test for S_OK tells whether there are bytes to parse.
    if (hr == kNotFound) return S_FALSE;
    if (FAILED(hr)) return hr;
    LONGLONG size = 0;
    if (FAILED(hr = stream->GetInfo(nullptr, nullptr, &size, nullptr))) return hr;
    // The size comes from the package and may be damaged, so it is limited before resize allocates
    // that much memory.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxManifestBytes) return E_FAIL;
    bytes->resize(static_cast<size_t>(size));
    LONG got = 0;
    // An empty stream skips the Read; got stays 0, equals size, and the result is S_OK with no
    // bytes.
    if (size > 0 && FAILED(hr = stream->Read(reinterpret_cast<BYTE*>(bytes->data()), static_cast<LONG>(size), &got)))
        return hr;
    // A short read is a failure, so that callers never parse the front part of a stream as if it
    // were the whole.
    return got == size ? S_OK : E_FAIL;
}

// Puts `text` into the root stream `name`, made or emptied first.
HRESULT WriteRootStream(IVSSStorage* root, const char16_t* name, const std::string& text) {
    const BStr bname(name);
    ComPtr<IVSSStream> stream;
    // The stream is created only when opening says it does not exist. Any other error stays in hr,
    // and the steps below are skipped because each runs only while hr is a success.
    HRESULT hr = root->OpenStream(bname.Get(), vssFlags_OpenStream, stream.GetAddressOf());
    if (hr == kNotFound) hr = root->CreateStream(bname.Get(), vssFlags_CreateStream, stream.GetAddressOf());
    // Without emptying the stream first, a shorter text would leave the old tail behind: 900 bytes
    // written over 1000 would keep the last 100 and spoil the manifest.
    if (SUCCEEDED(hr)) hr = stream->SetSize(0);
    if (SUCCEEDED(hr)) hr = stream->Seek(0, vssSeekFlags_Begin, nullptr);
    LONG put = 0;
    // The cast removes const only because Write takes a non-const pointer.
    if (SUCCEEDED(hr)) hr = stream->Write(reinterpret_cast<BYTE*>(const_cast<char*>(text.data())), static_cast<LONG>(text.size()), &put);
    // Write may report success with a smaller count; that is turned into a failure here.
    if (SUCCEEDED(hr) && put != static_cast<LONG>(text.size())) hr = E_FAIL;
    return hr;
}

// The stream names are UTF-16 for the storage calls, while the messages are printed as UTF-8.
std::string Utf8(const char16_t* name) {
    return comrt::Utf16ToUtf8(name);
}

// A stream that seal would overwrite must be what seal wrote before, never an image of the same
// name.
int CheckOwnStreams(IVSSStorage* root, const std::string& file) {
    // When a stream cannot be read at all, why is still empty and the message falls back to the
    // text of the result code. When the parser refuses the bytes, its reason is shown.
    std::string bytes, why;
    HRESULT hr = ReadRootStream(root, kManifestStreamName, &bytes);
    PackageManifest old;
    if (hr == S_OK && !ParseManifest(bytes, &old, &why)) hr = E_FAIL;
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "vsstool: %s: its stream %s is not a manifest written by vsstool (%s); rename it, seal "
                     "would overwrite it\n",
                     file.c_str(), Utf8(kManifestStreamName).c_str(), why.empty() ? ErrorText(hr).c_str() : why.c_str());
        return kExitFailed;
    }
    // The signature is checked even when no new one will be written, because sealing without a key
    // removes the stream of this name.
    hr = ReadRootStream(root, kSignatureStreamName, &bytes);
    minisign::Signature signature;
    if (hr == S_OK && !minisign::ParseSignature(bytes, &signature, &why)) hr = E_FAIL;
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "vsstool: %s: its stream %s is not a signature (%s); rename it, seal would remove it\n",
                     file.c_str(), Utf8(kSignatureStreamName).c_str(), why.empty() ? ErrorText(hr).c_str() : why.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

// What sign writes as the signature's trusted comment: when, what and which package, in
// minisign's "name:value" fields. The package's file name loses characters a line cannot hold.
std::string TrustedComment(const std::string& file) {
    // For "/tmp/pkg.sesw" this gives "pkg.sesw". Without a slash rfind returns npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    std::string name = file.substr(file.rfind('/') + 1);
    // A tab would split a field and a newline would end the comment line, so control characters
    // become '?'. The cast matters where char is signed: bytes from 0x80 up would be negative
    // there, and UTF-8 names would be damaged.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\tfile:" +
           Utf8(kManifestStreamName) + "\tpackage:" + name;
}

}  // namespace

// A null key means sealing only; otherwise the same manifest text is also signed. The key is only
// borrowed. Everything that can refuse the package comes before the first write, so a refusal
// leaves its contents as they were.
int SealPackage(const std::string& file, const minisign::SecretKey* key) {
    ComPtr<IVSSFiles> files;
    ComPtr<IVSSStorage> root;
    if (int rc = OpenPackage(file, vssFlags_OpenStorage, files, root)) return rc;
    if (int rc = CheckOwnStreams(root.Get(), file)) return rc;
    PackageManifest manifest;
    std::string why;
    // A failure here concerns the manifest as a whole. Trouble with a single element is recorded
    // in that element's error and handled below.
    if (FAILED(ComputeManifest(root.Get(), &manifest, &why))) {
        std::fprintf(stderr, "vsstool: %s: %s\n", file.c_str(), why.c_str());
        return kExitFailed;
    }
    // All unreadable elements are named before giving up, so that one run shows the full extent of
    // the damage.
    int unreadable = 0;
    for (const ManifestElement& e : manifest.elements)
        if (!e.error.empty()) {
            std::fprintf(stderr, "vsstool: %s: %s: %s\n", file.c_str(), e.path.c_str(), e.error.c_str());
            ++unreadable;
        }
    if (unreadable) {
        std::fprintf(stderr, "vsstool: %s was not sealed: %d element%s cannot be read whole\n", file.c_str(),
                     unreadable, unreadable == 1 ? "" : "s");
        return kExitFailed;
    }
    // This one string is measured, written and signed, so the signature covers exactly the bytes
    // stored in the stream.
    const std::string text = ManifestText(manifest);
    // ReadRootStream applies the same limit; a larger manifest would be refused by the next seal.
    // The shift by 20 converts bytes to MiB for the message.
    if (text.size() > kMaxManifestBytes) {
        std::fprintf(stderr, "vsstool: %s: its manifest would be larger than the %llu MiB a reader takes\n",
                     file.c_str(), static_cast<unsigned long long>(kMaxManifestBytes >> 20));
        return kExitFailed;
    }
    HRESULT hr = WriteRootStream(root.Get(), kManifestStreamName, text);
    if (FAILED(hr)) return Fail("writing the manifest into '" + file + "'", hr);
    if (key) {
        const minisign::Signature signature =
            key->Sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), TrustedComment(file));
        // Written after the manifest it signs. WriteRootStream empties the stream first, so
        // signing again replaces the earlier signature.
        hr = WriteRootStream(root.Get(), kSignatureStreamName,
                             minisign::SignatureFileText(signature, "signature from vsstool secret key"));
        if (FAILED(hr)) return Fail("writing the signature into '" + file + "'", hr);
    } else {
        // An old signature signs the old manifest: it goes with it.
        hr = root->DestroyElement(BStr(kSignatureStreamName).Get());
        // kNotFound only means that the package was not signed before, and sealing goes on.
        if (FAILED(hr) && hr != kNotFound) return Fail("removing the old signature of '" + file + "'", hr);
        if (SUCCEEDED(hr)) std::printf("removed the old signature (%s)\n", Utf8(kSignatureStreamName).c_str());
    }
    // Success is reported only after this Flush, so an error that shows up here still leads to a
    // failing exit code.
    if (FAILED(hr = root->Flush())) return Fail("writing '" + file + "'", hr);
    root.Reset();
    std::printf("sealed %s: %zu elements in %s\n", file.c_str(), manifest.elements.size(),
                Utf8(kManifestStreamName).c_str());
    if (key)
        std::printf("signed with key %s (%s)\n", minisign::KeyIdText(key->Id()).c_str(),
                    Utf8(kSignatureStreamName).c_str());
    return kExitOk;
}

int CommandSeal(const std::string& file) {
    return SealPackage(file, nullptr);
}

// Prints the state of the manifest and of the signature separately, then reduces both to one exit
// code. Findings go to standard output; key files that were refused go to standard error.
int CommandVerify(const std::string& file, const std::string& keyFile) {
    PackageCheckOptions options;
    if (!keyFile.empty()) {
        TrustedKey key;
        std::string why;
        if (!LoadKeyFile(keyFile, &key, &why)) {
            std::fprintf(stderr, "vsstool: --key %s: %s\n", keyFile.c_str(), why.c_str());
            // An unusable --key file counts as a bad command line, and the package is not even
            // opened.
            return kExitUsage;
        }
        // Replaces the default set, so that only the key from --key counts as trusted.
        options.keys = TrustedKeys{{key}, {keyFile}, {}};
    }
    // libsodium has to be initialised before its functions are used, hence before CheckPackage.
    if (!minisign::StartSodium()) return Fail("starting libsodium", E_FAIL);
    ComPtr<IVSSFiles> files;
    ComPtr<IVSSStorage> root;
    if (int rc = OpenPackage(file, vssFlags_OpenStorageReadOnly, files, root)) return rc;
    const PackageCheckResult r = CheckPackage(root.Get(), options);

    switch (r.manifest) {
        case ManifestStatus::None: std::printf("manifest: none (the package is not sealed)\n"); break;
        case ManifestStatus::Matches: std::printf("manifest: matches (%zu elements)\n", r.sealedElements); break;
        case ManifestStatus::Damaged: std::printf("manifest: cannot be checked: %s\n", r.manifestProblem.c_str()); break;
        case ManifestStatus::Differs:
            std::printf("manifest: the package differs from it in %zu point%s:\n", r.differences.size(),
                        r.differences.size() == 1 ? "" : "s");
            // One line for each difference, indented by two spaces; the tests search for lines in
            // this form.
            for (const ManifestDifference& d : r.differences) std::printf("  %s\n", d.Text().c_str());
            break;
    }
    switch (r.signature) {
        case SignatureStatus::None: std::printf("signature: none\n"); break;
        case SignatureStatus::Valid:
            std::printf("signature: valid, key %s (%s)\ntrusted comment: %s\n", r.keyId.c_str(), r.keyFile.c_str(),
                        r.trustedComment.c_str());
            break;
        case SignatureStatus::UnknownKey: {
            std::string folders;
            // Joins the folder names with ", ", adding the separator only when something is
            // already there. The message below uses "(no folder)" when the list is empty.
            for (const std::string& f : r.keyFolders) folders += (folders.empty() ? "" : ", ") + f;
            std::printf("signature: unknown key %s (no trusted key in %s has it)\n", r.keyId.c_str(),
                        folders.empty() ? "(no folder)" : folders.c_str());
            break;
        }
        case SignatureStatus::Invalid: std::printf("signature: not valid: %s\n", r.signatureProblem.c_str()); break;
    }
    // These are only notices and do not influence the exit code.
    for (const std::string& f : r.refusedKeyFiles) std::fprintf(stderr, "vsstool: not read as a trusted key: %s\n", f.c_str());

    // The order of these tests decides which state wins. A changed package with a valid signature
    // returns kExitDiffers, and a missing manifest comes last, so an invalid signature left in an
    // unsealed package gives kExitBadSignature.
    if (r.manifest == ManifestStatus::Differs || r.manifest == ManifestStatus::Damaged) return kExitDiffers;
    if (r.signature == SignatureStatus::Invalid) return kExitBadSignature;
    if (r.signature == SignatureStatus::UnknownKey) return kExitUnknownKey;
    if (r.manifest == ManifestStatus::None) return kExitNotSealed;
    return kExitOk;
}

}  // namespace vsstool
