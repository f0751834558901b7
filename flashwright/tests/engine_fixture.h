// The fixture of the engine tests against the network driver double: packages built in the
// test, the double registered in the private registry of the package fixture, and the
// scripted interface of scripted_ui.h.
#pragma once

#include "net_driver_double.h"
#include "package_fixture.h"
#include "scripted_ui.h"
#include "upgrade_engine.h"

#include <comrt/registry.h>

#include <dlfcn.h>

namespace flashwright::test {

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
