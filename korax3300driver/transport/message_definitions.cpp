// The message definition file and the type definitions (see message_definitions.h).
#include "transport/message_definitions.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace korax3300 {
namespace {

// Turns a binary tree of definitions into tables of messages and types, then uses them to write a
// header block as one line of text. Load reads the file whole and Parse walks it in one pass: a
// ChildWalker finds the bounds of each node and a FieldReader reads fields within them, leaving
// off where the node's own children begin. For a trace, Find picks a definition by code and
// Describe passes one ParameterCursor through the Format of the parameter types in turn.
// Definitions point at types owned by the same CMessageDefinitions, so they must not outlive it.
constexpr uint32_t kTagMessage = 10;
constexpr uint32_t kTagParameter = 10;
constexpr uint32_t kTagEnum = 20;
constexpr uint32_t kTagItem = 10;
// At most this much of one string field is kept.
constexpr uint32_t kMaxFieldString = 10000;
// A definition file is a few kilobytes; a file beyond this is not one.
constexpr size_t kMaxFileSize = 16u * 1024u * 1024u;
// Bytes of a byte array shown in a trace.
constexpr size_t kMaxTracedBytes = 100;
// Narrow text of a traced string.
constexpr size_t kMaxTracedText = 500;

// Reads the fields of one node, never past its end.
struct FieldReader {
    std::span<const uint8_t> file;
    // Absolute file offset, never above end: ChildWalker::Next supplies both, and each read checks
    // the room first. The unsigned end - pos therefore cannot wrap.
    size_t pos;
    size_t end;

    bool Int(int32_t* v) {
        if (end - pos < 4) return false;
        *v = int32_t(GetLE32(file.data() + pos));
        pos += 4;
        return true;
    }
    // On failure the count may already be consumed, so the caller has to give up the node rather
    // than read on.
    bool String(std::string* s) {
        int32_t n32;
        if (!Int(&n32)) return false;
        uint32_t n = uint32_t(n32);
        if (n > end - pos) return false;
        // Only the kept text is clipped; pos still moves by the full n, so the next field is found
        // after an overlong string. For n = 5 holding "char" and its terminator, strnlen looks at
        // 4 bytes and yields "char"; n = 0 gives an empty text.
        size_t keep = std::min(n, kMaxFieldString);
        const char* p = reinterpret_cast<const char*>(file.data() + pos);
        // The last kept byte is the terminator, whatever the file says.
        size_t len = keep ? strnlen(p, keep - 1) : 0;
        s->assign(p, len);
        pos += n;
        return true;
    }
};

// Walks the children of a node: each child's header is checked against its parent before the
// child is read (rule of the file: a node ends after its header and within its parent).
class ChildWalker {
public:
    ChildWalker(std::span<const uint8_t> file, size_t start, size_t parentEnd, std::vector<std::string>* warnings)
        : file_(file), pos_(start), end_(parentEnd), warnings_(warnings) {}

    // The next child's tag and field range; false at the end of the children (or at damage,
    // which is reported).
    bool Next(uint32_t* tag, size_t* fieldsStart, size_t* childEnd) {
        // Fewer than 4 bytes left is a normal end of the list, without a warning. The zero tag is
        // tested before the 8-byte check because a terminator has no end offset after it.
        if (end_ - pos_ < 4) return false;
        *tag = GetLE32(file_.data() + pos_);
        if (*tag == 0) return false;
        if (end_ - pos_ < 8) return Damage("a node header at offset %zu is cut off by its parent's end", pos_);
        uint32_t e = GetLE32(file_.data() + pos_ + 4);
        // Requiring at least pos_ + 8 also makes each step move forward, so the walk ends on any
        // input. A child at offset 100 in a parent ending at 200 may end anywhere from 108 to 200.
        if (e < pos_ + 8 || e > end_)
            return Damage("the node at offset %zu ends at %u, outside %zu..%zu", pos_, e, pos_ + 8, end_);
        *fieldsStart = pos_ + 8;
        *childEnd = e;
        // Continues at the child's declared end, so unread fields and nodes with unknown tags are
        // stepped over.
        pos_ = e;
        return true;
    }

private:
    // Returns false so that Next can report and end the list in one statement. pos_ stays on the
    // damaged node, so a caller must stop at the first false.
    template <class... A>
    bool Damage(const char* fmt, A... args) {
        char text[160];
        std::snprintf(text, sizeof text, fmt, args...);
        if (warnings_) warnings_->push_back(std::string(text) + "; the rest of its list is ignored");
        return false;
    }

