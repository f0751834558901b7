// The command-line options of acquire and send (see --help): each value is checked here, where
// the user can be told what is wrong with it, before anything reaches the driver.
#include "korax3300ctl.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace korax3300ctl {
namespace {

// The device answers a request within 25 s: send waits no longer.
constexpr double kMaxWaitMs = 25000;

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

std::optional<double> Real(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (*end || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A decimal or 0x-hexadecimal integer within [low, high].
std::optional<long long> Integer(const std::string& text, long long low, long long high) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (*end || errno == ERANGE || v < low || v > high) return std::nullopt;
    return v;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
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
    if (auto v = Integer(name, 1, 0xFFFFFFFFLL)) return LONG(uint32_t(*v));
    return std::nullopt;
}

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

bool ValidTrigger(const std::string& t) {
    if (t == "manual") return true;
    std::vector<std::string> parts = Split(t, ':');
    if (parts.size() < 2 || parts.size() > 3) return false;
    if (!Integer(parts[0], 1, 4) || !Real(parts[1])) return false;
    return parts.size() == 2 || parts[2] == "rising" || parts[2] == "falling";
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
            auto n = Integer(part, 1, 4);
            if (!n) return Usage("--channels takes channel numbers 1 to 4, separated by commas: " + *v);
            chosen.insert(LONG(*n));
        }
        o->channels.assign(chosen.begin(), chosen.end());
    } else if (a == "--samples") {
        auto v = need("a sample count");
        if (!v) return kUsage;
        auto n = Integer(*v, 100, 32000000);
        if (!n) return Usage("--samples takes 100 to 32000000 samples: " + *v);
        o->samples = LONG(*n);
    } else if (a == "--rate") {
        auto v = need("a sampling frequency in Hz");
        if (!v) return kUsage;
        auto f = Real(*v);
        if (!f || *f <= 0) return Usage("--rate takes a frequency in Hz above 0: " + *v);
        o->rate = *f;
    } else if (a == "--trigger") {
        auto v = need("manual or CH:LEVEL[:rising|falling]");
        if (!v) return kUsage;
        if (!ValidTrigger(*v)) return Usage("--trigger takes manual or CH:LEVEL[:rising|falling], CH 1 to 4: " + *v);
        o->trigger = *v;
    } else if (a == "--pre-trigger") {
        auto v = need("a percentage");
        if (!v) return kUsage;
        auto p = Real(*v);
        if (!p || *p < 0 || *p > 100) return Usage("--pre-trigger takes 0 to 100 percent: " + *v);
        o->preTrigger = *p;
    } else if (a == "--timeout") {
        auto v = need("a number of seconds");
        if (!v) return kUsage;
        auto t = Real(*v);
        if (!t || *t <= 0) return Usage("--timeout takes a number of seconds above 0: " + *v);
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
        UserScale scale;
        auto channel = parts.size() >= 2 ? Integer(parts[0], 1, 4) : std::nullopt;
        auto multiplier = parts.size() >= 2 ? Real(parts[1]) : std::nullopt;
        auto offset = parts.size() >= 3 ? Real(parts[2]) : std::optional<double>(0);
        if (!channel || !multiplier || *multiplier == 0 || !offset || parts.size() > 4 ||
            (parts.size() == 4 && parts[3].empty()))
            return Usage("--scale takes CH:MULTIPLIER[:OFFSET[:UNITS]], CH 1 to 4, a multiplier other than 0: " + *v);
        scale.channel = LONG(*channel), scale.multiplier = *multiplier, scale.offset = *offset;
        if (parts.size() == 4) scale.units = parts[3];
        o->scales.push_back(scale);
    } else if (a == "--route") {
        auto v = need("DEST,INDEX");
        if (!v) return kUsage;
        std::vector<std::string> parts = Split(*v, ',');
        std::optional<LONG> type = parts.size() == 2 ? RouteType(parts[0]) : std::nullopt;
        std::optional<long long> index = parts.size() == 2 ? Integer(parts[1], 0, 0x7FFFFFFF) : std::nullopt;
        if (!type || !index)
            return Usage("--route takes DEST,INDEX (DEST recorder, channel, mainframe, module, driver or a number): " +
                         *v);
        o->route.emplace_back(*type, LONG(*index));
    } else if (a == "--int") {
        auto v = need("an integer");
        if (!v) return kUsage;
        // 32 bits, signed or as an unsigned bit pattern (0xFFFFFFFF is -1).
        auto n = Integer(*v, INT32_MIN, UINT32_MAX);
        if (!n) return Usage("--int takes a 32-bit integer: " + *v);
        o->parameters.push_back({'i', LONG(int32_t(uint32_t(*n))), 0, {}, {}});
    } else if (a == "--bool") {
        auto v = need("true or false");
        if (!v) return kUsage;
        if (*v != "true" && *v != "false") return Usage("--bool takes true or false: " + *v);
        o->parameters.push_back({'b', *v == "true" ? 1 : 0, 0, {}, {}});
    } else if (a == "--double") {
        auto v = need("a number");
        if (!v) return kUsage;
        auto d = Real(*v);
        if (!d) return Usage("--double takes a number: " + *v);
        o->parameters.push_back({'d', 0, *d, {}, {}});
    } else if (a == "--string") {
        auto v = need("a text");
        if (!v) return kUsage;
        o->parameters.push_back({'s', 0, 0, *v, {}});
    } else if (a == "--bytes") {
        auto v = need("hexadecimal bytes, e.g. DEADBEEF");
        if (!v) return kUsage;
        auto bytes = Hex(*v);
        if (!bytes) return Usage("--bytes takes pairs of hexadecimal digits, e.g. DEADBEEF: " + *v);
        o->parameters.push_back({'x', 0, 0, {}, std::move(*bytes)});
    } else if (a == "--read") {
        auto v = need("the kinds to read, e.g. sid");
        if (!v) return kUsage;
        if (v->empty() || v->find_first_not_of("ibds") != std::string::npos)
            return Usage("--read takes the letters i, b, d and s: " + *v);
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

int CheckAcquireSendOptions(const Options& o) {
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
        if (!Integer(o.arguments[1], 0, 0xFFFE))
            return Usage("send takes a message code of 0 to 0xFFFE (0xFFFF would close the connection): " +
                         o.arguments[1]);
        if (o.waitSeconds && *o.waitSeconds > kMaxWaitMs)
            return Usage("send waits at most 25000 ms, the device's reply time");
    }
    return -1;
}

}  // namespace korax3300ctl
