// The diagnostic requests of every level (see generic_requests.h).
#include "generic_requests.h"

#include "message_codes.h"

#include <cstring>

namespace korax3300sim {
namespace {

// Answers two self-test requests from nothing but their own parameters: one returns the values it
// was sent, the other returns a computed array. AnswerGeneric picks between them and sends
// whatever is not an echo to BulkPattern, so callers check the code with GenericRequestName first.
// Both decode the header with DecodeParams, turn bad input into an ErrorReply, and begin a good
// reply with the level's name. No state is kept between requests.
constexpr std::string_view kLayoutLetters = "IDSB";

void PutLE(std::vector<uint8_t>& out, uint64_t v, size_t bytes) {
    // Lowest byte first: 0x1234 in two bytes becomes 34 12, whatever the host's own byte order.
    for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Element k of the pattern, appended in the array's memory order (little-endian).
void AppendElement(std::vector<uint8_t>& out, uint32_t type, uint32_t k) {
    switch (type) {
    case 4: {
        float f = float(k);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        PutLE(out, bits, 4);
        break;
    }
    case 5: {
        double d = double(k);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        PutLE(out, bits, 8);
        break;
    }
    // A string is a 16-bit length that counts the terminator, then 16-bit characters and a zero.
    // Element 12 becomes 03 00 31 00 32 00 00 00.
    case 8: {
        std::string text = std::to_string(k);
        PutLE(out, text.size() + 1, 2);
        for (char c : text) PutLE(out, uint8_t(c), 2);
        PutLE(out, 0, 2);
        break;
    }
    // The size is dereferenced unchecked, so the type must have passed the test in BulkPattern. An
    // element narrower than k keeps its low bytes: 300 in one byte is 44.
    default: PutLE(out, k, *BulkElementSize(type)); break;
    }
}

Message Echo(const Message& request, const std::string& where, std::string* shown) {
    std::vector<Param> layoutOnly;
    std::string ignored;
    // The layout has to be known before the rest can be decoded, hence two passes. The trace text
    // of this first one is thrown away.
    if (!DecodeParams(request.header, "S", &layoutOnly, &ignored))
        return ErrorReply(kErrorBadParameters, kCodeEcho, "no layout");
    const std::string layout = layoutOnly[0].s;
    if (layout.find_first_not_of(kLayoutLetters) != std::string::npos)
        return ErrorReply(kErrorBadParameters, kCodeEcho, "layout letters are I, D, S, B");
    std::vector<Param> params;
    // Layout "ID" decodes as "SID", so the layout itself is params[0] and the loop below starts at
    // 1.
    if (!DecodeParams(request.header, "S" + layout, &params, shown))
        return ErrorReply(kErrorBadParameters, kCodeEcho, "parameters do not match the layout");
    MessageWriter reply(kCodeEcho);
    reply.String(where);
    for (size_t i = 1; i < params.size(); ++i) {
        const Param& p = params[i];
        switch (p.kind) {
        case 'I': reply.Int(p.i); break;
        case 'D': reply.Double(p.d); break;
        case 'S': reply.String(p.s); break;
        // Only B is left here, because other letters were refused above.
        default: reply.Bytes(p.bytes); break;
        }
    }
    // The answer takes as much room as the request did (where in place of the layout).
    if (reply.Overflowed()) return ErrorReply(kErrorBadParameters, kCodeEcho, "echo does not fit");
    return reply.Take();
}

Message BulkPattern(const Message& request, const std::string& where, std::string* shown) {
    std::vector<Param> p;
    if (!DecodeParams(request.header, "II", &p, shown))
        return ErrorReply(kErrorBadParameters, kCodeBulkPattern, "bad parameters");
    const uint32_t type = uint32_t(p[0].i);
    if (!BulkElementSize(type)) return ErrorReply(kErrorBadParameters, kCodeBulkPattern, "unknown element type");
    if (p[1].i < 1 || uint32_t(p[1].i) > kMaxPatternElements)
        return ErrorReply(kErrorBadParameters, kCodeBulkPattern, "count outside 1 ... 4096");
    const uint32_t count = uint32_t(p[1].i);
    BulkArray a;
    a.type = type;
    a.dims = {count, 0, 0};
    for (uint32_t k = 0; k < count; ++k) AppendElement(a.data, type, k);
    return MessageWriter(kCodeBulkPattern)
        .String(where)
        .Int(int32_t(type))
        .Int(int32_t(count))
        .Bulk(std::move(a), std::to_string(count) + " pattern elements")
        .Take();
}

}  // namespace

const char* GenericRequestName(uint32_t code) {
    switch (code) {
    case kCodeEcho: return "echo";
    case kCodeBulkPattern: return "bulk pattern";
    default: return nullptr;
    }
}

Message AnswerGeneric(const Message& request, const std::string& where, std::string* shown) {
    return request.header.Code() == kCodeEcho ? Echo(request, where, shown) : BulkPattern(request, where, shown);
}

}  // namespace korax3300sim
