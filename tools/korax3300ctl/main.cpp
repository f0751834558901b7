// korax3300ctl: the command line (see --help) and the dispatch to the commands.
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <korax/version.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

using namespace korax3300ctl;

const char* const kHelp =
    "usage: korax3300ctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "Talks to Korax3300 mainframes through the registered Korax3300 driver.\n"
    "\n"
    "Commands:\n"
    "  list                  the attached mainframes and who holds each\n"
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
    "      --rate HZ             sampling frequency (100 MHz divided by a divider of the rate table)\n"
    "      --trigger manual      a manual trigger right after the start\n"
    "      --trigger CH:LEVEL[:rising|falling]\n"
    "                            a level trigger on channel CH (the other channels' triggers off);\n"
    "                            a level outside the channel's range is refused: it never comes\n"
    "      --pre-trigger PERCENT share of the sweep before the trigger\n"
    "      --scale CH:MULTIPLIER[:OFFSET[:UNITS]]\n"
    "                            channel CH in its own units: MULTIPLIER x volts + OFFSET (the range,\n"
    "                            the trigger level and the file are in them)\n"
    "      --timeout SECONDS     how long the sweep may take (default 60); then it is stopped\n"
    "      --format csv|hdf5     the file's format (default: hdf5 for a name ending in .h5 or .hdf5)\n"
    "      --out FILE            the file, written whole under a temporary name and renamed; a\n"
    "                            terminal, pipe or device is written in place; - is standard output\n"
    "                            (the program's own lines then go to standard error)\n"
    "      --csv FILE            the same as --format csv --out FILE\n"
    "      --plot PICTURE.png    a picture of the sweep, drawn from the file once it is written\n"
    "  plot FILE PICTURE.png a picture of a CSV or HDF5 file that acquire wrote: the channels\n"
    "                        against time in their colours, the trigger instant marked\n"
    "  send NAME CODE        sends one message (CODE decimal or 0x hex) and shows the reply's code,\n"
    "                        parameters and extended data:\n"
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
    "  --json                machine-readable output (list, info, status, settings, acquire, send,\n"
    "                        plot)\n"
    "  --user USER           log on as USER instead of anonymously (status, settings, load)\n"
    "  --password-stdin      read the password from the first line of standard input\n"
    "  --password-file PATH  read the password from the first line of PATH\n"
    "  --wait SECONDS        reboot: wait for the mainframe to come back and print its version\n"
    "  -h, --help            this text\n"
    "  --version             the suite's version\n"
    "A password is never taken from the command line. Connecting (status, settings, load)\n"
    "sets the mainframe object's settings to their defaults, as every client's log-on does.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the driver reported a failure (also: send got an error reply, a sweep could not be\n"
    "     handed over or written, a picture could not be drawn)\n"
    "  2  usage error (unknown command or option, missing argument, unreadable file)\n"
    "  3  the driver is not registered, or another program owns the mainframes (also: a recording\n"
    "     class or the plot module is missing)\n"
    "  4  no attached mainframe has that name\n"
    "  5  the mainframe went away or could not be reached\n"
    "  6  what was waited for did not happen in time (also: send got no reply)\n"
    "\n"
    "The driver is found in the component runtime's registry ($COMRT_REGISTRY, or the per-user\n"
    "default over the machine-wide one); its USB backend and bus come from its settings\n"
    "(KORAX3300_USB, KORAX3300_SIMBUS).\n";

// Parses the command line; an exit code when it is wrong or asked for help, else -1.
int Parse(int argc, char** argv, Options* o) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* option) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)option;
            return std::string(argv[++i]);
        };
        if (a == "-h" || a == "--help") {
            std::cout << kHelp;
            return kOk;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--user") {
            auto v = value("--user");
            if (!v) return Usage("--user needs a user name");
            o->user = *v;
        } else if (a == "--password-stdin") {
            o->passwordStdin = true;
        } else if (a == "--password-file") {
            auto v = value("--password-file");
            if (!v) return Usage("--password-file needs a path");
            o->passwordFile = *v;
        } else if (a == "--wait") {
            auto v = value("--wait");
            char* end = nullptr;
            double seconds = v ? std::strtod(v->c_str(), &end) : 0;
            if (!v || end == v->c_str() || *end || !(seconds >= 0)) return Usage("--wait needs a number");
            o->waitSeconds = seconds;
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            return Usage("a password is not taken from the command line; use --password-stdin or --password-file");
        } else if (int taken = ParseAcquireSendOption(a, [&] { return value(a.c_str()); }, o); taken != -1) {
            if (taken != kOk) return taken;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (o->passwordStdin && !o->passwordFile.empty())
        return Usage("--password-stdin and --password-file exclude each other");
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
        if (o->waitSeconds && o->command != "reboot" && o->command != "send")
            return Usage("--wait is an option of reboot and send");
        if (o->command == "reboot" && o->waitSeconds && *o->waitSeconds <= 0)
            return Usage("--wait needs a number of seconds");
        return CheckAcquireSendOptions(*o);
    }
    return Usage("unknown command " + o->command);
}

int Run(const Options& o) {
    Session s(o);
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

}  // namespace

namespace korax3300ctl {

int Usage(const std::string& why) {
    std::cerr << "korax3300ctl: " << why << "\n(korax3300ctl --help shows the usage)\n";
    return kUsage;
}

}  // namespace korax3300ctl

int main(int argc, char** argv) {
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("korax3300ctl");
    Options options;
    if (int exit = Parse(argc, argv, &options); exit >= 0) return exit;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::cerr << "korax3300ctl: the component runtime cannot start\n";
        return kNoDriver;
    }
    int exit = Run(options);
    // Every driver object is released: the driver is unloaded now, its threads stopped, rather
    // than in the middle of the process's exit.
    CoFreeUnusedLibraries();
    CoUninitialize();
    return exit;
}
