// The command-line options of acquire and send (see --help): each value is checked here, where
// the user can be told what is wrong with it, before anything reaches the driver; numbers go
// through CheckedNumber.
#include "korax3300ctl.h"

#include <cctype>
#include <cfloat>
#include <cstring>
#include <set>

namespace korax3300ctl {
namespace {

const NumberRule kChannel{"", 1, 4, true, {}};
const NumberRule kSamples{"samples", 100, 32000000, true, {}};
const NumberRule kRate{"Hz", 1, 100e6, false, {{"MHz", 1e6}, {"kHz", 1e3}, {"Hz", 1}}};
const NumberRule kPercent{"percent", 0, 100, false, {{"%", 1}}};
// A sweep of 32 million samples at the slowest rates takes days; a week is the most waited.
const NumberRule kTimeout{"seconds", 0.001, 604800, false, {{"min", 60}, {"ms", 0.001}, {"h", 3600}, {"s", 1}}};
const NumberRule kAnyReal{"", -DBL_MAX, DBL_MAX, false, {}};
// 32 bits, signed or as an unsigned bit pattern (0xFFFFFFFF is -1).
const NumberRule kInt32{"", -2147483648.0, 4294967295.0, true, {}};
const NumberRule kRouteType{"", 1, 4294967295.0, true, {}};
const NumberRule kRouteIndex{"", 0, 2147483647, true, {}};
// 0xFFFF would close the connection.
const NumberRule kCode{"", 0, 0xFFFE, true, {}};

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// Keeps empty parts and returns at least one: "1,,3" gives "1", "" and "3". Callers depend on
// this, since Integer and Real refuse the empty part and the user hears of the stray separator.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        // Without a further separator, at is npos and the count is larger than what is left, which
        // substr cuts to the end of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::optional<LONG> RouteType(const std::string& name) {
    struct Named {
        const char* name;
        LONG type;
    } names[] = {
        {"recorder", VortaRoutingType_Recorder}, {"channel", VortaRoutingType_Channel}, {"mainframe", 0x1005},
        {"module", VortaRoutingType_Module},     {"driver", VortaRoutingType_Driver},   {"usr1", VortaRoutingType_Usr1},
        {"usr2", VortaRoutingType_Usr2},         {"usr3", VortaRoutingType_Usr3}};
    for (const Named& n : names)
        if (name == n.name) return n.type;
    if (auto v = CheckedNumber("the routing step's DEST (recorder, channel, mainframe, module, driver or a number)", name,
                               kRouteType))
        return LONG(uint32_t(*v));
    return std::nullopt;
}

// Two digits make a byte, the high one first: "DE" is 13 * 16 + 14 = 222. An odd count or another
// character refuses the whole text, whereas an empty text is an empty list of bytes and not an
// error.
std::optional<std::vector<uint8_t>> Hex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    return bytes;
}

// manual, or CH:LEVEL[:rising|falling]; false after a usage message.
bool ParseTrigger(const std::string& t, Options* o) {
    if (t == "manual") return true;
    std::vector<std::string> parts = Split(t, ':');
    if (parts.size() < 2 || parts.size() > 3 || (parts.size() == 3 && parts[2] != "rising" && parts[2] != "falling")) {
        Usage("--trigger takes manual or CH:LEVEL[:rising|falling], CH 1 to 4: " + Shown(t));
        return false;
    }
    auto channel = CheckedNumber("the trigger's channel CH", parts[0], kChannel);
    if (!channel) return false;
    auto level = CheckedNumber("the trigger's LEVEL", parts[1], kAnyReal);
    if (!level) return false;
    o->triggerChannel = LONG(*channel);
    o->triggerLevel = *level;
    o->triggerFalling = parts.size() == 3 && parts[2] == "falling";
    return true;
}

}  // namespace

