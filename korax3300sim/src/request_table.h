// How a received request finds the code that answers it: one table of RequestKind per level
// of the device (mainframe, recorder, channel), each entry naming the code, a readable name,
// the parameter layout and the handler. The layout drives both decoding and the trace, so a
// request's parameters are described once.
//
// Layout letters: I integer, D real, S string, P string that is a secret (traced as ***),
// B byte array. A request whose block ends before its layout does is answered with the error
// reply "bad parameters".
#pragma once

#include "message_block.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korax3300sim {

struct Message {
    HeaderBlock header;
    std::optional<BulkArray> bulk;
    std::string shown;  // the parameters as the trace prints them
};

struct Param {
    char kind = 'I';
    int32_t i = 0;
    double d = 0.0;
    std::string s;
    std::vector<uint8_t> bytes;
};

// Builds a reply or an unsolicited message and records what it wrote for the trace.
class MessageWriter {
public:
    explicit MessageWriter(uint32_t code) : msg_{HeaderBlock(code), std::nullopt, {}}, params_(msg_.header) {}
    MessageWriter& Int(int32_t v);
    MessageWriter& Double(double v);
    MessageWriter& String(std::string_view s);
    MessageWriter& Bytes(std::span<const uint8_t> b);
    MessageWriter& Bulk(BulkArray a, std::string shown);
    bool Overflowed() const { return params_.Overflowed(); }
    Message Take() { return std::move(msg_); }

private:
    void Show(const std::string& s);
    Message msg_;
    ParamWriter params_;
};

// StallReplies is the connection's to carry out (its pipe 0x81 halts); the others the simulator's.
enum class DeviceAction { None, Reboot, PullCable, StallReplies };

struct Response {
    std::optional<Message> reply;   // none: nothing is sent
    DeviceAction action = DeviceAction::None;
};

class MainframeModel;
using RequestHandler = void (*)(MainframeModel& model, std::span<const Param> params, Response& out);

struct RequestKind {
    uint32_t code;
    std::string_view name;
    std::string_view layout;
    RequestHandler handler;
};

const RequestKind* FindRequest(std::span<const RequestKind> table, uint32_t code);

// Reads the parameters of `layout`; false when the block ends first. *shown gets the trace text.
bool DecodeParams(const HeaderBlock& block, std::string_view layout, std::vector<Param>* out, std::string* shown);

// The parameter area as hex up to its last nonzero byte (at most 48 bytes), for codes the
// device does not know.
std::string HexParams(const HeaderBlock& block);

// An error reply (0x4000 range) carrying the request code and a short text.
Message ErrorReply(uint16_t error, uint32_t requestCode, std::string_view text);

// Request tables below the mainframe: recorder 1 (recorder_model.cpp) and its channels
// (channel_model.cpp), whose state is the mainframe's RecorderModel.
std::span<const RequestKind> RecorderRequests();
std::span<const RequestKind> ChannelRequests();
inline constexpr uint32_t kRecorderCount = 1;   // recorder 1
inline constexpr uint32_t kChannelCount = 4;    // channels 1 to 4 of recorder 1

}  // namespace korax3300sim
