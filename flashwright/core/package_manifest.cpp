// The package manifest: computing it from a package, its JSON text, and comparing two.
#include "package_manifest.h"

#include "vss_support.h"

#include <comrt/bstr.h>
#include <os/profile.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace flashwright {
namespace {

using Digest = std::array<uint8_t, crypto_hash_sha256_BYTES>;
using json = nlohmann::json;

// ManifestText writes this and ParseManifest demands it exactly, so changing it makes every
// manifest already sealed into a package unreadable.
constexpr const char* kFormat = "flashwright package manifest";
constexpr int kVersion = 1;
// A damaged file can list one storage below itself again and again: the walk stops there.
constexpr int kMaxDepth = 64;
// Counted over the whole walk, not for each storage.
constexpr size_t kMaxElements = 1000000;
// images.ini is kept for its Info values up to this size (a real one holds a few kilobytes).
constexpr uint64_t kMaxIniBytes = 16u << 20;
// The text limit of the upgrade program's images.ini reader (CIniFile), so that the values
// are what it reads.
constexpr DWORD kInfoTextBuffer = 1000;

// These two values are hashed into each listing. Changing one changes the digest of every storage
// that holds such a child, and sealed packages would no longer match.
constexpr uint8_t kKindStorage = 1;
constexpr uint8_t kKindStream = 2;

// High half of each byte first: 0xA5 becomes "a5". The digits are lower case, as IsHexDigest
// demands.
std::string Hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// Upper-case digits are refused because digests are compared as text, where "A5" and "a5" would
// count as different.
bool IsHexDigest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Folds only the letters A to Z; any other character has to be equal as it stands.
bool EqualLower(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// What a storage's digest takes from one direct child. For a child storage the digest is that of
// its own listing, so a change deep in the package reaches every storage above it.
struct Child {
    std::string name;  // UTF-8, for the listing's order
    uint8_t kind;
    uint64_t size;
    Digest digest;
};

// Hashes one record for each child: the name, a zero byte that ends it, the kind, the size in
// eight bytes and the child's digest. An empty storage gives the digest of no bytes.
Digest ListingDigest(std::vector<Child>& children) {
    // The storage's own order of elements must not count, so the records are put in name order
    // first. This reorders the caller's list.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const Child& c : children) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size());
        uint8_t fixed[1 + 1 + 8];
        fixed[0] = 0;
        fixed[1] = c.kind;
        // Lowest byte first on every machine: size 258 is written as 2, 1 and six zeros.
        for (int i = 0; i < 8; ++i) fixed[2 + i] = static_cast<uint8_t>(c.size >> (8 * i));
        crypto_hash_sha256_update(&state, fixed, sizeof fixed);
        crypto_hash_sha256_update(&state, c.digest.data(), c.digest.size());
    }
    Digest d;
    crypto_hash_sha256_final(&state, d.data());
    return d;
}

// One walk over a package.
class CManifestWalk {
public:
    explicit CManifestWalk(PackageManifest* out) : out_(out), buffer_(kPiece) {}

    // The children of `storage` (named `path`; "" for the root) into the manifest; *digest and
    // *size become those of the storage.
    HRESULT Storage(IVSSStorage* storage, const std::string& path, int depth, Digest* digest, uint64_t* size,
                    std::string* error);
    // Empty when the root has no images.ini stream, or when it is above kMaxIniBytes or could not
    // be read whole.
    const std::string& IniBytes() const { return ini_; }

private:
    static constexpr size_t kPiece = 1 << 20;

    void Stream(IVSSStorage* parent, const comrt::BStr& name, bool isIni, ManifestElement* e, Digest* digest);