int ParseAcquireSendOption(const std::string& a, const std::function<std::optional<std::string>()>& value, Options* o) {
    auto need = [&](const char* what) -> std::optional<std::string> {
        auto v = value();
        if (!v) Usage(a + " needs " + what);
        return v;
    };
    if (a == "--channels") {
        auto v = need("a list of channels, e.g. 1,3");
        if (!v) return kUsage;
        std::set<LONG> chosen;
        for (const std::string& part : Split(*v, ',')) {
            auto n = CheckedNumber("each channel of --channels", part, kChannel);
            if (!n) return kUsage;
            chosen.insert(LONG(*n));
        }
        o->channels.assign(chosen.begin(), chosen.end());
    } else if (a == "--samples") {
        auto v = need("a sample count");
        if (!v) return kUsage;
        auto n = CheckedNumber(a, *v, kSamples);
        if (!n) return kUsage;
        o->samples = LONG(*n);
    } else if (a == "--rate") {
        auto v = need("a sampling frequency in Hz");
        if (!v) return kUsage;
        auto f = CheckedNumber(a, *v, kRate);
        if (!f) return kUsage;
        o->rate = *f;
    } else if (a == "--trigger") {
        auto v = need("manual or CH:LEVEL[:rising|falling]");
        if (!v) return kUsage;
        if (!ParseTrigger(*v, o)) return kUsage;
        o->trigger = *v;
    } else if (a == "--pre-trigger") {
        auto v = need("a percentage");
        if (!v) return kUsage;
        auto p = CheckedNumber(a, *v, kPercent);
        if (!p) return kUsage;
        o->preTrigger = *p;
    } else if (a == "--timeout") {
        auto v = need("a number of seconds");
        if (!v) return kUsage;
        auto t = CheckedNumber(a, *v, kTimeout);
        if (!t) return kUsage;
        o->timeoutSeconds = *t;
    } else if (a == "--csv" || a == "--out" || a == "--plot") {
        auto v = need(a == "--plot" ? "a PNG file" : "a file (- for standard output)");
        if (!v) return kUsage;
        if (v->empty()) return Usage(a + " needs a file");
        (a == "--csv" ? o->csv : a == "--out" ? o->out : o->plot) = *v;
    } else if (a == "--format") {
        auto v = need("csv or hdf5");
        if (!v) return kUsage;
        if (*v != "csv" && *v != "hdf5") return Usage("--format takes csv or hdf5: " + *v);
        o->format = *v;
    } else if (a == "--scale") {
        auto v = need("CH:MULTIPLIER[:OFFSET[:UNITS]]");
        if (!v) return kUsage;
        std::vector<std::string> parts = Split(*v, ':');
        if (parts.size() < 2 || parts.size() > 4 || (parts.size() == 4 && (parts[3].empty() || !IsUtf8(parts[3]))))
            return Usage("--scale takes CH:MULTIPLIER[:OFFSET[:UNITS]], CH 1 to 4, UNITS UTF-8 text: " + Shown(*v));
        auto channel = CheckedNumber("the scaling's channel CH", parts[0], kChannel);
        if (!channel) return kUsage;
        auto multiplier = CheckedNumber("the scaling's MULTIPLIER", parts[1], kAnyReal);
        if (!multiplier) return kUsage;
        if (*multiplier == 0) return Usage("--scale takes CH:MULTIPLIER[:OFFSET[:UNITS]] with a MULTIPLIER other than 0: " + Shown(*v));
        auto offset = parts.size() >= 3 ? CheckedNumber("the scaling's OFFSET", parts[2], kAnyReal) : std::optional<double>(0);
        if (!offset) return kUsage;
        UserScale scale;
        scale.channel = LONG(*channel), scale.multiplier = *multiplier, scale.offset = *offset;
        if (parts.size() == 4) scale.units = parts[3];
        o->scales.push_back(scale);
    } else if (a == "--route") {
        auto v = need("DEST,INDEX");
        if (!v) return kUsage;
        std::vector<std::string> parts = Split(*v, ',');
        if (parts.size() != 2)
            return Usage("--route takes DEST,INDEX (DEST recorder, channel, mainframe, module, driver or a number): " +
                         Shown(*v));
        std::optional<LONG> type = RouteType(parts[0]);
        if (!type) return kUsage;
        auto index = CheckedNumber("the routing step's INDEX", parts[1], kRouteIndex);
        if (!index) return kUsage;
        o->route.emplace_back(*type, LONG(*index));
    } else if (a == "--int") {
        auto v = need("an integer");
        if (!v) return kUsage;
        auto n = CheckedNumber(a, *v, kInt32);
        if (!n) return kUsage;
        o->parameters.push_back({'i', LONG(int32_t(uint32_t(int64_t(*n)))), 0, {}, {}});
    } else if (a == "--bool") {
        auto v = need("true or false");
        if (!v) return kUsage;
        if (*v != "true" && *v != "false") return Usage("--bool takes true or false: " + Shown(*v));
        o->parameters.push_back({'b', *v == "true" ? 1 : 0, 0, {}, {}});
    } else if (a == "--double") {
        auto v = need("a number");
        if (!v) return kUsage;
        auto d = CheckedNumber(a, *v, kAnyReal);
        if (!d) return kUsage;
        o->parameters.push_back({'d', 0, *d, {}, {}});
    } else if (a == "--string") {
        auto v = need("a text");
        if (!v) return kUsage;
        if (!IsUtf8(*v)) return Usage("--string takes UTF-8 text: " + Shown(*v));
        o->parameters.push_back({'s', 0, 0, *v, {}});
    } else if (a == "--bytes") {
        auto v = need("hexadecimal bytes, e.g. DEADBEEF");
        if (!v) return kUsage;
        auto bytes = Hex(*v);
        if (!bytes) return Usage("--bytes takes pairs of hexadecimal digits, e.g. DEADBEEF: " + Shown(*v));
        o->parameters.push_back({'x', 0, 0, {}, std::move(*bytes)});
    } else if (a == "--read") {
        auto v = need("the kinds to read, e.g. sid");
        if (!v) return kUsage;
        if (v->empty() || v->find_first_not_of("ibds") != std::string::npos)
            return Usage("--read takes the letters i, b, d and s: " + Shown(*v));
        o->read = *v;
    } else {
        return -1;
    }
    return kOk;
}

