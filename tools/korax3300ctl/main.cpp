// korax3300ctl: the command line (see --help) and the dispatch to the commands.
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <korax/version.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

using namespace korax3300ctl;

const char* const kHelp =
    "Usage: korax3300ctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "Talks to Korax3300 mainframes through the registered Korax3300 driver.\n"
    "\n"
    "Commands:\n"
    "  list                  the attached mainframes and the state of each: free, held by whom, or\n"
    "                        unreachable with the reason\n"
    "  watch                 mainframes arriving, going and changing hands, until interrupted\n"
    "  info NAME             type, firmware version, holder and the information XML\n"
    "  status NAME           temperatures and fans (waits for the mainframe's status report)\n"
    "  settings NAME         every settings group with its values and capabilities\n"
    "  load NAME FILE        loads a firmware image (an image record stream, as\n"
    "                        flashwright -exportsegmented writes it) into the mainframe\n"
    "  reboot NAME           restarts the mainframe\n"
    "  acquire NAME --out FILE\n"
    "                        one acquisition of the mainframe's recorder into a CSV or HDF5 file,\n"
    "                        with a progress line; the settings it is made with come from the options:\n"
    "      --channels 1,2,3,4    the channels that record (the others are switched off)\n"
    "      --samples N           samples per channel (100 to 32000000)\n"
    "      --rate HZ             sampling frequency (100 MHz divided by a divider of the rate table;\n"
    "                            units Hz, kHz, MHz)\n"
    "      --trigger manual      a manual trigger right after the start\n"
    "      --trigger CH:LEVEL[:rising|falling]\n"
    "                            a level trigger on channel CH (the other channels' triggers off);\n"
    "                            a level outside the channel's range is refused: it never comes\n"
    "      --pre-trigger PERCENT share of the sweep before the trigger (0 to 100)\n"
    "      --scale CH:MULTIPLIER[:OFFSET[:UNITS]]\n"
    "                            channel CH in its own units: MULTIPLIER x volts + OFFSET (the range,\n"
    "                            the trigger level and the file are in them)\n"
    "      --timeout SECONDS     how long the sweep may take (default 60, at most 604800; units ms,\n"
    "                            s, min, h); then it is stopped\n"
    "      --format csv|hdf5     the file's format (default: hdf5 for a name ending in .h5 or .hdf5)\n"
    "      --out FILE            the file, written whole under a temporary name and renamed; a\n"
    "                            terminal, pipe or device is written in place; - is standard output\n"
    "                            (the program's own lines then go to standard error)\n"
    "      --csv FILE            the same as --format csv --out FILE\n"
    "      --plot PICTURE.png    a picture of the sweep, drawn from the file once it is written\n"
    "  plot FILE PICTURE.png a picture of a CSV or HDF5 file that acquire wrote: the channels\n"
    "                        against time in their colours, the trigger instant marked\n"
    "  send NAME CODE        sends one message (CODE 0 to 0xFFFE, decimal or 0x hex) and shows the\n"
    "                        reply's code, parameters and extended data:\n"
    "      --route DEST,INDEX    a routing step, in order (DEST: recorder, channel, mainframe,\n"
    "                            module, driver or a number); none: the mainframe itself\n"
    "      --int V  --bool true|false  --double V  --string TEXT  --bytes HEX\n"
    "                            parameters, in order\n"
    "      --read KINDS          read the reply's parameters as i (integer), b (boolean),\n"
    "                            d (double), s (text), e.g. --read sid; else shown as 32-bit words\n"
    "      --wait MS             wait up to MS (1 to 25000) for the reply; 0 sends without\n"
    "                            waiting; by default the driver's own 25 s reply time decides\n"
    "NAME is a serial number (IES1234567) or a display name (KORAX3300_IES1234567).\n"
    "\n"
    "Options:\n"
    "  --json                the result as JSON on standard output (messages and progress go to\n"
    "                        standard error); every command has a JSON form, see below\n"
    "  --user USER           log on as USER instead of anonymously (status, settings, load)\n"
    "  --password-stdin      read the password from the first line of standard input\n"
    "  --password-file PATH  read the password from the first line of PATH, a regular file\n"
    "  --wait SECONDS        reboot: wait up to SECONDS (at most 3600; units ms, s, min) for the\n"
    "                        mainframe to come back and print its version\n"
    "  -h, --help            this text\n"
    "  --version             the suite's version\n"
    "A password is never taken from the command line; an empty password file or line is refused.\n"
    "Connecting (status, settings, load) with --user takes the mainframe and sets its settings to\n"
    "their defaults; without it the log-on changes nothing; acquire sets the defaults before its\n"
    "own settings. Every value and file is checked before any mainframe is\n"
    "asked anything: a number outside its range, a folder, FIFO or device where a file is read\n"
    "or written, text that is not UTF-8 are usage errors.\n"
    "\n"
    "JSON forms (--json):\n"
    "  list      an array of {name, serial, state (free, held, unreachable, not asked), held,\n"
    "            user, workstation, reason}\n"
    "  watch     one object per line: {event (attached, detached, held, free), name, user,\n"
    "            workstation}\n"
    "  info      {name, serial, type, firmware, firmwareVersion {major, minor, build}, held, user,\n"
    "            workstation, xml}\n"
    "  status    {name, temperatures [{slot, element, current, target, warning, shutdown}],\n"
    "            fans [{id, speed, max, min}]}\n"
    "  settings  {name, GROUP {ITEM {value, conflict, type, usage, lower, upper}}}\n"
    "  load      {name, file, bytes, loaded}\n"
    "  reboot    {name, requested}, with --wait {name, requested, back, firmware}\n"
    "  acquire   {name, file, format, picture, samples, sweepLength, rate, preTrigger,\n"
    "            trigger {kind, status}, channels [{number, name, enabled, units, ...}]}\n"
    "  plot      {data, picture}\n"
    "  send      {code, error, words or parameters, extended}, or {sent} with --wait 0\n"
    "Numbers that are not finite are null; text that is not UTF-8 is written with U+FFFD.\n"
    "\n"
    "Bounds: every command ends within its bound whatever a mainframe does. The driver waits 25 s\n"
    "for each answer of a mainframe; each step of a command that asks a mainframe gets 30 s, then\n"
    "the program ends with exit 6 naming the step. A NAME is looked up once the driver's list of\n"
    "attached mainframes has settled: at once when it is known, else at most 2 s when nothing is\n"
    "attached, 0.5 s after the last arrival, 5 s in all.\n"
    "  list      each mainframe is asked for at most 8 s, in turn; one that does not answer is\n"
    "            shown unreachable and the ones after it not asked (the driver is still busy)\n"
    "  watch     until interrupted; it asks no mainframe\n"
    "  info      four questions of 30 s each at most\n"
    "  status    the log-on (30 s), then the status report the mainframe sends (30 s)\n"
    "  settings  the log-on, then 30 s per settings group\n"
    "  load      the log-on, then each image block within the driver's 25 s; the load ends when\n"
    "            the completion has not moved for 120 s\n"
    "  reboot    30 s; with --wait, that time and 30 s to read the firmware version\n"
    "  acquire   the log-on, 120 s for its settings, the sweep's --timeout, then 30 s plus 1 s per\n"
    "            million samples for the sweep to be written\n"
    "  send      the log-on, then --wait (default 30 s: the driver's 25 s and a margin, so that\n"
    "            the driver's own empty reply is what a dropped answer gives)\n"
    "After its result a command gives the driver 10 s to log off and unload, then ends anyway.\n"
    "SIGINT or SIGTERM ends a command at once, except: load stops the upload through the driver\n"
    "(the mainframe keeps its previous firmware) and acquire stops the sweep on the mainframe,\n"
    "each within 30 s (a second signal ends it at once); watch ends normally.\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    the driver reported a failure (also: send got an error reply, a sweep could not be\n"
    "       handed over or written, a picture could not be drawn)\n"
    "  2    usage error (unknown command or option, a value outside its range, a missing,\n"
    "       unreadable or empty file, a folder, FIFO or device where a file is needed)\n"
    "  3    the driver (for acquire also the recording class) is not registered, or another\n"
    "       program owns the mainframes (named with its process id when the system tells); the\n"
    "       plot module is missing\n"
    "  4    no attached mainframe has that name\n"
    "  5    the mainframe went away or could not be reached (list: one was unreachable)\n"
    "  6    what was waited for did not happen in time (a mainframe that does not answer, a\n"
    "       step over its bound; also: send got no reply)\n"
    "  130  interrupted by SIGINT, 143 by SIGTERM\n"
    "\n"
    "The driver is found in the component runtime's registry ($COMRT_REGISTRY, or the per-user\n"
    "default over the machine-wide one); its USB backend and bus come from its settings\n"
    "(KORAX3300_USB, KORAX3300_SIMBUS).\n";