    PackageManifest* out_;
    // One piece shared by all the streams of the walk. Stream is done with it before the next
    // element is opened, so the recursion in Storage does not disturb it.
    std::vector<uint8_t> buffer_;
    size_t visited_ = 0;
    std::string ini_;
};

// Fails only when a storage cannot be listed or the element limit is passed. Trouble with a single
// element goes into that element's error and the walk goes on, so S_OK does not mean that
// everything was read.
HRESULT CManifestWalk::Storage(IVSSStorage* storage, const std::string& path, int depth, Digest* digest,
                               uint64_t* size, std::string* error) {
    const bool root = path.empty();
    LONG count = 0;
    HRESULT hr = storage->GetElementCount(&count);
    if (FAILED(hr)) {
        *error = "its elements cannot be listed: " + CVSSSupport::ErrorText(hr, storage);
        return hr;
    }
    std::vector<Child> children;
    std::set<std::u16string> names;
    bool iniSeen = false;
    *size = 0;
    for (LONG i = 1; i <= count; ++i) {
        comrt::BStr name;
        vssFlags flags{};
        hr = storage->GetElementInfo(i, name.GetAddressOf(), &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            *error = "element " + std::to_string(i) + " cannot be read: " + CVSSSupport::ErrorText(hr, storage);
            return hr;
        }
        const std::u16string_view n = name.View();
        // A manifest cannot hold its own digest, and the signature is made over the finished
        // manifest, so neither is listed. This applies only at the root; streams with these names
        // deeper down are ordinary elements.
        if (root && (n == kManifestStreamName || n == kSignatureStreamName)) continue;
        ManifestElement e;
        e.path = ManifestPath(path, n);
        if (++visited_ > kMaxElements) {
            *error = "it holds more than " + std::to_string(kMaxElements) + " elements";
            return E_FAIL;
        }
        // The second element is neither opened nor added to the listing. The first is already in
        // out_->elements, because each element is appended before the next index is read, so the
        // error can be put on it.
        if (!names.insert(std::u16string(n)).second) {
            // Readers find the first of two elements of one name; the second is named so.
            for (ManifestElement& other : out_->elements)
                if (other.path == e.path && other.error.empty())
                    other.error = "the package holds two elements of this name";
            continue;
        }
        // Stays all zero when the element cannot be read. That value still enters the listing, but
        // e.error keeps it from being given out as a sha256.
        Digest d{};
        const bool isStorage = (flags & vssFlags_TypeMask) == vssFlags_TypeStorage;
        // images.ini as the upgrade program finds it: the first element whose name matches in
        // lower case (a storage of that name leaves the package without one).
        const bool firstIni = root && !iniSeen && EqualLower(n, u"images.ini");
        iniSeen = iniSeen || firstIni;
        e.kind = isStorage ? ManifestElement::Kind::Storage : ManifestElement::Kind::Stream;
        // The root is walked at depth 0 and its child storages at depth 1. A storage found while
        // walking depth 64 gets an error and its children are not visited.
        if (isStorage) {
            ComPtr<IVSSStorage> sub;
            hr = storage->OpenStorage(name.Get(), vssFlags_OpenStorageReadOnly, sub.GetAddressOf());
            if (FAILED(hr))
                e.error = "it cannot be opened: " + CVSSSupport::ErrorText(hr, storage);
            else if (depth >= kMaxDepth)
                e.error = "it lies more than " + std::to_string(kMaxDepth) + " storages deep";
            else if (FAILED(Storage(sub.Get(), e.path, depth + 1, &d, &e.size, &e.error)) && e.error.empty())
                e.error = "it cannot be read";
            // A nested walk that passed the limit has only left an error in e. Testing the counter
            // again makes each level above stop too, so the whole walk fails instead of returning
            // a cut-off manifest.
            if (visited_ > kMaxElements) {
                *error = "it holds more than " + std::to_string(kMaxElements) + " elements";
                return E_FAIL;
            }
        } else {
            Stream(storage, name, firstIni, &e, &d);
        }
        if (e.error.empty()) e.sha256 = Hex(d);
        // The listing takes the plain name, while e.path holds the escaped one with its parents.
        children.push_back({comrt::Utf16ToUtf8(n), isStorage ? kKindStorage : kKindStream, e.size, d});
        *size += e.size;
        // A storage is appended after everything below it; ComputeManifest sorts the list at the
        // end.
        out_->elements.push_back(std::move(e));
    }
    *digest = ListingDigest(children);
    return S_OK;
}

// Hashes the stream piece by piece, so memory use does not grow with its size. On failure *digest
// is left as it was and e->error says why.
void CManifestWalk::Stream(IVSSStorage* parent, const comrt::BStr& name, bool isIni, ManifestElement* e,
                           Digest* digest) {
    ComPtr<IVSSStream> stream;
    HRESULT hr = parent->OpenStream(name.Get(), vssFlags_OpenStreamReadOnly, stream.GetAddressOf());
    LONGLONG size = 0, discarded = 0;
    if (SUCCEEDED(hr)) hr = stream->GetInfo(nullptr, nullptr, &size, &discarded);
    if (FAILED(hr)) {
        e->error = "it cannot be opened: " + CVSSSupport::ErrorText(hr, parent);
        return;
    }
    if (size < 0) size = 0;
    e->size = static_cast<uint64_t>(size);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    uint64_t done = 0;
    // The bytes discarded from the stream's front are not read but hashed as zeros, so the digest
    // still covers the full size. The clamp keeps a negative count or one beyond the end within 0
    // to size.
    const uint64_t front = static_cast<uint64_t>(std::clamp<LONGLONG>(discarded, 0, size));
    if (front > 0) {
        std::fill(buffer_.begin(), buffer_.end(), uint8_t{0});
        // The body and the step use the same amount: a front of 1.5 MiB is hashed as 1 MiB and
        // then 0.5 MiB, and done ends equal to front.
        for (; done < front; done += std::min<uint64_t>(front - done, kPiece))
            crypto_hash_sha256_update(&state, buffer_.data(), std::min<uint64_t>(front - done, kPiece));
        hr = stream->Seek(static_cast<LONGLONG>(front), vssSeekFlags_Begin, nullptr);
    }
    // A larger images.ini is still hashed like any stream; only its Info values are left out.
    const bool keepIni = isIni && e->size <= kMaxIniBytes;
    while (SUCCEEDED(hr) && done < e->size) {
        LONG got = 0;
        const LONG want = static_cast<LONG>(std::min<uint64_t>(e->size - done, kPiece));
        hr = stream->Read(buffer_.data(), want, &got);
        // The count is used as a length into buffer_, so one outside 0 to want is turned into a
        // failure before anything is hashed.
        if (got < 0 || got > want) hr = E_UNEXPECTED;
        // A read that succeeds with no bytes would repeat forever; leaving here lets the test
        // below report the stream as short.
        if (FAILED(hr) || got == 0) break;
        crypto_hash_sha256_update(&state, buffer_.data(), static_cast<size_t>(got));
        if (keepIni) ini_.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    if (FAILED(hr) || done < e->size) {
        e->error = "it cannot be read whole (" + std::to_string(done) + " of its " + std::to_string(e->size) +
                   " bytes)" + (FAILED(hr) ? ": " + CVSSSupport::ErrorText(hr, parent) : "");
        // Without this, Info values would be taken from the part that happened to be read.
        if (isIni) ini_.clear();
        return;
    }
    crypto_hash_sha256_final(&state, digest->data());
}

// Keeps "/" free to separate path levels, and escapes "%" as well so that two names cannot meet:
// "a/b" becomes "a%2Fb", while a name that is literally "a%2Fb" becomes "a%252Fb".
void EscapeName(std::string_view utf8, std::string* out) {
    for (char c : utf8) {
        if (c == '%')
            *out += "%25";
        else if (c == '/')
            *out += "%2F";
        else
            *out += c;
    }
}

const char* KindName(ManifestElement::Kind kind) {
    return kind == ManifestElement::Kind::Storage ? "storage" : "stream";
}

// Gives the text with its quotes and escapes. The replace handler matters because dump otherwise
// throws on bytes that are not UTF-8.
std::string Quoted(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text as the manifest's JSON gives it back: bytes that are no UTF-8 (an images.ini written
// in a Windows code page) become U+FFFD. Computed values pass through it too, so that they
// compare with what a manifest holds (the bytes themselves are covered by the stream's digest).
std::string AsInJson(const std::string& s) {
    return json::parse(Quoted(s)).get<std::string>();
}

}  // namespace

// Under "a" the name "b/c" gives "a/b%2Fc"; under the root it gives "b%2Fc" with no leading slash.
std::string ManifestPath(std::string_view parent, std::u16string_view name) {
    std::string path(parent);
    if (!path.empty()) path += '/';
    EscapeName(comrt::Utf16ToUtf8(name), &path);
    return path;
}

// Elements that could not be read are still listed, with their error set and the return value
// S_OK. A caller that needs a complete manifest has to look at each element's error.
HRESULT ComputeManifest(IVSSStorage* root, PackageManifest* manifest, std::string* error) {
    *manifest = {};
    // A repeated start returns 1, which is no failure, so only negative values count.
    if (sodium_init() < 0) {
        *error = "libsodium cannot start";
        return E_FAIL;
    }
    CManifestWalk walk(manifest);
    Digest digest;
    uint64_t size = 0;
    HRESULT hr = walk.Storage(root, "", 0, &digest, &size, error);
    if (FAILED(hr)) {
        *error = "the package cannot be read: " + *error;
        return hr;
    }
    // Done before the sort, since replaced bytes can change where a path belongs.
    for (ManifestElement& e : manifest->elements) e.path = AsInJson(e.path);
    std::sort(manifest->elements.begin(), manifest->elements.end(),
              [](const ManifestElement& a, const ManifestElement& b) { return a.path < b.path; });
    if (!walk.IniBytes().empty()) {
        os::ProfileFile ini;
        ini.Parse(walk.IniBytes());
        for (const std::string& key : ini.KeyNames("Info"))
            manifest->info.emplace(AsInJson(key), AsInJson(ini.GetString("Info", key, {}, kInfoTextBuffer)));
    }
    return S_OK;
}

// Writes the elements in the order they have in the vector, one a line. Element errors are not
// written: an element that could not be read would appear with an empty sha256, which
// ParseManifest refuses.
std::string ManifestText(const PackageManifest& manifest) {
    json info = json::object();
    for (const auto& [key, value] : manifest.info) info[key] = value;
    std::string text = "{\"format\": " + Quoted(kFormat) + ", \"version\": " + std::to_string(kVersion) + ",\n";
    text += " \"info\": " + info.dump(-1, ' ', false, json::error_handler_t::replace) + ",\n";
    text += " \"elements\": [";
    for (size_t i = 0; i < manifest.elements.size(); ++i) {
        const ManifestElement& e = manifest.elements[i];
        text += i ? ",\n  " : "\n  ";
        text += "{\"path\": " + Quoted(e.path) + ", \"type\": \"" + KindName(e.kind) +
                "\", \"size\": " + std::to_string(e.size) + ", \"sha256\": \"" + e.sha256 + "\"}";
    }
    text += manifest.elements.empty() ? "]}\n" : "\n ]}\n";
    return text;
}

// When this returns false, *manifest may already hold the entries read before the bad one, so it
// must not be used.
bool ParseManifest(std::string_view text, PackageManifest* manifest, std::string* error) {
    *manifest = {};
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        *error = std::string("it is not JSON: ") + e.what();
        return false;
    }
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kFormat) {
        *error = "it is not a package manifest (no \"format\": \"" + std::string(kFormat) + "\")";
        return false;
    }
    // The integer test comes first because JSON's 1.0 would compare equal to 1.
    if (!doc.contains("version") || !doc["version"].is_number_integer() || doc["version"] != kVersion) {
        *error = "its version is not " + std::to_string(kVersion) + ", the only one this program reads";
        return false;
    }
    // A member that is absent becomes a null value, which the type test below refuses. Both
    // references are bound to temporary copies that live until the function returns.
    const json& info = doc.contains("info") ? doc["info"] : json();
    const json& elements = doc.contains("elements") ? doc["elements"] : json();
    if (!info.is_object() || !elements.is_array()) {
        *error = "it needs an \"info\" object and an \"elements\" list";
        return false;
    }
    for (const auto& [key, value] : info.items()) {
        if (!value.is_string()) {
            *error = "Info value \"" + key + "\" is not a text";
            return false;
        }
        manifest->info.emplace(key, value.get<std::string>());
    }
    std::set<std::string> paths;
    for (size_t i = 0; i < elements.size(); ++i) {
        const json& e = elements[i];
        const std::string where = "element " + std::to_string(i + 1);
        // Each contains test stands before the access it guards, because reading an absent key of
        // a const object is undefined. Requiring an unsigned number refuses negative and
        // fractional sizes before the conversion to uint64_t.
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("type") ||
            !e.contains("size") || !e["size"].is_number_unsigned() || !e.contains("sha256") ||
            !e["sha256"].is_string()) {
            *error = where + " needs a \"path\", a \"type\", a \"size\" and a \"sha256\"";
            return false;
        }
        ManifestElement m;
        m.path = e["path"].get<std::string>();
        m.size = e["size"].get<uint64_t>();
        m.sha256 = e["sha256"].get<std::string>();
        // A type that is not a text compares unequal to both words and so ends in the refusal
        // below.
        if (e["type"] == "stream")
            m.kind = ManifestElement::Kind::Stream;
        else if (e["type"] == "storage")
            m.kind = ManifestElement::Kind::Storage;
        else {
            *error = where + " (\"" + m.path + "\") is neither a \"stream\" nor a \"storage\"";
            return false;
        }
        if (m.path.empty() || !IsHexDigest(m.sha256)) {
            *error = where + " has an empty path or a sha256 that is not 64 hexadecimal digits";
            return false;
        }
        // CompareManifests looks elements up by path and would keep only the first of two, so a
        // repeated path is refused here.
        if (!paths.insert(m.path).second) {
            *error = "\"" + m.path + "\" is listed twice";
            return false;
        }
        manifest->elements.push_back(std::move(m));
    }
    std::sort(manifest->elements.begin(), manifest->elements.end(),
              [](const ManifestElement& a, const ManifestElement& b) { return a.path < b.path; });
    return true;
}

