// The knob table; see knobs.h.
#include "knobs.h"

#include "message_block.h"
#include "message_codes.h"

#include <charconv>
#include <cstdio>
#include <functional>

namespace korax3300sim {

// Turns text settings into fields of a MainframeConfig and back, through one table whose entries
// each hold a parser and a printer. ApplyKnob looks up the entry, lets it change a copy, has
// ValidateConfig check the whole copy and only then stores it. ValidateConfig prints each field
// and parses it again, so printer and parser must agree. Errors travel as strings, an empty one
// meaning success. The version and number parsers at the top serve the table; ShowKnobs and
// KnobHelp list it in table order.
std::string FirmwareVersion::Text() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%02d.%05d", major, minor, build);
    return buf;
}

std::optional<FirmwareVersion> FirmwareVersion::Parse(std::string_view text) {
    FirmwareVersion v;
    int* parts[3] = {&v.major, &v.minor, &v.build};
    size_t part = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        // Only the major may carry a sign.
        bool sign = part == 0 && p != end && *p == '-';
        // A digit is required here because from_chars would itself accept a minus, as in "2.-1".
        // The end is tested first, so "-" and "2." are refused without reading past the text.
        if (p + sign == end || p[sign] < '0' || p[sign] > '9') return std::nullopt;
        auto r = std::from_chars(p, end, *parts[part]);
        if (r.ec != std::errc()) return std::nullopt;
        p = r.ptr;
        if (p == end) break;
        if (*p != '.' || ++part == 3) return std::nullopt;
        ++p;
    }
    if (part == 0) return std::nullopt;  // a lone number is not a version
    // Minor and build need no lower limit, as a sign in front of them was already refused. The
    // upper limits keep each part within its field in Packed().
    if (v.major < -255 || v.major > 255 || v.minor > 255 || v.build > 65535) return std::nullopt;
    return v;
}

// The build is in the upper 16 bits, then major and minor with one byte each: 0x0064020A is
// 2.10.00100. The major comes back as 0 to 255, so a negative one does not survive packing.
FirmwareVersion FirmwareVersion::FromPacked(uint32_t packed) {
    return FirmwareVersion{int((packed >> 8) & 0xFF), int(packed & 0xFF), int(packed >> 16)};
}

// The masks keep a negative major from spilling into the build: -1 is stored as 0xFF.
uint32_t FirmwareVersion::Packed() const {
    return (uint32_t(build) << 16) | ((uint32_t(major) & 0xFF) << 8) | (uint32_t(minor) & 0xFF);
}

// Reads decimal or 0x hexadecimal with an optional minus in front, so "-0x10" is -16. *out is
// written only on success.
bool ParseNumber(std::string_view text, long long* out) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // The length test leaves a bare "0x" to the decimal path, where it fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    long long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Refuses a value too large for long long as well as trailing characters such as "12ms".
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    *out = negative ? -v : v;
    return true;
}

namespace {

// The items are views into s, so its text must outlive them. Empty items are kept: "1,,2" gives
// three, and a number list then fails on the middle one.
std::vector<std::string_view> SplitList(std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty() || s == "none") return out;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Returns the error text, or an empty string when the value lies within lo and hi, both included.
// *out may be unset or out of range after an error, so callers store it only on success. The
// limits they pass make the narrowing casts that follow lossless.
std::string Number(std::string_view key, std::string_view v, long long lo, long long hi, long long* out) {
    if (!ParseNumber(v, out) || *out < lo || *out > hi)
        return std::string(key) + ": \"" + std::string(v) + "\" is not a number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
    return {};
}

// digits is a minimum: 0x81 with 2 gives 0x81, 1 with 4 gives 0x0001, and larger values simply
// grow. ParseNumber reads the result back, which ValidateConfig depends on.
std::string Hex(long long v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, v);
    return buf;
}

std::string Text(std::string_view key, std::string_view v, size_t maxChars, std::string* out) {
    // Length is counted in UTF-16 units, not in bytes: an accented letter counts once although it
    // takes two bytes in UTF-8.
    if (Utf8ToUtf16(v).size() > maxChars)
        return std::string(key) + ": at most " + std::to_string(maxChars) + " characters";
    *out = std::string(v);
    return {};
}

// Appends one item to a comma-separated list.
void AddItem(std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
}