    std::span<const uint8_t> file_;
    size_t pos_;
    size_t end_;
    std::vector<std::string>* warnings_;
};

}  // namespace

const uint8_t* ParameterCursor::Take(size_t size, size_t advance) {
    if (offset + size > kHeaderBlockSize) {
        // Parking the cursor at the end makes later reads fail too, instead of taking a smaller
        // parameter from the middle of the one that did not fit.
        offset = kHeaderBlockSize;
        return nullptr;
    }
    const uint8_t* p = block + offset;
    offset = std::min(kHeaderBlockSize, offset + advance);
    return p;
}

bool CTypeDefCharArray::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(2, 2);
    if (!p) return false;
    size_t n = GetBE16(p);
    size_t avail = kHeaderBlockSize - c->offset;
    // The count comes from the block, so it is limited by the bytes really left as well as by the
    // trace limit.
    size_t shown = std::min(std::min(n, avail), kMaxTracedBytes);
    out->push_back('[');
    char hex[3];
    for (size_t i = 0; i < shown; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", c->block[c->offset + i]);
        out->append(hex);
    }
    out->push_back(']');
    // Skips the whole array, not just the bytes shown, with its padding. The 2 count bytes are
    // already taken: for n = 5, 2 + 5 rounds up to 8, so the cursor moves 6 more.
    c->offset = std::min(kHeaderBlockSize, c->offset + (((2 + n + 3) & ~size_t(3)) - 2));
    // A count larger than the room left still prints the bytes present, and false makes Describe
    // add its ellipsis.
    return n <= avail;
}

bool CTypeDefInt::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(4, 4);
    if (!p) return false;
    out->append(std::to_string(int32_t(GetBE32(p))));
    return true;
}

bool CTypeDefDouble::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(8, 8);
    if (!p) return false;
    uint64_t bits = (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4);
    double v;
    std::memcpy(&v, &bits, 8);
    // The longest finite double in %f has a sign, 309 digits, a point and 6 decimals, 317
    // characters, so it fits.
    char text[400];
    std::snprintf(text, sizeof text, "%f", v);
    out->append(text);
    return true;
}

bool CTypeDefString::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(66, 66);
    if (!p) return false;
    std::u16string wide;
    // Ends at the first zero unit or after 32 units, as a full field has no terminator; the
    // leading count is not used.
    for (size_t i = 0; i < 32; ++i) {
        char16_t u = char16_t(GetLE16(p + 2 + 2 * i));
        if (!u) break;
        wide.push_back(u);
    }
    std::string narrow = comrt::Utf16ToUtf8(wide);
    if (narrow.size() > kMaxTracedText) narrow.resize(kMaxTracedText);
    out->append("\"").append(narrow).append("\"");
    return true;
}

bool CTypeDefBool::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(4, 4);
    if (!p) return false;
    out->append(GetBE32(p) ? "TRUE" : "FALSE");
    return true;
}

bool CTypeDefEnum::Format(std::string* out, ParameterCursor* c) const {
    const uint8_t* p = c->Take(4, 4);
    if (!p) return false;
    int32_t v = int32_t(GetBE32(p));
    // The first item wins when a value occurs twice.
    for (const Item& item : items_) {
        if (item.value == v) {
            out->append(item.name);
            return true;
        }
    }
    // An unlisted value is still a parameter read in full, so the result is true; value 7 of an
    // enumeration Mode prints as ?Mode(7)?.
    out->append("?").append(Name()).append("(").append(std::to_string(v)).append(")?");
    return true;
}

// The built-in types go in first, so FindType prefers them to a file enumeration of the same name.
CMessageDefinitions::CMessageDefinitions() {
    types_.push_back(std::make_unique<CTypeDefCharArray>());
    types_.push_back(std::make_unique<CTypeDefInt>());
    types_.push_back(std::make_unique<CTypeDefDouble>());
    types_.push_back(std::make_unique<CTypeDefString>());
    types_.push_back(std::make_unique<CTypeDefBool>());
}

// The pointer stays valid while types_ grows, because the vector moves only the unique_ptrs and
// not the types.
const CTypeDef* CMessageDefinitions::FindType(const std::string& name) const {
    for (const auto& t : types_)
        if (strcasecmp(t->Name().c_str(), name.c_str()) == 0) return t.get();
    return nullptr;
}

