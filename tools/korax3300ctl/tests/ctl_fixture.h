// korax3300ctl run from the shell as a technician or a script runs it: each test gets a private
// simulated bus, lock folder, state folder and registry with the driver registered, and starts
// the simulated mainframes it needs in this process (the driver itself runs only in
// korax3300ctl).
#pragma once

#include <korax3300sim/simulator.h>

#include <gtest/gtest.h>

#include "image_stream.h"
#include "patience.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace ctl_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korax_test::kPatience;
using korax_test::WaitUntil;

inline constexpr int kOk = 0, kFailed = 1, kUsage = 2, kNoDriver = 3, kNoMainframe = 4, kConnectionLost = 5,
                     kTimedOut = 6, kInterrupted = 130, kTerminated = 143;

inline std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Outcome {
    int exit = -1;  // -1: ended by a signal (a crash)
    std::string out, err;
    std::chrono::milliseconds took{};
};

class Korax3300Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "korax3300ctl-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "bus");
        fs::permissions(dir_ / "bus", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "lock");
        env_ = "export COMRT_REGISTRY='" + (dir_ / "registry").string() + "' KORAX3300_USB=simbus KORAX3300_SIMBUS='" +
               (dir_ / "bus").string() + "' KORAX_LOCK_DIR='" + (dir_ / "lock").string() + "' XDG_STATE_HOME='" +
               (dir_ / "state").string() + "'; ";
        Outcome r = Shell(std::string("'") + REGSVR + "' '" + SORVANE_DRIVER_PATH + "' '" + KORAX3300_DRIVER_PATH +
                          "' '" + CSV_RECORDING_PATH + "' '" + HDF5_RECORDING_PATH + "'");
        ASSERT_EQ(r.exit, 0) << r.out << r.err;
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
        sim_.reset();
        std::error_code ec;
        if (!std::getenv("KEEP_TEST_FILES")) fs::remove_all(dir_, ec);
    }

    void StartSimulator(std::vector<korax3300sim::MainframeConfig> mainframes) {
        korax3300sim::SimulatorOptions o;
        o.folder = (dir_ / "bus").string();
        o.mainframes = std::move(mainframes);
        o.log = [](std::string_view) {};
        std::string error;
        sim_ = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_TRUE(sim_) << error;
    }
    static korax3300sim::MainframeConfig Mainframe(const std::string& serial,
                                                   std::function<void(korax3300sim::MainframeConfig&)> change = {}) {
        korax3300sim::MainframeConfig c;
        c.serial = serial;
        c.rebootDelayMs = 300;
        if (change) change(c);
        return c;
    }

    // Runs a shell command line with the private registry and bus in its environment.
    Outcome Shell(const std::string& command) {
        fs::path out = dir_ / "out", err = dir_ / "err";
        std::string line = env_ + command + " >'" + out.string() + "' 2>'" + err.string() + "'";
        auto start = std::chrono::steady_clock::now();
        int status = std::system(line.c_str());
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err), took};
    }
    Outcome Ctl(const std::string& arguments) { return Shell(std::string("'") + KORAX3300CTL + "' " + arguments); }

    // korax3300ctl in the background (its output into files named after `tag`), for a test that
    // signals it.
    pid_t Spawn(const std::string& arguments, const std::string& tag) {
        std::string line = env_ + "exec '" + KORAX3300CTL + "' " + arguments + " >'" + (dir_ / (tag + ".out")).string() +
                           "' 2>'" + (dir_ / (tag + ".err")).string() + "'";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        return pid;
    }
    std::string Output(const std::string& tag) { return Read(dir_ / (tag + ".out")); }
    std::string Errors(const std::string& tag) { return Read(dir_ / (tag + ".err")); }
    // The exit code of a spawned run (-1 when a signal ended it).
    static int Wait(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // korax3300ctl started in the background, its output going to files, for a test that acts
    // while it runs; Wait gives its outcome and the time from `since` to its end.
    struct Running {
        pid_t pid = -1;
        fs::path out, err;
    };
    Running Start(const std::string& arguments) {
        // Files of their own: what an earlier run left must not read as this one's output.
        const std::string n = std::to_string(++started_);
        Running r{-1, dir_ / ("bg" + n + ".out"), dir_ / ("bg" + n + ".err")};
        std::string line = env_ + "exec '" + KORAX3300CTL + "' " + arguments + " >'" + r.out.string() + "' 2>'" +
                           r.err.string() + "'";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&r.pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        return r;
    }
    Outcome Wait(const Running& r, std::chrono::steady_clock::time_point since, double* seconds) {
        int status = 0;
        EXPECT_EQ(waitpid(r.pid, &status, 0), r.pid);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(r.out), Read(r.err)};
    }

    // The driver's diagnostics log, both files.
    std::string DriverLog() {
        fs::path folder = dir_ / "state" / "Tarkon" / "Sorvane" / "Diagnostics";
        return Read(folder / "Korax3300Driver0.log") + Read(folder / "Korax3300Driver1.log");
    }

    // An image record stream file: a Load record, a Version record, the End record.
    std::string ImageFile(size_t bytes, uint32_t packedVersion) {
        const std::vector<uint8_t> s = korax_test::ImageRecordStream(bytes, packedVersion);
        fs::path p = dir_ / "image.bin";
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
        return p.string();
    }

    fs::path dir_;
    std::string env_;
    std::unique_ptr<korax3300sim::Simulator> sim_;
    int started_ = 0;
};

}  // namespace ctl_test
