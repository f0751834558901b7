// Parameter decoding by layout, the trace texts of parameters, and the request tables of the
// levels below the mainframe; see request_table.h.
#include "request_table.h"

#include "message_codes.h"
#include "recorder_model.h"

#include <cstdio>

namespace korax3300sim {

namespace {

// Converts between header blocks and typed values, and builds the trace text alongside so that
// both list the parameters in the same order. Decoding walks a layout string, one letter per
// parameter, and stops at the first one the block cannot supply. Replies go the other way through
// MessageWriter, on which error replies are built as well. A table lookup finds the handler's
// entry, and parameters without a known layout can be shown as plain hex.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        // The cast matters where char is signed: bytes from 0x80 up would be negative and get
        // escaped as control characters. A line feed becomes \x0A, which keeps the trace on one
        // line.
        if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string ShowBytes(std::span<const uint8_t> b) {
    std::string out = std::to_string(b.size()) + " bytes";
    size_t n = std::min<size_t>(b.size(), 16);
    for (size_t i = 0; i < n; ++i) {
        // Exactly a space, two digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b[i]);
        out += hex;
    }
    if (b.size() > n) out += " ...";
    return out;
}

std::string ShowDouble(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

void Append(std::string& shown, const std::string& s) {
    if (!shown.empty()) shown += ", ";
    shown += s;
}

}  // namespace

MessageWriter& MessageWriter::Int(int32_t v) {
    params_.AddInt(v);
    Show(std::to_string(v));
    return *this;
}

MessageWriter& MessageWriter::Double(double v) {
    params_.AddDouble(v);
    Show(ShowDouble(v));
    return *this;
}

MessageWriter& MessageWriter::String(std::string_view s) {
    params_.AddString(s);
    Show(Quote(s));
    return *this;
}

MessageWriter& MessageWriter::Bulk(BulkArray a, std::string shown) {
    // The header has to describe the array before the next line moves it away.
    msg_.header.DescribeBulk(a);
    msg_.bulk = std::move(a);
    Show(shown);
    return *this;
}

void MessageWriter::Show(const std::string& s) { Append(msg_.shown, s); }

// Returns a pointer into the table, or null for an unknown code.
const RequestKind* FindRequest(std::span<const RequestKind> table, uint32_t code) {
    for (const RequestKind& k : table)
        if (k.code == code) return &k;
    return nullptr;
}

// On failure *out keeps the parameters read so far. Layout II on a block holding only the integer
// 5 leaves one Param and the text "5, <block ends>".
bool DecodeParams(const HeaderBlock& block, std::string_view layout, std::vector<Param>* out, std::string* shown) {
    ParamReader r(block);
    for (char kind : layout) {
        Param p;
        p.kind = kind;
        switch (kind) {
        case 'I':
            if (auto v = r.ReadInt()) { p.i = *v; Append(*shown, std::to_string(*v)); }
            break;
        case 'D':
            if (auto v = r.ReadDouble()) { p.d = *v; Append(*shown, ShowDouble(*v)); }
            break;
        case 'S':
        case 'P':
            // Both letters decode alike and the handler gets the real text; only the trace hides a
            // P.
            if (auto v = r.ReadString()) {
                p.s = std::move(*v);
                Append(*shown, kind == 'P' ? std::string("***") : Quote(p.s));
            }
            break;
        case 'B':
            if (auto v = r.ReadBytes()) { p.bytes = std::move(*v); Append(*shown, ShowBytes(p.bytes)); }
            break;
        // An unknown layout letter also fails, but without the "<block ends>" mark.
        default:
            return false;
        }
        if (r.Failed()) {
            Append(*shown, "<block ends>");
            return false;
        }
        out->push_back(std::move(p));
    }
    return true;
}

// Zeros at the end are dropped even when they belong to a value: an area of 01 00 00 00 followed
// only by zeros shows as 01.
std::string HexParams(const HeaderBlock& block) {
    auto b = block.Bytes();
    size_t end = kHeaderBlockSize;
    while (end > kParamAreaOffset && b[end - 1] == 0) --end;
    if (end == kParamAreaOffset) return "no parameters";
    size_t shown = std::min<size_t>(end - kParamAreaOffset, 48);
    std::string out = "parameter bytes";
    for (size_t i = 0; i < shown; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b[kParamAreaOffset + i]);
        out += hex;
    }
    if (end - kParamAreaOffset > shown) out += " ...";
    return out;
}

Message ErrorReply(uint16_t error, uint32_t requestCode, std::string_view text) {
    // Text beyond kMaxStringChars is cut off.
    return MessageWriter(error).Int(int32_t(requestCode)).String(text.substr(0, kMaxStringChars)).Take();
}

std::span<const RequestKind> RecorderRequests() { return {kRecorderRequestTable, kRecorderRequestCount}; }
std::span<const RequestKind> ChannelRequests() { return {kChannelRequestTable, kChannelRequestCount}; }

}  // namespace korax3300sim