bool CMessageDefinitions::Load(const std::string& path, std::string* why, std::vector<std::string>* warnings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (why) *why = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure, so the sign is tested before the cast to size_t. An empty file
    // passes here and is refused by Parse.
    if (size < 0 || size_t(size) > kMaxFileSize) {
        if (why) *why = path + " is too large to be a message definition file";
        return false;
    }
    in.seekg(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        if (why) *why = "cannot read " + path;
        return false;
    }
    return Parse(bytes, why, warnings);
}

// Adds to what is already held and clears nothing. False comes only from a bad root; damage
// further down still returns true.
bool CMessageDefinitions::Parse(std::span<const uint8_t> file, std::string* why, std::vector<std::string>* warnings) {
    if (file.size() < 8 || GetLE32(file.data()) != kDefinitionRootTag) {
        if (why) *why = "not a message definition file (no \"MSG \" root node)";
        return false;
    }
    size_t rootEnd = GetLE32(file.data() + 4);
    if (rootEnd < 8) {
        if (why) *why = "the root node ends before its own header";
        return false;
    }
    if (rootEnd > file.size()) {
        if (warnings) warnings->push_back("the root node ends past the end of the file; read up to the end");
        rootEnd = file.size();
    }
    // The root has no fields of its own, so its children start right after its 8-byte header.
    ChildWalker roots(file, 8, rootEnd, warnings);
    uint32_t tag;
    size_t start, end;
    while (roots.Next(&tag, &start, &end)) {
        FieldReader f{file, start, end};
        if (tag == kTagMessage) {
            MessageDefinition def;
            int32_t code, ignoredInt;
            std::string ignored;
            // The || chain reads the fields in file order and stops at the first that fails; the
            // ignored ones are read only to move f.pos on.
            if (!f.Int(&code) || !f.String(&def.name) || !f.String(&ignored) || !f.Int(&ignoredInt) ||
                !f.String(&ignored)) {
                if (warnings) warnings->push_back("the message node at offset " + std::to_string(start - 8) +
                                                  " has fields running past its end; skipped");
                continue;
            }
            def.code = uint32_t(code);
            ChildWalker params(file, f.pos, end, warnings);
            uint32_t ptag;
            size_t ps, pe;
            while (params.Next(&ptag, &ps, &pe)) {
                if (ptag != kTagParameter) continue;
                FieldReader pf{file, ps, pe};
                std::string typeName;
                if (!pf.String(&ignored) || !pf.Int(&ignoredInt) || !pf.String(&typeName)) continue;
                // The name is resolved at once, so it can match only a built-in type or an
                // enumeration that stands earlier in the file.
                if (const CTypeDef* t = FindType(typeName)) def.parameters.push_back(t);
            }
            messages_.push_back(std::move(def));
        } else if (tag == kTagEnum) {
            std::string name;
            if (!f.String(&name)) {
                if (warnings) warnings->push_back("the enumeration node at offset " + std::to_string(start - 8) +
                                                  " has fields running past its end; skipped");
                continue;
            }
            auto e = std::make_unique<CTypeDefEnum>(name);
            ChildWalker items(file, f.pos, end, warnings);
            uint32_t itag;
            size_t is, ie;
            while (items.Next(&itag, &is, &ie)) {
                if (itag != kTagItem) continue;
                FieldReader itf{file, is, ie};
                std::string itemName;
                int32_t value;
                if (itf.String(&itemName) && itf.Int(&value)) e->AddItem(std::move(itemName), value);
            }
            // The built-in BOOL reads any nonzero value as true; an enumeration may not replace it.
            if (strcasecmp(name.c_str(), "BOOL") != 0) types_.push_back(std::move(e));
        }
    }
    return true;
}

// The pointer goes into messages_, so a later Load or Parse that adds messages can invalidate it.
const MessageDefinition* CMessageDefinitions::Find(uint32_t code) const {
    for (const MessageDefinition& m : messages_)
        if (m.code == code) return &m;
    return nullptr;
}

std::string CMessageDefinitions::Describe(const MessageDefinition& def, const HeaderBlock& block, bool full) const {
    std::string text = def.name;
    if (!full) return text;
    text += " (";
    // Starts at offset 118 and is shared by all parameters: an int moves it to 122 and a string
    // after that to 188.
    ParameterCursor cursor{block.data()};
    for (size_t i = 0; i < def.parameters.size(); ++i) {
        if (i) text += ", ";
        if (!def.parameters[i]->Format(&text, &cursor)) {
            // The separator is already written, so a block ending at the second parameter gives
            // "Name (1, ...)".
            text += "...";  // the block ended
            break;
        }
    }
    text += ")";
    return text;
}

}  // namespace korax3300
