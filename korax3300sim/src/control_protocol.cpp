// The control protocol: one command per line, answered by data lines and then "ok" or
// "error: <why>". Spoken on the control socket of korax3300-sim and through
// Simulator::Execute; the command list is ControlHelp().
#include "simulator_core.h"

#include "knobs.h"

#include <cstdio>

namespace korax3300sim {

namespace {

// Splits on blanks; double quotes group (with \" and \\ inside), anywhere in a word.
bool Tokenize(std::string_view line, std::vector<std::string>* out, std::string* error) {
    std::string cur;
    // Kept apart from cur, because a word may be present and still be empty, as with "" or after
    // an opening quote.
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, whichever it is. A
            // backslash at the very end of the line has nothing to escape and is kept as it is.
            if (c == '\\' && i + 1 < line.size()) cur.push_back(line[++i]);
            else if (c == '"') quoted = false;
            else cur.push_back(c);
        } else if (c == '"') {
            // An opening quote starts a word or continues the current one, so type="KORAX3300m
            // Memory" stays one word and "" yields an empty word instead of nothing.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) out->push_back(std::move(cur));
            // Needed after the move above, which leaves the string with an unspecified content.
            cur.clear();
            inWord = false;
        } else {
            cur.push_back(c);
            inWord = true;
        }
    }
    // Words found before the open quote are already in out, so a caller must not use them after a
    // false return.
    if (quoted) {
        *error = "unterminated quote";
        return false;
    }
    // The last word has no blank after it to end it.
    if (inWord) out->push_back(std::move(cur));
    return true;
}