// Texts that travel in a device message carry at most 31 characters; a name at most the 64
// bytes a display name has.
constexpr size_t kMaxMessageText = 31;
constexpr size_t kMaxNameCharacters = 64;
// The driver loads no image larger than this.
constexpr size_t kMaxImageBytes = 64u * 1024u * 1024u;
constexpr size_t kMaxPasswordFileBytes = 4096;

const NumberRule kRebootWait{"seconds", 0.001, 3600, false, {{"min", 60}, {"ms", 0.001}, {"s", 1}}};
const NumberRule kSendWait{"ms", 0, 25000, true, {{"ms", 1}, {"s", 1000}}};

std::string FirstLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// The password of --password-stdin or --password-file: the first line, which must be there. It
// is never shown, not even in a refusal.
int ReadPassword(Options* o) {
    std::string line, from;
    if (o->passwordStdin) {
        from = "standard input";
        std::string text;
        char c;
        while (text.size() < kMaxPasswordFileBytes && std::cin.get(c) && c != '\n') text += c;
        line = FirstLine(text);
    } else if (o->password) {
        from = "the password file " + Shown(o->passwordFile);
        auto bytes = ReadRegularFile("the password file", o->passwordFile, kMaxPasswordFileBytes);
        if (!bytes) return kUsage;
        line = FirstLine(std::string(bytes->begin(), bytes->end()));
    } else {
        return -1;
    }
    if (line.empty()) return Usage(from + " holds no password (its first line is empty)");
    if (!IsUtf8(line)) return Usage("the password on " + from + " is not UTF-8 text");
    if (comrt::Utf8ToUtf16(line).size() > kMaxMessageText)
        return Usage("the password on " + from + " is longer than the 31 characters a device message carries");
    o->password = line;
    return -1;
}