// A list of CODE:N pairs (a request code and which of its arrivals), or none.
std::string CodeCounts(std::string_view key, std::string_view v, std::map<uint32_t, uint32_t>* out) {
    std::map<uint32_t, uint32_t> map;
    for (std::string_view p : SplitList(v)) {
        size_t colon = p.find(':');
        if (colon == std::string_view::npos) return std::string(key) + ": CODE:N, for example 0x1034:3";
        long long code, n;
        if (std::string e = Number(key, p.substr(0, colon), 0, 0xFFFFFFFF, &code); !e.empty()) return e;
        if (std::string e = Number(key, p.substr(colon + 1), 1, 0xFFFFFFFF, &n); !e.empty()) return e;
        map[uint32_t(code)] = uint32_t(n);
    }
    *out = std::move(map);
    return {};
}

std::string ShowCodeCounts(const std::map<uint32_t, uint32_t>& map) {
    std::string s;
    for (auto [code, n] : map) AddItem(s, Hex(code, 4) + ":" + std::to_string(n));
    return s.empty() ? std::string("none") : s;
}

bool SafeNameChars(std::string_view s) {
    // An empty text passes, so the callers test for that themselves. No slash gets through, which
    // keeps a socket name to a single path component.
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

const std::vector<std::pair<std::string_view, MainframeConfig::Fault>>& FaultNames() {
    using F = MainframeConfig::Fault;
    static const std::vector<std::pair<std::string_view, F>> names = {
        {"none", F::None},           {"stall", F::Stall},          {"cut-frame", F::CutFrame},
        {"huge-length", F::HugeLength}, {"hop-cursor", F::HopCursor}, {"wrong-code", F::WrongCode},
        {"flood", F::Flood}};
    return names;
}

// One setting. apply stores a text in the configuration and returns an error or an empty string;
// show must return a text that apply accepts, because ValidateConfig feeds one to the other. The
// password is the exception, since its show hides the value.
struct Knob {
    std::string_view key;
    std::string_view arg;
    std::string_view help;
    std::function<std::string(MainframeConfig&, std::string_view)> apply;
    std::function<std::string(const MainframeConfig&)> show;
};

const std::vector<Knob>& Knobs() {
    static const std::vector<Knob> knobs = {
        {"name", "NAME", "socket name NAME.sock in the bus folder (default: the serial number)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v.empty() || v[0] == '.' || v.size() > 64 || !SafeNameChars(v))
                 return "name: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with a dot";
             c.name = std::string(v);
             return {};
         },
         [](const MainframeConfig& c) { return c.name; }},
        {"attached", "yes|no", "attached when added (default yes)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v == "yes" || v == "1" || v == "true") c.attached = true;
             else if (v == "no" || v == "0" || v == "false") c.attached = false;
             else return "attached: yes or no";
             return {};
         },
         [](const MainframeConfig& c) { return std::string(c.attached ? "yes" : "no"); }},
        {"serial", "TEXT", "serial number of vendor request 10 (default IES0000001, IES0000002, ...)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v.empty() || v.size() > 20 || !SafeNameChars(v)) return "serial: 1 to 20 of A-Z a-z 0-9 . _ -";
             c.serial = std::string(v);
             return {};
         },
         [](const MainframeConfig& c) { return c.serial; }},
        {"model", "TEXT", "model text of vendor request 11 (default KORAX3300)",
         [](MainframeConfig& c, std::string_view v) { return Text("model", v, 31, &c.model); },
         [](const MainframeConfig& c) { return c.model; }},
        {"type", "TEXT", "type in the information settings: KORAX3300 (default) or \"KORAX3300m Memory\"",
         [](MainframeConfig& c, std::string_view v) { return Text("type", v, 31, &c.type); },
         [](const MainframeConfig& c) { return c.type; }},
        {"version", "M.NN.BBBBB", "firmware version (default 2.10.00100)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             auto fv = FirmwareVersion::Parse(v);
             if (!fv) return "version: \"" + std::string(v) + "\" is not major.minor.build (-255-255.0-255.0-65535)";
             c.version = *fv;
             return {};
         },
         [](const MainframeConfig& c) { return c.version.Text(); }},
        {"physical-name", "TEXT", "PhysicalName of the information settings (default MODEL_SERIAL)",
         [](MainframeConfig& c, std::string_view v) { return Text("physical-name", v, 31, &c.physicalName); },
         [](const MainframeConfig& c) { return c.physicalName; }},
        {"usb-version", "N", "bcdUSB of the descriptor (default 0x0200)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("usb-version", v, 0, 0xFFFF, &n);
             if (e.empty()) c.usbVersion = uint16_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return Hex(c.usbVersion, 4); }},
        {"pipes", "P,P,...", "pipes of the descriptor (default 0x01,0x02,0x81,0x82)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::vector<uint8_t> pipes;
             for (std::string_view p : SplitList(v)) {
                 long long n;
                 if (std::string e = Number("pipes", p, 0, 255, &n); !e.empty()) return e;
                 pipes.push_back(uint8_t(n));
             }
             if (pipes.size() > 32) return "pipes: at most 32";
             c.pipes = std::move(pipes);
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (uint8_t p : c.pipes) AddItem(s, Hex(p, 2));
             return s.empty() ? std::string("none") : s;
         }},
        {"refuse-user", "U,U,...", "log-on of these users is refused (empty or none: nobody)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             c.refusedUsers.clear();
             for (std::string_view u : SplitList(v)) c.refusedUsers.insert(std::string(u));
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (const std::string& u : c.refusedUsers) AddItem(s, u);
             return s.empty() ? std::string("none") : s;
         }},
        {"require-password", "TEXT", "a named log-on must carry this password (empty: any)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v.empty()) c.requiredPassword.reset();
             else if (Utf8ToUtf16(v).size() > 31) return "require-password: at most 31 characters";
             else c.requiredPassword = std::string(v);
             return {};
         },
         [](const MainframeConfig& c) { return std::string(c.requiredPassword ? "set" : "none"); }},
        {"reply-delay", "MS", "every reply waits MS milliseconds (default 0)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("reply-delay", v, 0, 3600000, &n);
             if (e.empty()) c.replyDelayMs = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.replyDelayMs); }},
        {"drop", "CODE,...", "the replies to these request codes are never sent (none: clear)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::set<uint32_t> codes;
             for (std::string_view p : SplitList(v)) {
                 long long n;
                 if (std::string e = Number("drop", p, 0, 0xFFFFFFFF, &n); !e.empty()) return e;
                 codes.insert(uint32_t(n));
             }
             c.droppedCodes = std::move(codes);
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (uint32_t code : c.droppedCodes) AddItem(s, Hex(code, 4));
             return s.empty() ? std::string("none") : s;
         }},
        {"error", "CODE:ERR,...", "answer request CODE with error reply ERR (0x4000-0x4FFF) (none: clear)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::map<uint32_t, uint16_t> map;
             for (std::string_view p : SplitList(v)) {
                 size_t colon = p.find(':');
                 if (colon == std::string_view::npos) return "error: CODE:ERR, for example 0x1089:0x4003";
                 long long code, err;
                 if (std::string e = Number("error", p.substr(0, colon), 0, 0xFFFFFFFF, &code); !e.empty()) return e;
                 if (std::string e = Number("error", p.substr(colon + 1), 0x4000, 0x4FFF, &err); !e.empty()) return e;
                 map[uint32_t(code)] = uint16_t(err);
             }
             c.errorReplies = std::move(map);
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (auto [code, err] : c.errorReplies) AddItem(s, Hex(code, 4) + ":" + Hex(err, 4));
             return s.empty() ? std::string("none") : s;
         }},
        {"take", "N[,N...]",
         "image bytes kept of each firmware block, 0-392 (default 392); a list gives the i-th block of an "
         "upload the i-th number, the last repeating",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::vector<uint32_t> takes;
             for (std::string_view p : SplitList(v)) {
                 long long n;
                 if (std::string e = Number("take", p, 0, kFirmwareBlockBytes, &n); !e.empty()) return e;
                 takes.push_back(uint32_t(n));
             }
             if (takes.empty()) return "take: at least one number from 0 to 392";
             if (takes.size() > 1024) return "take: at most 1024 numbers";
             c.takeBytes = takes.front();
             c.takeSequence = takes.size() > 1 ? std::move(takes) : std::vector<uint32_t>{};
             return {};
         },
         [](const MainframeConfig& c) {
             if (c.takeSequence.empty()) return std::to_string(c.takeBytes);
             std::string s;
             for (uint32_t t : c.takeSequence) AddItem(s, std::to_string(t));
             return s;
         }},
        {"disconnect-after", "N", "answer N more firmware blocks, then pull the cable at the next (none: never)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v.empty() || v == "none") {
                 c.disconnectAfterBlocks.reset();
                 return {};
             }
             long long n;
             std::string e = Number("disconnect-after", v, 0, 0xFFFFFFFF, &n);
             if (e.empty()) c.disconnectAfterBlocks = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) {
             return c.disconnectAfterBlocks ? std::to_string(*c.disconnectAfterBlocks) : std::string("none");
         }},
        {"wait-hint", "W", "wait hint of the firmware block reply; the driver waits W/6000 ms (default 0)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("wait-hint", v, INT32_MIN, INT32_MAX, &n);
             if (e.empty()) c.waitHint = int32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.waitHint); }},
        {"reboot-delay", "MS", "time a reboot stays detached (default 1000)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("reboot-delay", v, 0, 3600000, &n);
             if (e.empty()) c.rebootDelayMs = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.rebootDelayMs); }},
        {"fault", "KIND",
         "from the request after fault-after on: none (default), stall, cut-frame, huge-length, hop-cursor, "
         "wrong-code or flood (see the README)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             for (const auto& [name, fault] : FaultNames())
                 if (v == name) {
                     c.fault = fault;
                     return {};
                 }
             return "fault: none, stall, cut-frame, huge-length, hop-cursor, wrong-code or flood";
         },
         [](const MainframeConfig& c) {
             for (const auto& [name, fault] : FaultNames())
                 if (c.fault == fault) return std::string(name);
             return std::string("none");
         }},
        {"fault-after", "N", "requests of a host connection answered normally before the fault (default 0)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("fault-after", v, 0, 0xFFFFFFFF, &n);
             if (e.empty()) c.faultAfter = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.faultAfter); }},
        {"fault-code", "CODE", "only requests of this code count for fault-after (default 0: any)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("fault-code", v, 0, 0xFFFE, &n);
             if (e.empty()) c.faultCode = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return Hex(c.faultCode, 4); }},
        {"temperatures", "T,T,...", "degrees of the status reply (default 38,41,36,37,45)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::vector<int32_t> t;
             for (std::string_view p : SplitList(v)) {
                 long long n;
                 if (std::string e = Number("temperatures", p, -1000, 1000, &n); !e.empty()) return e;
                 t.push_back(int32_t(n));
             }
             c.temperatures = std::move(t);
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (int32_t t : c.temperatures) AddItem(s, std::to_string(t));
             return s.empty() ? std::string("none") : s;
         }},
        {"fans", "ID:RAW,...", "fans of the status reply; the driver shows 60*(8415/RAW) rpm (default 1:168,2:170)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             std::vector<Fan> fans;
             for (std::string_view p : SplitList(v)) {
                 size_t colon = p.find(':');
                 if (colon == std::string_view::npos) return "fans: ID:RAW, for example 1:168";
                 long long id, raw;
                 if (std::string e = Number("fans", p.substr(0, colon), INT32_MIN, INT32_MAX, &id); !e.empty()) return e;
                 if (std::string e = Number("fans", p.substr(colon + 1), INT32_MIN, INT32_MAX, &raw); !e.empty()) return e;
                 fans.push_back({int32_t(id), int32_t(raw)});
             }
             c.fans = std::move(fans);
             return {};
         },
         [](const MainframeConfig& c) {
             std::string s;
             for (const Fan& f : c.fans) AddItem(s, std::to_string(f.id) + ":" + std::to_string(f.rawSpeed));
             return s.empty() ? std::string("none") : s;
         }},
        // Recorder 1 (korax3300sim/acquisition.h).
        {"sample-seed", "N", "seed of the recorded samples (default 1)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("sample-seed", v, 0, 0xFFFFFFFF, &n);
             if (e.empty()) c.acquisition.seed = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.acquisition.seed); }},
        {"trigger-delay", "MS|none", "the trigger arrives MS after the start command; none: only a manual trigger (default 20)",
         [](MainframeConfig& c, std::string_view v) -> std::string {
             if (v == "none") {
                 c.acquisition.triggerDelayMs.reset();
                 return {};
             }
             long long n;
             std::string e = Number("trigger-delay", v, 0, 3600000, &n);
             if (e.empty()) c.acquisition.triggerDelayMs = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) {
             return c.acquisition.triggerDelayMs ? std::to_string(*c.acquisition.triggerDelayMs) : std::string("none");
         }},
        {"record-ms", "MS", "a sweep is recorded MS after its trigger; the recorder is idle again (default 50)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("record-ms", v, 0, 3600000, &n);
             if (e.empty()) c.acquisition.recordMs = uint32_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.acquisition.recordMs); }},
        {"initial-written", "N", "samples each channel holds before the first sweep; sets the write position (default 0)",
         [](MainframeConfig& c, std::string_view v) {
             long long n;
             std::string e = Number("initial-written", v, 0, 1LL << 40, &n);
             if (e.empty()) c.acquisition.initialWritten = uint64_t(n);
             return e;
         },
         [](const MainframeConfig& c) { return std::to_string(c.acquisition.initialWritten); }},
        {"pull-at", "CODE:N,...", "pull the cable instead of answering the N-th recorder or channel request CODE (none: clear)",
         [](MainframeConfig& c, std::string_view v) { return CodeCounts("pull-at", v, &c.acquisition.pullAt); },
         [](const MainframeConfig& c) { return ShowCodeCounts(c.acquisition.pullAt); }},
        {"stall-at", "CODE:N,...",
         "halt pipe 0x81 instead of answering the N-th request CODE: its bulk-in requests get a stall until the "
         "host resets the pipe (none: clear)",
         [](MainframeConfig& c, std::string_view v) { return CodeCounts("stall-at", v, &c.stallAt); },
         [](const MainframeConfig& c) { return ShowCodeCounts(c.stallAt); }},
    };
    return knobs;
}