// The counterpart of Tokenize: a value with blanks, quotes or backslashes reads back as the same
// word. An empty value is written as "", since it would otherwise vanish. For example, a"b becomes
// "a\"b".
std::string Quoted(const std::string& v) {
    if (!v.empty() && v.find_first_of(" \t\"\\") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Takes two digits per byte, so 0A1F gives 10 and 31; an odd length is refused and empty text
// gives no bytes. After a failure out may hold the bytes read before the bad pair.
bool ParseHex(std::string_view hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        long long v;
        if (!ParseNumber("0x" + std::string(hex.substr(i, 2)), &v)) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

std::string Error(const std::string& why) { return "error: " + why + "\n"; }

}  // namespace

// This text is written by hand, so a command added to Execute must be added here as well.
std::string ControlHelp() {
    return "Commands (one per line; answered by data lines, then \"ok\" or \"error: WHY\"):\n"
           "  help                      this list\n"
           "  list                      one line per mainframe: number, name, state, serial, version\n"
           "  status MF                 state and every setting of one mainframe, KEY=VALUE lines\n"
           "  add [KEY=VALUE ...]       add a mainframe (attached unless attached=no); answers its number\n"
           "  attach MF | detach MF     plug in / pull out (detach also cancels a reboot in progress)\n"
           "  reboot MF                 as the reboot request 0x107B does\n"
           "  set MF KEY=VALUE ...      change settings and fault knobs; the next request sees them\n"
           "  notify MF [A,B[,HEX] ...] send a notification bundle 0x5011, one entry per argument:\n"
           "                            two 32-bit values and optional further bytes in hex\n"
           "  trace on|off              log every message received and sent\n"
           "  stop                      detach every mainframe and end\n"
           "MF is a mainframe's number (from 1) or its name. Values with blanks go in double quotes:\n"
           "  set 1 type=\"KORAX3300m Memory\"\n";
}

// Handles the commands that need no mainframe first, then looks up the mainframe once for all the
// others. Errors return at once, and each answer ends with an "ok" or "error: " line.
std::string Simulator::Core::Execute(std::string_view line) {
    std::vector<std::string> w;
    std::string error;
    if (!Tokenize(line, &w, &error)) return Error(error);
    if (w.empty()) return Error("empty command (try help)");
    const std::string& cmd = w[0];

    // Returns an empty string on success, and only then is *d certain to point to a mainframe.
    auto needMf = [&](Device** d) -> std::string {
        if (w.size() < 2) return "which mainframe? (" + cmd + " MF)";
        *d = Find(w[1]);
        if (!*d) return "no mainframe \"" + w[1] + "\" (see list)";
        return {};
    };
    // Applies the words from index from onwards in order and stops at the first bad one, with the
    // earlier ones already in c. Both callers therefore pass a config that is not yet in use.
    auto applyPairs = [&](MainframeConfig& c, size_t from, bool adding) -> std::string {
        for (size_t i = from; i < w.size(); ++i) {
            // Only the first = separates, so a value may itself contain one.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) return "\"" + w[i] + "\" is not KEY=VALUE";
            std::string key = w[i].substr(0, eq);
            if (!adding && IsAddOnlyKnob(key)) return key + " is fixed once a mainframe is added";
            if (std::string e = ApplyKnob(c, key, std::string_view(w[i]).substr(eq + 1)); !e.empty()) return e;
        }
        return {};
    };

    if (cmd == "help") return ControlHelp() + "Settings (KEY):\n" + KnobHelp() + "ok\n";
    if (cmd == "list") {
        std::string out;
        for (auto& d : devices) {
            const MainframeConfig& c = d->model->Config();
            MainframeStatus s;
            FillStatus(*d, &s);
            // Indexes count from 0 inside the simulator and from 1 in the protocol, hence the + 1
            // here and in the other answers.
            out += std::to_string(d->index + 1) + " " + c.name + " " +
                   (s.rebooting ? "rebooting" : s.attached ? (s.hostConnected ? "host-connected" : "attached") : "detached") +
                   " serial=" + c.serial + " version=" + c.version.Text() + " type=" + Quoted(c.type) + "\n";
        }
        return out + "ok\n";
    }
    if (cmd == "trace") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return Error("trace on|off");
        trace = w[1] == "on";
        return "ok\n";
    }
    if (cmd == "stop") {
        RequestStop();
        return "ok\n";
    }
    if (cmd == "add") {
        MainframeConfig c;
        if (std::string e = applyPairs(c, 1, true); !e.empty()) return Error(e);
        size_t index = 0;
        if (std::string e = Add(std::move(c), &index); !e.empty()) return Error(e);
        // The name is read back from the model because the command may have left it out, in which
        // case it is derived from the serial number.
        return std::to_string(index + 1) + " " + devices[index]->model->Name() + "\nok\n";
    }

    Device* d = nullptr;
    // Checked before the lookup, so a mistyped command is reported as unknown rather than as
    // lacking a mainframe. Each command handled below must be listed here, and one listed without
    // its own branch would run as notify.
    if (cmd == "status" || cmd == "attach" || cmd == "detach" || cmd == "reboot" || cmd == "set" || cmd == "notify") {
        if (std::string e = needMf(&d); !e.empty()) return Error(e);
    } else {
        return Error("unknown command \"" + cmd + "\" (try help)");
    }

    if (cmd == "status") {
        MainframeStatus s;
        FillStatus(*d, &s);
        std::string out = "number=" + std::to_string(s.index + 1) + "\nsocket=" + Quoted(s.socketPath) +
                          "\nstate=" + (s.rebooting ? "rebooting" : s.attached ? "attached" : "detached") +
                          "\nhost=" + (s.hostConnected ? "connected" : "none") +
                          "\nlogged-on=" + (s.loggedOn ? "yes" : "no") + "\nuser=" + Quoted(s.user) +
                          "\ncompletion=" + std::to_string(s.completion) +
                          "\nfirmware-blocks=" + std::to_string(s.firmwareBlocks) +
                          "\nupload=" + Quoted(s.uploadState) + "\nupload-bytes=" + std::to_string(s.uploadBytes) +
                          "\nreboots=" + std::to_string(s.reboots) + "\ntrigger=" + std::to_string(s.trigger[0]) + "," +
                          std::to_string(s.trigger[1]) + "," + std::to_string(s.trigger[2]) + "," +
                          std::to_string(s.trigger[3]) + "\nrequests=";
        std::string seen;
        // The map is ordered by code, giving a list such as 0x1034:12,0x105C:1; the comma is put
        // before every entry but the first.
        for (auto [code, n] : s.requestsSeen) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s0x%04X:%zu", seen.empty() ? "" : ",", code, n);
            seen += buf;
        }
        out += (seen.empty() ? "none" : seen) + "\n";
        for (auto& [k, v] : ShowKnobs(s.config)) out += k + "=" + Quoted(v) + "\n";
        return out + "ok\n";
    }
    if (cmd == "attach") {
        if (w.size() != 2) return Error("attach MF");
        if (std::string e = Attach(*d); !e.empty()) return Error(e);
        return "ok\n";
    }
    if (cmd == "detach") {
        if (w.size() != 2) return Error("detach MF");
        Detach(*d, "told to");
        return "ok\n";
    }
    if (cmd == "reboot") {
        if (w.size() != 2) return Error("reboot MF");
        // A mainframe that is detached, also one in the middle of a reboot, is refused here.
        if (!d->attached()) return Error(d->model->Name() + " is not attached");
        Reboot(*d);
        return "ok\n";
    }
    if (cmd == "set") {
        if (w.size() < 3) return Error("set MF KEY=VALUE ...");
        // Works on a copy that is installed only when every pair was accepted, so one bad pair
        // leaves all settings as they were, including those named before it.
        MainframeConfig c = d->model->Config();
        if (std::string e = applyPairs(c, 2, false); !e.empty()) return Error(e);
        d->model->Config() = std::move(c);
        return "ok\n";
    }
    // notify
    std::vector<NotificationEntry> entries;
    // With no arguments after the mainframe the loop does not run, and Notify gets an empty list.
    for (size_t i = 2; i < w.size(); ++i) {
        std::string_view arg = w[i];
        // Without a first comma the second is not searched for, because npos + 1 wraps to 0 and
        // would restart the search at the beginning.
        size_t c1 = arg.find(','), c2 = c1 == std::string_view::npos ? c1 : arg.find(',', c1 + 1);
        long long a, b;
        NotificationEntry e;
        // The order matters: the comma test protects the substr calls, and a and b are compared
        // only after they were parsed. For 5,0x10,0A1F the commas are at 1 and 6, so B is the 4
        // characters 0x10. The range is checked in 64 bits, so 4294967296 is refused instead of
        // being cut to 0.
        if (c1 == std::string_view::npos || !ParseNumber(arg.substr(0, c1), &a) ||
            !ParseNumber(arg.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1), &b) || a < 0 ||
            a > 0xFFFFFFFFLL || b < 0 || b > 0xFFFFFFFFLL ||
            (c2 != std::string_view::npos && !ParseHex(arg.substr(c2 + 1), &e.rest)))
            return Error("notification entry \"" + std::string(arg) + "\" is not A,B or A,B,HEXBYTES");
        e.first = uint32_t(a);
        e.second = uint32_t(b);
        entries.push_back(std::move(e));
    }
    // Reached only when every entry was read, so a bad entry means that nothing is sent.
    if (std::string e = Notify(*d, entries); !e.empty()) return Error(e);
    return "ok\n";
}

}  // namespace korax3300sim