// Every value and file the command line names, checked before any device is touched; -1 when
// they all fit, else the usage exit (after its message).
int CheckValues(Options* o) {
    const bool named = o->command != "list" && o->command != "watch";
    if (named && !CheckedText("the mainframe name", o->arguments[0], kMaxNameCharacters)) return kUsage;
    if (o->userGiven && !CheckedText("--user", o->user, kMaxMessageText)) return kUsage;
    if (o->waitText) {
        if (o->command != "reboot" && o->command != "send") return Usage("--wait is an option of reboot and send");
        auto v = CheckedNumber("--wait", *o->waitText, o->command == "reboot" ? kRebootWait : kSendWait);
        if (!v) return kUsage;
        o->waitSeconds = *v;
    }
    if (int e = CheckAcquireSendOptions(*o); e != -1) return e;
    if (o->command == "load") {
        auto image = ReadRegularFile("the image file", o->arguments[1], kMaxImageBytes);
        if (!image) return kUsage;
        o->image = std::move(*image);
    }
    return ReadPassword(o);
}

// Parses the command line; an exit code when it is wrong or asked for help, else -1.
int Parse(int argc, char** argv, Options* o) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "-h" || a == "--help") {
            std::cout << kHelp;
            return kOk;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--user") {
            auto v = value();
            if (!v) return Usage("--user needs a user name");
            o->user = *v;
            o->userGiven = true;
        } else if (a == "--password-stdin") {
            o->passwordStdin = true;
        } else if (a == "--password-file") {
            auto v = value();
            if (!v) return Usage("--password-file needs a path");
            o->passwordFile = *v;
            o->password = "";  // given, even when empty: the check refuses that
        } else if (a == "--wait") {
            auto v = value();
            if (!v) return Usage("--wait needs a number");
            o->waitText = *v;
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            return Usage("a password is not taken from the command line; use --password-stdin or --password-file");
        } else if (int taken = ParseAcquireSendOption(a, value, o); taken != -1) {
            if (taken != kOk) return taken;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + Shown(a));
        } else {
            words.push_back(a);
        }
    }
    if (o->passwordStdin && o->password) return Usage("--password-stdin and --password-file exclude each other");
    if (words.empty()) return Usage("no command given");
    o->command = words[0];
    o->arguments.assign(words.begin() + 1, words.end());
    struct Shape {
        const char* command;
        size_t arguments;
    } shapes[] = {{"list", 0},   {"watch", 0},  {"info", 1},    {"status", 1}, {"settings", 1},
                  {"load", 2},   {"reboot", 1}, {"acquire", 1}, {"send", 2},    {"plot", 2}};
    for (const Shape& s : shapes) {
        if (o->command != s.command) continue;
        if (o->arguments.size() != s.arguments)
            return Usage(o->command + " takes " + std::to_string(s.arguments) + " argument" +
                         (s.arguments == 1 ? "" : "s"));
        return CheckValues(o);
    }
    return Usage("unknown command " + Shown(o->command));
}

