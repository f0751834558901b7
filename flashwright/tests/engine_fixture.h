// The fixture of the engine tests: a window-less interface whose questions are answered by a
// script and whose every message is kept, packages built in the test, and the network driver
// double registered in the private registry of the package fixture.
#pragma once

#include "headless_ui.h"
#include "net_driver_double.h"
#include "package_fixture.h"
#include "upgrade_engine.h"

#include <comrt/registry.h>

#include <dlfcn.h>
#include <deque>
#include <mutex>
#include <optional>

namespace flashwright::test {

struct ShownMessage {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

// Answers from a script; records what was asked and every posted status.
class CScriptedUi : public CHeadlessUi {
public:
    void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override {
        messages.push_back({std::string(text), std::string(caption), icon});
    }
    std::optional<std::string> AskPassword() override {
        ++passwordDialogs;
        if (passwords.empty()) return std::nullopt;
        auto answer = passwords.front();
        passwords.pop_front();
        return answer;
    }
    bool ConfirmUpgradeWarning(std::string_view version, std::string_view minimum) override {
        warnings.push_back(std::string(version) + "|" + std::string(minimum));
        return confirmUpgrade;
    }
    bool ConfirmDowngrade(std::string_view type, std::string_view version, std::string_view sorvane) override {
        downgrades.push_back(std::string(type) + "|" + std::string(version) + "|" + std::string(sorvane));
        return confirmDowngrade;
    }
    void ShowUpgradeNotPossible() override { ++notPossibleDialogs; }
    bool RunInstallingDialog(IRebootWait& wait) override {
        ++installingDialogs;
        if (installing) return installing(wait);
        return CHeadlessUi::RunInstallingDialog(wait);
    }
    void PostSlotStatus(int row, SlotStatus status) override {
        {
            std::lock_guard lock(postedMutex);
            postedLog.emplace_back(row, status);
        }
        CHeadlessUi::PostSlotStatus(row, status);
    }
    std::vector<std::pair<int, SlotStatus>> Posted() {
        std::lock_guard lock(postedMutex);
        return postedLog;
    }
    bool HasMessage(std::string_view part) const {
        for (const ShownMessage& m : messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }

    std::vector<ShownMessage> messages;
    std::deque<std::optional<std::string>> passwords;  // answers of the password dialog; empty: cancel
    int passwordDialogs = 0;
    bool confirmUpgrade = true;
    std::vector<std::string> warnings;
    bool confirmDowngrade = false;
    std::vector<std::string> downgrades;
    int notPossibleDialogs = 0;
    int installingDialogs = 0;
    std::function<bool(IRebootWait&)> installing;  // replaces the headless wait when set

private:
    std::mutex postedMutex;
    std::vector<std::pair<int, SlotStatus>> postedLog;
};

// Generous bounds: the tests run on loaded machines.
inline constexpr uint32_t kWaitMs = 60000;

class EngineTest : public PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        library_ = dlopen(NET_DRIVER_DOUBLE_LIBRARY, RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(library_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        auto control = reinterpret_cast<NetDriverDoubleControlFn>(dlsym(library_, "NetDriverDoubleControl"));
        ASSERT_NE(control, nullptr);
        net = control();
        net->Clear();
        // The program's fixed password is the double's by default.
        ASSERT_EQ(comrt::registry::SetValue("Software\\Tarkon\\Flashwright", "UpgraderPassword", "upgrader"), S_OK);
    }
    void TearDown() override {
        engine.reset();
        if (net) net->Clear();
        PackageTest::TearDown();
    }

    // A package with the given images.ini and image files.
    std::string Package(const std::string& ini, std::map<std::string, std::string> files = {}) {
        files["images.ini"] = ini;
        static int n = 0;
        return Pack("pkg" + std::to_string(n++) + ".sesw", files);
    }

    // A mainframe of the double with modules of (module type, image name, version) images.
    static netdouble::Mainframe Mainframe(
        const std::string& address, const std::string& name,
        std::vector<std::vector<std::tuple<std::string, std::string, std::string>>> modules) {
        netdouble::Mainframe m;
        m.address = address;
        m.name = name;
        int slot = 1;
        for (const auto& images : modules) {
            std::vector<netdouble::Image> list;
            for (const auto& [type, image, version] : images) {
                const CImageVersion v = CImageVersion::FromText(version);
                list.push_back({"Slot " + std::to_string(slot), type, image, v.Major(), v.Minor(), v.Build()});
            }
            m.modules.push_back(std::move(list));
            ++slot;
        }
        return m;
    }

    CUpgradeEngine& Engine(UpgradeOptions options = {}) {
        engine = std::make_unique<CUpgradeEngine>(ui, options);
        return *engine;
    }

    // Loads the package and logs on to the entry; the entry text is the box's text from then on.
    bool LoadAndLogOn(const std::string& package, const std::string& entry, UpgradeOptions options = {}) {
        CUpgradeEngine& e = Engine(options);
        if (!e.LoadPackage(package)) return false;
        ui.SetMainframeText(entry);
        return e.LogOn(entry);
    }

    // Runs the upgrade to its end.
    bool RunUpgrade() {
        engine->StartUpgrade();
        return ui.Pump(
            *engine, [&] { return !engine->UpgradeRunning(); }, kWaitMs);
    }

    std::vector<bool> Marks() const {
        std::vector<bool> marks;
        for (const CSlotRow& r : engine->Rows()) marks.push_back(r.program);
        return marks;
    }

    CScriptedUi ui;
    std::unique_ptr<CUpgradeEngine> engine;
    netdouble::Control* net = nullptr;
    void* library_ = nullptr;
};

}  // namespace flashwright::test
