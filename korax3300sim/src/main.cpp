// korax3300-sim: simulated Korax3300 mainframes on a simbus folder, for tests, demos and
// training setups. See --help, and README.md beside this folder.
#include "knobs.h"

#include <korax/version.h>
#include <korax3300sim/simulator.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace korax3300sim;

namespace {

void Usage(FILE* f) {
    std::fprintf(f,
                 "Usage: korax3300-sim [--simbus DIR] [--control PATH | --no-control] [--trace]\n"
                 "                     [MAINFRAME OPTIONS] [--mainframe MAINFRAME OPTIONS]...\n"
                 "\n"
                 "Attaches simulated Korax3300 mainframes to a simbus folder: each is a socket\n"
                 "DIR/NAME.sock that speaks the device side of the USB message protocol. Runs until\n"
                 "SIGINT or SIGTERM or the control command \"stop\", then detaches every mainframe\n"
                 "(its socket is removed). Killed with SIGKILL it looks like a pulled cable.\n"
                 "\n"
                 "  --simbus DIR     the bus folder (default $KORAX3300_SIMBUS, else\n"
                 "                   $XDG_RUNTIME_DIR/korax3300-simbus, else /tmp/korax3300-simbus-UID,\n"
                 "                   as the USB kit); made (mode 0700) when missing, refused when\n"
                 "                   it is not this user's or others may write to it\n"
                 "  --control PATH   control socket (default DIR/korax3300-sim.ctl)\n"
                 "  --no-control     no control socket\n"
                 "  --trace          log every message received and sent (to standard error; a\n"
                 "                   log-on's parameters are shown as ***)\n"
                 "  --mainframe      begin the options of the next mainframe (without any mainframe\n"
                 "                   options there is one mainframe with the defaults)\n"
                 "  --detached       this mainframe starts detached (attach it by control command)\n"
                 "  --require-password-file FILE\n"
                 "                   like --require-password, with the password read from the first\n"
                 "                   line of FILE (keeps it out of the process list)\n"
                 "  --help           this text\n"
                 "  --version        the suite's version\n"
                 "\n"
                 "Mainframe options, --KEY VALUE (or --KEY=VALUE); the same KEY=VALUE pairs work in\n"
                 "the control protocol's add and set commands:\n"
                 "%s"
                 "\n"
                 "Once every mainframe is attached, standard output gets one line per mainframe\n"
                 "(\"mainframe N NAME SOCKET\"), \"control PATH\" and \"ready\". Log lines go to\n"
                 "standard error.\n"
                 "\n"
                 "Control protocol: connect to the control socket (only the same user may), send\n"
                 "one command per line.\n"
                 "%s"
                 "\n"
                 "Example:\n"
                 "  korax3300-sim --simbus /tmp/bus --serial IES1234567 --mainframe --serial IES1234567 \\\n"
                 "                --type \"KORAX3300m Memory\" --reply-delay 200\n"
                 "  printf 'set 1 drop=0x1089\\nstatus 1\\n' | socat - UNIX-CONNECT:/tmp/bus/korax3300-sim.ctl\n",
                 KnobHelp().c_str(), ControlHelp().c_str());
}

// Returns the exit code so that callers can write "return Fail(...)". Code 2 marks a bad command
// line; main returns 1 when the simulator itself does not start.
int Fail(const std::string& why) {
    std::fprintf(stderr, "korax3300-sim: %s\n", why.c_str());
    return 2;
}

// A variable that is set but empty counts as unset. With only XDG_RUNTIME_DIR=/run/user/1000 set
// the result is /run/user/1000/korax3300-simbus. The last choice carries the user id because /tmp
// is shared between users.
std::string DefaultFolder() {
    if (const char* e = std::getenv("KORAX3300_SIMBUS"); e && *e) return e;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/korax3300-simbus";
    return "/tmp/korax3300-simbus-" + std::to_string(getuid());  // where the USB kit looks too
}

}  // namespace

int main(int argc, char** argv) {
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("korax3300-sim");
    SimulatorOptions options;
    options.folder = DefaultFolder();
    std::string control;
    bool noControl = false;
    std::vector<MainframeConfig> mainframes(1);
    bool touched = false;  // some option went to the current mainframe

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool hasValue = false;
        if (a.rfind("--", 0) == 0) {
            if (size_t eq = a.find('='); eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                hasValue = true;
            }
        }
        auto next = [&](std::string* out) {
            if (hasValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--simbus") {
            if (!next(&options.folder)) return Fail("--simbus needs a folder");
        } else if (a == "--control") {
            if (!next(&control)) return Fail("--control needs a path");
        } else if (a == "--no-control") {
            noControl = true;
        } else if (a == "--trace") {
            options.trace = true;
        } else if (a == "--mainframe") {
            if (touched) mainframes.emplace_back();
            touched = true;
        } else if (a == "--detached") {
            mainframes.back().attached = false;
            touched = true;
        } else if (a == "--require-password-file") {
            std::string path;
            if (!next(&path)) return Fail("--require-password-file needs a file");
            std::ifstream f(path);
            std::string pw;
            if (!f || !std::getline(f, pw)) return Fail("cannot read a password from " + path);
            if (!pw.empty() && pw.back() == '\r') pw.pop_back();
            if (std::string e = ApplyKnob(mainframes.back(), "require-password", pw); !e.empty()) return Fail(e);
            touched = true;
        } else if (a.rfind("--", 0) == 0 && IsKnob(a.substr(2))) {
            std::string v;
            if (!next(&v)) return Fail(a + " needs a value");
            if (std::string e = ApplyKnob(mainframes.back(), a.substr(2), v); !e.empty()) return Fail(e);
            touched = true;
        } else {
            return Fail("unknown option \"" + args[i] + "\" (see --help)");
        }
    }
    if (!noControl) options.controlPath = control.empty() ? options.folder + "/korax3300-sim.ctl" : control;
    options.mainframes = std::move(mainframes);
    const std::string controlPath = options.controlPath;

    // The signals that stop the simulator are taken by this thread alone (sigtimedwait below);
    // the simulator's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto sim = Simulator::Start(std::move(options), &error);
    if (!sim) {
        std::fprintf(stderr, "korax3300-sim: %s\n", error.c_str());
        return 1;
    }
    for (size_t i = 0; i < sim->Count(); ++i) {
        MainframeStatus s;
        sim->Status(i, &s);
        std::printf("mainframe %zu %s %s\n", i + 1, s.config.name.c_str(), s.socketPath.c_str());
    }
    if (!controlPath.empty()) std::printf("control %s\n", controlPath.c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    while (!sim->Stopped()) {
        timespec tick{0, 200 * 1000 * 1000};  // how soon a control-socket "stop" ends the program
        int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) {
            std::fprintf(stderr, "korax3300-sim: %s, detaching\n", strsignal(sig));
            break;
        }
    }
    sim->Stop();
    return 0;
}