const Knob* FindKnob(std::string_view key) {
    for (const Knob& k : Knobs())
        if (k.key == key) return &k;
    return nullptr;
}

}  // namespace

bool IsKnob(std::string_view key) { return FindKnob(key) != nullptr; }
// This only tells; ApplyKnob accepts these two keys like others, so refusing them for an existing
// mainframe is up to the caller.
bool IsAddOnlyKnob(std::string_view key) { return key == "name" || key == "attached"; }

std::string ApplyKnob(MainframeConfig& c, std::string_view key, std::string_view value) {
    const Knob* k = FindKnob(key);
    if (!k) return "unknown setting \"" + std::string(key) + "\" (see help)";
    // Work goes on in a copy, so any error below leaves c exactly as it was.
    MainframeConfig changed = c;
    if (std::string e = k->apply(changed, value); !e.empty()) return e;
    // A value can be fine alone and still break a rule shared with others, such as the room that
    // temperatures and fans divide between them.
    if (std::string e = ValidateConfig(changed); !e.empty()) return e;
    c = std::move(changed);
    return {};
}

std::string ValidateConfig(const MainframeConfig& c) {
    // Every field goes through its own knob's parser once more, so that a configuration set
    // field by field in code meets the same rules as one given as text.
    for (const Knob& k : Knobs()) {
        // A name and serial left empty are filled in when the mainframe is added.
        if (k.key == "require-password" || (k.key == "name" && c.name.empty()) ||
            (k.key == "serial" && c.serial.empty()))
            continue;
        // The parsed copy is thrown away and only the verdict counts. A configuration given 40
        // pipes in code prints 40 items, and the pipes parser refuses them.
        MainframeConfig scratch = c;
        if (std::string e = k.apply(scratch, k.show(c)); !e.empty()) return e;
    }
    // Stands in for the round trip skipped above. An empty password is refused because no password
    // is expressed by an unset optional.
    if (c.requiredPassword && (c.requiredPassword->empty() || Utf8ToUtf16(*c.requiredPassword).size() > 31))
        return "require-password: 1 to 31 characters";
    // The status reply's parameter area holds 98 integers: two counts, 3 per sensor, 4 per fan.
    size_t ints = 2 + 3 * c.temperatures.size() + 4 * c.fans.size();
    // Five temperatures and 20 fans need 2 + 15 + 80 = 97 integers and fit; one more fan makes 101
    // and is refused.
    if (ints > (kHeaderBlockSize - kParamAreaOffset) / 4)
        return "temperatures and fans: 3 per temperature plus 4 per fan must stay within 96";
    // Without a name of its own the mainframe is checked under the derived one: KORAX3300 and
    // IES0000001 give KORAX3300_IES0000001. Ten model characters, the underscore and a serial of
    // the longest length, 20, come to exactly 31.
    std::string physical = c.physicalName.empty() ? c.model.substr(0, 10) + "_" + c.serial : c.physicalName;
    if (Utf8ToUtf16(physical).size() > kMaxStringChars) return "physical name longer than 31 characters";
    return {};
}

std::vector<std::pair<std::string, std::string>> ShowKnobs(const MainframeConfig& c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Knob& k : Knobs()) out.emplace_back(std::string(k.key), k.show(c));
    return out;
}

std::string KnobHelp() {
    std::string out;
    for (const Knob& k : Knobs()) {
        std::string left = "  " + std::string(k.key) + " " + std::string(k.arg);
        // Help texts start in column 30. A left part of 30 characters or more gets a line to
        // itself, so that the two never run together.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "\n" + std::string(30, ' ');
        out += left + std::string(k.help) + "\n";
    }
    return out;
}

}  // namespace korax3300sim