std::string ManifestDifference::Text() const {
    return element + ": " + detail;
}

// An empty result means that the package matches. The maps hold pointers into `sealed` and `now`,
// which is enough because the differences returned are copies of the text.
std::vector<ManifestDifference> CompareManifests(const PackageManifest& sealed, const PackageManifest& now) {
    using Kind = ManifestDifference::Kind;
    std::vector<ManifestDifference> out;
    std::map<std::string, const ManifestElement*> before, after;
    for (const ManifestElement& e : sealed.elements) before.emplace(e.path, &e);
    for (const ManifestElement& e : now.elements) after.emplace(e.path, &e);
    // Storages whose digests differ, named only when nothing below them is.
    std::vector<std::string> storages;
    for (const auto& [path, s] : before) {
        const auto it = after.find(path);
        if (it == after.end()) {
            out.push_back({Kind::Missing, path, "missing (the manifest lists a " + std::string(KindName(s->kind)) + ")"});
            continue;
        }
        const ManifestElement& n = *it->second;
        // Tested before kind and digest: an element that was not read whole has no digest to
        // compare, and its error says more than a mismatch would.
        if (!n.error.empty()) {
            out.push_back({Kind::Differs, path, n.error});
        } else if (n.kind != s->kind) {
            out.push_back({Kind::Differs, path,
                           std::string("a ") + KindName(n.kind) + " now, a " + KindName(s->kind) + " in the manifest"});
        } else if (n.sha256 != s->sha256 || n.size != s->size) {
            // One changed stream alters the digest of every storage above it. With "a/b" changed,
            // "a" differs too, but it is only noted here so that the report names "a/b" alone.
            if (n.kind == ManifestElement::Kind::Storage)
                storages.push_back(path);
            else if (n.size != s->size)
                out.push_back({Kind::Differs, path,
                               "differs: " + std::to_string(n.size) + " bytes now, " + std::to_string(s->size) +
                                   " in the manifest"});
            else
                out.push_back({Kind::Differs, path, "differs: its bytes changed (same size, another SHA-256)"});
        }
    }
    for (const auto& [path, n] : after)
        if (!before.count(path)) out.push_back({Kind::Added, path, "added (the manifest does not list it)"});
    for (const std::string& path : storages) {
        // The slash keeps to real children: a difference at "ab/c" does not count as lying below
        // "a".
        const std::string below = path + "/";
        const bool named = std::any_of(out.begin(), out.end(),
                                       [&](const ManifestDifference& d) { return d.element.starts_with(below); });
        if (!named) out.push_back({Kind::Differs, path, "differs: its listing changed"});
    }
    // Sorted before the Info differences are added, so those always follow the elements, in the
    // order of their keys.
    std::sort(out.begin(), out.end(),
              [](const ManifestDifference& a, const ManifestDifference& b) { return a.element < b.element; });
    // An images.ini that changed is usually reported twice: as a stream whose bytes differ, and
    // here by the values that changed, which tell a person more.
    for (const auto& [key, value] : sealed.info) {
        const auto it = now.info.find(key);
        if (it == now.info.end())
            out.push_back({Kind::Missing, "Info/" + key, "missing (\"" + value + "\" in the manifest)"});
        else if (it->second != value)
            out.push_back({Kind::Differs, "Info/" + key,
                           "differs: \"" + it->second + "\" now, \"" + value + "\" in the manifest"});
    }
    for (const auto& [key, value] : now.info)
        if (!sealed.info.count(key)) out.push_back({Kind::Added, "Info/" + key, "added (\"" + value + "\" now)"});
    return out;
}

}  // namespace flashwright
