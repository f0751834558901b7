// The fixture of the tests against the Korax3300 driver and its simulator: the driver, the
// interface library and the storage library registered in a private registry, simulated
// mainframes on a private simbus folder, and a Korax3300 package built in the test.
//
// In-process engine tests load the driver into the test process, which keeps its USB kit on the
// bus folder it saw first: that folder (and the lock folder of the driver's machine-wide mutex)
// is one per process. Batch tests run flashwright as a child on folders of their own; the test
// process then never loads the driver (registration runs regsvr as a child), since one host
// connection per simulated device is all the bus allows.
#pragma once

#include "package_fixture.h"

#include <korax3300sim/simulator.h>

#include <comrt/registry.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace flashwright::test {

inline constexpr const char* kAgreedPassword = "agreed secret";

// A 4000-byte raw image: its record stream is 4036 bytes, eleven 392-byte blocks.
inline std::string RawImage() {
    std::string bytes(4000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

inline std::string KoraxIni(const std::string& version, const std::string& systemType = "Korax3300") {
    return "[Info]\nSystemType=" + systemType + "\nVersion=" + version + "\n[KORAX3300.Final]\nVersion=" + version +
           "\nFile=fw/final.bin\n";
}

// A private folder made once per process, removed at its end.
inline const fs::path& ProcessFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "fwkorax.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        fs::path p(pattern);
        fs::create_directories(p / "bus");
        fs::permissions(p / "bus", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(p / "lock");
        static const std::string removeAtExit = pattern;
        std::atexit([] { fs::remove_all(removeAtExit); });
        return p;
    }();
    return folder;
}

class KoraxSimTest : public PackageTest {
protected:
    // Serial numbers unique in the process: the driver's list of reported mainframes outlives
    // a test.
    static std::string NextSerial() {
        static std::atomic<int> n{0};
        return "IES" + std::to_string(1000000 + getpid() % 1000 * 1000 + n++);
    }
    static std::string Entry(const std::string& serial) {
        const std::string name = "KORAX3300_" + serial;
        return name + " ( " + name + " )";
    }

    void UsePasswords(const std::string& program, const std::string& driver) {
        ASSERT_EQ(comrt::registry::Edit()
                      .SetValue("Software\\Tarkon\\Flashwright", "UpgraderPassword", program)
                      .SetValue("Software\\Tarkon\\Korax3300Driver", "UpgraderPassword", driver)
                      .Commit(),
                  S_OK);
    }

    // Starts mainframes with the given changes, each with a fresh serial number.
    void StartSimulator(const fs::path& bus, std::vector<std::function<void(korax3300sim::MainframeConfig&)>> changes) {
        korax3300sim::SimulatorOptions o;
        o.folder = bus.string();
        o.log = [](std::string_view) {};
        for (const auto& change : changes) {
            korax3300sim::MainframeConfig c;
            c.serial = NextSerial();
            c.rebootDelayMs = 200;
            if (change) change(c);
            serials.push_back(c.serial);
            o.mainframes.push_back(std::move(c));
        }
        std::string error;
        sim = korax3300sim::Simulator::Start(std::move(o), &error);
        ASSERT_NE(sim, nullptr) << error;
    }

    // Polls `condition` until it holds, up to boundMs; true when it did.
    static bool Eventually(const std::function<bool()>& condition, uint32_t boundMs = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    korax3300sim::MainframeStatus Status(size_t index) {
        korax3300sim::MainframeStatus s;
        EXPECT_EQ(sim->Status(index, &s), "");
        return s;
    }

    void TearDown() override {
        if (sim) sim->Stop();
        sim.reset();
        PackageTest::TearDown();
    }

    std::unique_ptr<korax3300sim::Simulator> sim;
    std::vector<std::string> serials;
};

}  // namespace flashwright::test