int Dispatch(Session& s) {
    const Options& o = s.options;
    const auto& a = o.arguments;
    if (o.command == "plot") return Plot(o, a[0], a[1]);
    if (o.command == "list") return List(s);
    if (o.command == "watch") return Watch(s);
    if (o.command == "info") return Info(s, a[0]);
    if (o.command == "status") return Status(s, a[0]);
    if (o.command == "settings") return Settings(s, a[0]);
    if (o.command == "load") return Load(s, a[0], a[1]);
    if (o.command == "acquire") return Acquire(s, a[0]);
    if (o.command == "send") return Send(s, a[0], a[1]);
    return Reboot(s, a[0]);
}

// The command, then the end of its session and the driver, each within its bound.
int Run(const Options& o) {
    int exit;
    {
        Session s(o);
        exit = Dispatch(s);
        Step("the driver did not log off and unload " + WithinText(kCleanupBound) + " after the command; ended without it",
             kCleanupBound, exit);
    }
    // Every driver object is released: the driver is unloaded now, its threads stopped, rather
    // than in the middle of the process's exit.
    CoFreeUnusedLibraries();
    return exit;
}

}  // namespace

namespace korax3300ctl {

// Prints the reason to standard error and hands back kUsage, so a caller can report and leave in
// one return statement.
int Usage(const std::string& why) {
    std::cerr << "korax3300ctl: " << why << "\n(korax3300ctl --help shows the usage)\n";
    return kUsage;
}

}  // namespace korax3300ctl

int main(int argc, char** argv) {
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("korax3300ctl");
    // Before any thread starts: only the watchdog takes SIGINT and SIGTERM.
    BlockInterrupts();
    Options options;
    if (int exit = Parse(argc, argv, &options); exit >= 0) return exit;
    return Supervise([&options] { return Run(options); });
}
