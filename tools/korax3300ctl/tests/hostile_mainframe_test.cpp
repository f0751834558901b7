// Every korax3300ctl command against a hostile mainframe (the simulator's fault knobs): one that
// stalls, cuts a frame short, announces a huge bulk block, sends a hop cursor past its route,
// answers with a wrong code, or answers with a flood of notifications. Each run must end within
// a generous multiple of its documented bound, with a documented non-zero exit code, a message
// that names what happened, and no crash; list must never call such a mainframe free.
#include "ctl_fixture.h"

#include <algorithm>
#include <tuple>

namespace {

using namespace ctl_test;
using Fault = korax3300sim::MainframeConfig::Fault;

struct Behaviour {
    const char* name;
    Fault fault;
    bool silent;           // the mainframe gives no usable answer: the run ends on a time-out
    const char* logged;    // what the driver's log says it did ("" when nothing)
    const char* message;   // what the program says, beside the step it names
};

const Behaviour kBehaviours[] = {
    {"Stall", Fault::Stall, true, "", "did not answer"},
    {"CutFrame", Fault::CutFrame, false, "bulk data of 4096 bytes did not all arrive within", "failed"},
    {"HugeLength", Fault::HugeLength, false, "announces 4294967280 bytes of bulk data", "failed"},
    {"HopCursor", Fault::HopCursor, true, "has the hop cursor 4294967295", "did not answer"},
    {"WrongCode", Fault::WrongCode, false, "", "did not confirm the log-on. (0x81063603)"},
    {"Flood", Fault::Flood, true, "", "did not answer"},
};

struct Command {
    const char* name;
    const char* arguments;       // NAME and FILE are filled in
    std::chrono::seconds bound;  // documented (--help): settle 5 s, then the steps it takes
};

const Command kCommands[] = {
    {"List", "list", 5s + 8s},
    {"Info", "info NAME", 5s + 30s},
    {"Status", "status NAME", 5s + 30s},
    {"Settings", "settings NAME", 5s + 30s},
    {"Load", "load NAME FILE", 5s + 30s},
    {"Reboot", "reboot NAME --wait 10", 5s + 30s + 10s + 30s},
    {"Acquire", "acquire NAME --samples 100 --trigger manual --csv FILE", 5s + 30s},
    {"Send", "send NAME 0x1F00 --int 1", 5s + 30s},
    {"Watch", "watch", 5s},
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }
void PrintTo(const Command& c, std::ostream* os) { *os << c.arguments; }

class HostileMainframe : public Korax3300Ctl,
                         public ::testing::WithParamInterface<std::tuple<Behaviour, Command>> {};

TEST_P(HostileMainframe, TheCommandEndsWithinItsBoundAndSaysWhatHappened) {
    const auto& [b, c] = GetParam();
    StartSimulator({Mainframe("IES2200001", [&](auto& m) {
        m.fault = b.fault;
        m.faultAfter = 0;  // the first request already meets the fault
    })});
    std::string arguments = c.arguments;
    const std::string file = std::string(c.name) == "Load" ? ImageFile(392 * 20, 0x10203) : (dir_ / "out.csv").string();
    if (size_t at = arguments.find("NAME"); at != std::string::npos) arguments.replace(at, 4, "IES2200001");
    if (size_t at = arguments.find("FILE"); at != std::string::npos) arguments.replace(at, 4, "'" + file + "'");
    const std::string command = c.name;

    if (command == "Watch") {
        // It asks the mainframe nothing: it shows it and ends normally when interrupted.
        pid_t pid = Spawn(arguments, "watch");
        EXPECT_TRUE(WaitUntil([&] { return Has(Output("watch"), "attached KORAX3300_IES2200001\n"); }));
        ASSERT_EQ(kill(pid, SIGINT), 0);
        EXPECT_EQ(Wait(pid), kOk) << Errors("watch");
        return;
    }

    Outcome r = Ctl(arguments);
    SCOPED_TRACE(arguments + "\nexit " + std::to_string(r.exit) + "\n" + r.out + r.err);
    ASSERT_NE(r.exit, -1) << "no crash";
    EXPECT_FALSE(Has(r.err, "AddressSanitizer") || Has(r.err, "runtime error:"));
    EXPECT_LT(r.took, 2 * c.bound + 30s) << "within a generous multiple of the documented bound";

    std::vector<int> exits = b.silent ? std::vector<int>{kTimedOut} : std::vector<int>{kFailed, kConnectionLost};
    std::string message = b.message;
    if (command == "List") {
        // On a loaded machine its own bound per mainframe may come before the driver gives a cut
        // frame up.
        exits = {kConnectionLost, kTimedOut};
        message = "is unreachable";
        EXPECT_TRUE(Has(r.out, "unreachable")) << "a state that says so";
        EXPECT_FALSE(Has(r.out, "free")) << "never free";
    } else if (command == "Reboot" && b.fault == Fault::Stall) {
        message = "did not restart within 10 s";  // the stalled mainframe ignores the reboot
    }
    EXPECT_NE(std::find(exits.begin(), exits.end(), r.exit), exits.end());
    EXPECT_TRUE(Has(r.err, message)) << message;
    EXPECT_TRUE(Has(r.err, "KORAX3300_IES2200001")) << "the mainframe is named";
    // (list's own bound may end the run before the driver has given a cut frame up.)
    if (*b.logged && !(command == "List" && b.fault == Fault::CutFrame)) {
        EXPECT_TRUE(Has(DriverLog(), b.logged)) << DriverLog();
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Behaviour, Command>>& info) {
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, HostileMainframe,
                         ::testing::Combine(::testing::ValuesIn(kBehaviours), ::testing::ValuesIn(kCommands)),
                         CaseName);

// Faults in the middle of a command, where the issue met them.
TEST_F(Korax3300Ctl, FaultsInTheMiddleOfACommandEndItWithinItsBound) {
    // Two mainframes, the second stops answering once it has accepted the log-on of list's
    // question: list shows the first free and the second unreachable, within its 8 s per
    // mainframe.
    StartSimulator({Mainframe("IES2200002"), Mainframe("IES2200003", [](auto& m) {
                        m.fault = Fault::Stall;
                        m.faultAfter = 1;
                    })});
    Outcome list = Ctl("list");
    EXPECT_EQ(list.exit, kTimedOut) << list.out << list.err;
    EXPECT_TRUE(Has(list.out, "KORAX3300_IES2200002    IES2200002    free\n")) << list.out;
    EXPECT_TRUE(Has(list.out, "KORAX3300_IES2200003    IES2200003    unreachable: no answer within 8 s\n")) << list.out;
    EXPECT_LT(list.took, 2 * (5s + 8s + 8s) + 30s);

    // A load whose fourth block is never answered: the driver's 25 s end it, and the log-off that
    // follows gets 10 s.
    ASSERT_EQ(sim_->Update(0, [](auto& m) {
        m.fault = Fault::Stall;
        m.faultCode = 0x1075;
        m.faultAfter = 3;
    }), "");
    Outcome load = Ctl("load IES2200002 " + ImageFile(392 * 20, 0x10203));
    EXPECT_TRUE(load.exit == kFailed || load.exit == kTimedOut) << load.err;
    EXPECT_TRUE(Has(load.err, "loading")) << load.err;
    EXPECT_LT(load.took, 2 * (5s + 30s + 25s + 10s) + 30s);

    // A reply cut short: the driver gives the connection up after its 5 s, and send says that no
    // reply came.
    ASSERT_EQ(sim_->Update(1, [](auto& m) {
        m.fault = Fault::CutFrame;
        m.faultCode = 0x1F00;
        m.faultAfter = 0;
    }), "");
    Outcome send = Ctl("send IES2200003 0x1F00 --int 1");
    EXPECT_EQ(send.exit, kTimedOut) << send.err;
    EXPECT_TRUE(Has(send.err, "KORAX3300_IES2200003 sent no reply")) << send.err;
    EXPECT_TRUE(Has(DriverLog(), "did not all arrive within"));
    EXPECT_LT(send.took, 2 * (5s + 30s) + 30s);
}

}  // namespace