AcquireOutput OutputOf(const Options& o) {
    AcquireOutput out{o.format, o.csv.empty() ? o.out : o.csv};
    if (out.format.empty())
        out.format = !o.csv.empty() || !(EndsWith(out.path, ".h5") || EndsWith(out.path, ".hdf5")) ? "csv" : "hdf5";
    return out;
}

int CheckAcquireSendOptions(Options& o) {
    const bool acquire = o.command == "acquire", send = o.command == "send";
    if (!acquire && (!o.channels.empty() || o.samples || o.rate || !o.trigger.empty() || o.preTrigger ||
                     o.timeoutSeconds || !o.csv.empty() || !o.format.empty() || !o.out.empty() || !o.plot.empty() ||
                     !o.scales.empty()))
        return Usage(
            "--channels, --samples, --rate, --trigger, --pre-trigger, --scale, --timeout, --format, --out, --plot and "
            "--csv are options of acquire");
    if (!send && (!o.route.empty() || !o.parameters.empty() || !o.read.empty()))
        return Usage("--route, --int, --bool, --double, --string, --bytes and --read are options of send");
    if (acquire) {
        if (!o.csv.empty() && !o.out.empty()) return Usage("--csv FILE is --format csv --out FILE: give one of them");
        if (!o.csv.empty() && o.format == "hdf5") return Usage("--csv writes CSV; --format hdf5 needs --out FILE");
        const AcquireOutput out = OutputOf(o);
        if (out.path.empty()) return Usage("acquire needs --out FILE (or --csv FILE)");
        if (out.path == "-" && o.json) return Usage("--out - writes the data to standard output, which --json needs");
        if (!o.plot.empty() && o.plot == out.path) return Usage("--plot and --out name the same file");
    }
    if (send) {
        auto code = CheckedNumber("the message code (0xFFFF would close the connection)", o.arguments[1], kCode);
        if (!code) return kUsage;
        o.code = LONG(*code);
    }
    return -1;
}

}  // namespace korax3300ctl
