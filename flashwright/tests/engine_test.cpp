// The upgrade engine against the network driver double: package loading, discovery, the log-on
// attempts, the system type check, the plan with its downgrade and DoNotUpgradeFrom rules, the
// version rules, the slot workers with their statuses, failures, finish, reboot and its wait.
#include "engine_fixture.h"
#include "logon_settings.h"
#include "mainframe_list.h"
#include "upgrade_history.h"
#include "version_rules.h"

#include <comrt/bstr.h>

namespace flashwright::test {
namespace {

using S = SlotStatus;
using Images = std::vector<std::vector<std::tuple<std::string, std::string, std::string>>>;

// Intel HEX text with two data records and the end record. The last two digits of each line are a
// checksum over that line, so changing a data byte means changing the checksum too, or the image
// no longer decodes.
const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";

// images.ini for SystemType `type` with image sections (name, version), all on one HEX file.
std::string Ini(const std::string& type, std::vector<std::pair<std::string, std::string>> images,
                const std::string& extra = "") {
    // The system type is written even when it is empty, which gives a line "SystemType=" with no
    // value. The two versions here are fixed, and tests compare dialog texts against them.
    std::string ini = "[Info]\nSystemType=" + type + "\nVersion=5.1\nSorvaneVersion=4.0.1\n";
    // With images {"CPU.Main", "2.0"} this adds a section [CPU.Main] holding Version=2.0 and
    // File=fw.hex. Each package made this way must therefore carry a file fw.hex if its images are
    // to be loaded.
    for (const auto& [name, version] : images) ini += "[" + name + "]\nVersion=" + version + "\nFile=fw.hex\n";
    // The extra text goes last, so it has to open with its own section header. Without one its
    // keys would land in the last image section, or in [Info] when there are no images.
    return ini + extra;
}

// Each case runs a log-on with its own mainframe, package and options, and compares the plan in
// the engine's rows with what the interface shows. A refused downgrade keeps the marks made before
// it but ends the marking: with A 1.0, B 3.0, C 1.0 against a package at 2.0, A is marked, B is
// refused, and C stays unmarked although it would be an upgrade.
TEST_F(EngineTest, PlanMarksRowsByVersionAndDowngradeRule) {
    // The cases are filled by position, so a new field must go in at the same place in each of
    // them. marks and statuses run in parallel, one entry per engine row and not per table line:
    // the first case has 3 rows but shows 2 items, because hideNonExist keeps the image the
    // package lacks out of the table.
    struct Case {
        const char* what;
        Images mainframe;
        std::vector<std::pair<std::string, std::string>> package;
        UpgradeOptions options;
        bool confirmDowngrade;
        bool loggedOn;
        std::vector<bool> marks;
        std::vector<S> statuses;
        int shownItems;
        int downgradeDialogs;
        const char* buttonText;
        bool downgradeRefused;
        const char* message;  // part of a message shown, or null
    } cases[] = {
        {"upgrade, equal version, image missing from a family the package has",
         {{{"CPU", "Main", "1.0"}, {"CPU", "Boot", "2.0"}}, {{"CPU", "Extra", "1.0"}}},
         {{"CPU.Main", "2.0"}, {"CPU.Boot", "2.0"}},
         {.hideNonExist = true},
         false,
         true,
         {true, false, false},
         {S::Waiting, S::Idle, S::Idle},
         2,
         0,
         "&Upgrade Now",
         false,
         nullptr},
        {"a refused downgrade in the second row leaves the first marked and the third not",
         {{{"CPU", "A", "1.0"}, {"CPU", "B", "3.0"}, {"CPU", "C", "1.0"}}},
         {{"CPU.A", "2.0"}, {"CPU.B", "2.0"}, {"CPU.C", "2.0"}},
         {.hideNonExist = true},
         false,
         true,
         {true, false, false},
         {S::Waiting, S::Idle, S::Idle},
         3,
         1,
         "&Upgrade Now",
         true,
         nullptr},
        {"a confirmed downgrade marks every row",
         {{{"CPU", "A", "1.0"}, {"CPU", "B", "3.0"}, {"CPU", "C", "1.0"}}},
         {{"CPU.A", "2.0"}, {"CPU.B", "2.0"}, {"CPU.C", "2.0"}},
         {.hideNonExist = true},
         true,
         true,
         {true, true, true},
         {S::Waiting, S::Waiting, S::Waiting},
         3,
         1,
         "Downgrade",
         false,
         nullptr},
        {"NoDowngradeWarnings accepts a downgrade unasked",
         {{{"CPU", "B", "3.0"}}},
         {{"CPU.B", "2.0"}},
         {.hideNonExist = true, .noDowngradeWarnings = true},
         false,
         true,
         {true},
         {S::Waiting},
         1,
         0,
         "Downgrade",
         false,
         nullptr},
        {"versions compare as numbers (1.10.0 above 1.9.999; 1.02.0003 equals 1.2.3)",
         {{{"CPU", "A", "1.9.999"}, {"CPU", "B", "1.2.3"}}},
         {{"CPU.A", "1.10.0"}, {"CPU.B", "1.02.0003"}},
         {.hideNonExist = true},
         false,
         true,
         {true, false},
         {S::Waiting, S::Idle},
         2,
         0,
         "&Upgrade Now",
         false,
         nullptr},
        {"Engineering lists a module type the package has no family for",
         {{{"DSP", "X", "1.0"}}, {{"CPU", "Main", "1.0"}}},
         {{"CPU.Main", "2.0"}},
         {.engineering = true},
         false,
         true,
         {false, true},
         {S::Idle, S::Waiting},
         2,
         0,
         "&Upgrade Now",
         false,
         nullptr},
        {"without Engineering such a module stops the plan",
         {{{"DSP", "X", "1.0"}}, {{"CPU", "Main", "1.0"}}},
         {{"CPU.Main", "2.0"}},
         {.hideNonExist = true},
         false,
         false,
         {false, false},
         {S::Idle, S::Idle},
         0,
         0,
         "&Upgrade Now",
         false,
         "Couldn't find an image for module DSP in slot Slot 1 \r\nSystem cannot be upgraded"},
        {"modules of 3 and 0 images give 3 rows",
         {{{"CPU", "A", "1.0"}, {"CPU", "B", "1.0"}, {"CPU", "C", "1.0"}}, {}},
         {{"CPU.A", "1.0"}, {"CPU.B", "1.0"}, {"CPU.C", "1.0"}},
         {.hideNonExist = true},
         false,
         true,
         {false, false, false},
         {S::Idle, S::Idle, S::Idle},
         3,
         0,
         "&Upgrade Now",
         false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The double outlives the cases and they all use the same address, so the mainframe of the
        // case before has to go first.
        net->Clear();
        net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", c.mainframe));
        const std::string package = Package(Ini("Castrel", c.package), {{"fw.hex", kHex}});
        // This interface and the engine below hide the fixture's members of the same names, so
        // each case starts with no messages or dialogs recorded. The engine is declared after the
        // interface it works with and is therefore destroyed before it.
        CScriptedUi ui;
        ui.confirmDowngrade = c.confirmDowngrade;
        CUpgradeEngine engine(ui, c.options);
        ASSERT_TRUE(engine.LoadPackage(package));
        EXPECT_EQ(engine.LogOn("10.0.0.5 ( CAS-1 )"), c.loggedOn);
        // This check has to stop the test on a mismatch, because the loop below indexes the rows
        // by the expected count. The case where the plan stops still has 2 rows here, although its
        // table is empty.
        ASSERT_EQ(engine.Rows().size(), c.marks.size());
        for (size_t i = 0; i < c.marks.size(); ++i) {
            EXPECT_EQ(engine.Rows()[i].program, c.marks[i]) << "row " << i;
            EXPECT_EQ(engine.Rows()[i].status, c.statuses[i]) << "row " << i;
        }
        EXPECT_EQ(static_cast<int>(ui.Table().size()), c.shownItems);
        // One dialog is expected per plan with a downgrade, and none where noDowngradeWarnings is
        // set. In the confirmed case only B goes down, from 3.0 to 2.0, yet the button text for
        // the whole plan becomes "Downgrade".
        EXPECT_EQ(static_cast<int>(ui.downgrades.size()), c.downgradeDialogs);
        EXPECT_EQ(ui.UpgradeButtonText(), c.buttonText);
        EXPECT_EQ(engine.DowngradeRefused(), c.downgradeRefused);
        // The button must be on exactly when at least one row is marked, so the expected value is
        // worked out from marks and needs no field of its own.
        EXPECT_EQ(ui.Enabled(DialogControl::UpgradeButton),
                  std::find(c.marks.begin(), c.marks.end(), true) != c.marks.end());
        if (c.message) {
            EXPECT_TRUE(ui.HasMessage(c.message));
        }
        if (c.downgradeDialogs) {
            // The last two parts are the Version and SorvaneVersion that Ini writes. The first
            // part differs from the package's SystemType, which carries no number.
            EXPECT_EQ(ui.downgrades[0], "Castrel 16|5.1|4.0.1");
        }
    }
}

// Pins the tab-separated line texts and the link from a table item back to its engine row.
// Versions are padded: 1.5 shows as 1.05 and 1.2.345 as 1.02.0345, and a build of 0 is left out.
// An item without an image carries row -1, so it cannot be mapped back to a row that can be
// toggled.
TEST_F(EngineTest, TableItemsCarryLineTextsAndRows) {
    net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}, {"CPU", "Extra", "1.5"}}}));
    // The engineering option keeps the image the package lacks in the table as "Unsupported", so
    // both kinds of line can be compared. hideNonExist would leave only the first.
    ASSERT_TRUE(LoadAndLogOn(Package(Ini("Castrel", {{"CPU.Main", "1.2.345"}}), {{"fw.hex", kHex}}),
                             "10.0.0.5 ( CAS-1 )", {.engineering = true}));
    ASSERT_EQ(ui.Table().size(), 2u);
    EXPECT_EQ(ui.Table()[0].text, "Slot 1\tCPU\tMain\t1.00\t1.02.0345\tYES\tWaiting\t");
    EXPECT_EQ(ui.Table()[0].row, 0);
    EXPECT_EQ(ui.Table()[1].text, "Slot 1\tCPU\tExtra\t1.05\tUnsupported\t***\t***\t");
    EXPECT_EQ(ui.Table()[1].row, -1);

    // The engineering toggle flips a row with an image, never one without.
    engine->ToggleRow(0);
    // Row 0 is the only marked row, so unmarking it also resets its status to Idle, turns the
    // button off and rewrites the table line in place.
    EXPECT_FALSE(engine->Rows()[0].program);
    EXPECT_EQ(engine->Rows()[0].status, S::Idle);
    EXPECT_FALSE(ui.Enabled(DialogControl::UpgradeButton));
    EXPECT_EQ(ui.Table()[0].text, "Slot 1\tCPU\tMain\t1.00\t1.02.0345\tNO\t***\t");
    engine->ToggleRow(1);
    // Row 1 has no image in the package. The toggle leaves it unmarked, since a mark there would
    // give a worker nothing to load.
    EXPECT_FALSE(engine->Rows()[1].program);
    engine->ToggleRow(0);
    EXPECT_TRUE(engine->Rows()[0].program);
    EXPECT_EQ(engine->Rows()[0].status, S::Waiting);
    EXPECT_TRUE(ui.Enabled(DialogControl::UpgradeButton));
}

// The check compares the package's SystemType with the type the mainframe reports, without regard
// to case and with trailing text allowed. When no type is reported, the configuration's Type is
// used, and with neither the user is told and the log-on goes on. The words "Minimum Mode" in the
// entry override the reported type, and an empty SystemType skips both the type check and the
// conflict check.
TEST_F(EngineTest, SystemTypeCheck) {
    struct Case {
        const char* what;
        const char* packageType;
        const char* reportedType;
        const char* configuration;
        const char* entry;
        bool loggedOn;
        const char* message;
    } cases[] = {
        {"Castrel matches CASTREL 16", "Castrel", "CASTREL 16", "<C/>", "10.0.0.5", true, nullptr},
        {"Obr7t on both sides", "Obr7t", "Obr7t", "<C/>", "10.0.0.5", true, nullptr},
        {"another type", "Castrel", "Obrion 2", "<C/>", "10.0.0.5", false, "Cannot upgrade a Obrion 2 mainframe"},
        {"no type, the configuration names Castrel", "Castrel", "", "<C><Type>castrel x</Type></C>", "10.0.0.5", true,
         nullptr},
        {"no type at all", "Korax", "", "<C/>", "10.0.0.5", true,
         "Mainframe did not report type information.\nNo system type check will be done."},
        {"version conflicts", "Castrel", "Castrel", "<C><Conflicts>2</Conflicts></C>", "10.0.0.5", false,
         "Version conflicts have been detected which can only be solved by upgrading with an IM1."},
        {"Minimum Mode is an Obrion", "Castrel", "Castrel", "<C/>", "10.0.0.5 ( CAS Minimum Mode )", false,
         "Cannot upgrade a Obrion mainframe"},
        {"an empty SystemType passes at once", "", "Anything", "<C><Conflicts>2</Conflicts></C>", "10.0.0.5", true,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        // The entry is matched to this mainframe by its address alone: one case writes "CAS
        // Minimum Mode" as the name while the double knows it as CAS, and the log-on still reaches
        // the type check.
        netdouble::Mainframe m = Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}});
        m.type = c.reportedType;
        m.configurationXml = c.configuration;
        net->AddMainframe(m);
        const std::string package = Package(Ini(c.packageType, {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}});
        CScriptedUi ui;
        CUpgradeEngine engine(ui, {.hideNonExist = true});
        engine.LoadPackage(package);
        EXPECT_EQ(engine.LogOn(c.entry), c.loggedOn);
        if (c.message) {
            EXPECT_TRUE(ui.HasMessage(c.message));
        }
        if (!c.loggedOn) {
            EXPECT_EQ(net->ConnectedNow(), 0);  // a failed check resets the connection
        }
    }
}

// The mode comes from the text of the entry and is worked out anew at each log-on: the same
// engine, package and address give true with the words in the parentheses and false without them.
TEST_F(EngineTest, MinimumModeAsksForHundredModules) {
    netdouble::Mainframe m = Mainframe("10.0.0.9", "OBR Minimum Mode", {{{"CPU", "Main", "1.0"}}});
    net->AddMainframe(m);
    CUpgradeEngine& e = Engine({.hideNonExist = true});
    // The empty system type lets the log-on through. With a type set, the same entry text could be
    // refused, as the Minimum Mode case of SystemTypeCheck shows.
    ASSERT_TRUE(e.LoadPackage(Package(Ini("", {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}})));
    ASSERT_TRUE(e.LogOn("10.0.0.9 ( OBR Minimum Mode )"));
    EXPECT_TRUE(e.MinimumMode());
    EXPECT_EQ(e.Rows().size(), 1u);  // modules 1 ... 99 answer with an error and give no rows
    EXPECT_TRUE(e.LogOn("10.0.0.9"));
    EXPECT_FALSE(e.MinimumMode());
    EXPECT_FALSE(e.LogOn("Minimum Mode"));  // no such address; at the very start it does not count
    EXPECT_FALSE(e.MinimumMode());
}

// Attempts stop at the first one accepted. The order is the fixed password over TCP/IP, the
// derived one over USB and then TCP/IP, and after the dialog the typed one over TCP/IP, USB and
// TCP/IP again. A wrong typed password thus makes 1 + 2 + 3 = 6 attempts with a single dialog. The
// fixed password is the UpgraderPassword value that SetUp writes to the registry.
TEST_F(EngineTest, LogOnAttemptOrder) {
    const int tcp = VortaConnectionType_TCPIP, usb = VortaConnectionType_USB;
    struct Attempt {
        int type;
        std::string password;
    };
    struct Case {
        const char* what;
        std::string accepted;  // the mainframe's password
        int types;             // connection types it accepts
        std::string info;      // RequestMainFrameInfo
        // Answers of the scripted password dialog; nullopt stands for cancelling it, after which
        // no further attempt is made.
        std::vector<std::optional<std::string>> typed;
        bool loggedOn;
        std::vector<Attempt> attempts;
        int passwordDialogs;
    } cases[] = {
        {"the fixed upgrader password at once", "upgrader", tcp, "", {}, true, {{tcp, "upgrader"}}, 0},
        {"the derived password over USB", "castrel", usb, "", {}, true, {{tcp, "upgrader"}, {usb, "castrel"}}, 0},
        {"the derived password over TCP/IP",
         "castrel",
         tcp,
         "",
         {},
         true,
         {{tcp, "upgrader"}, {usb, "castrel"}, {tcp, "castrel"}},
         0},
        {"a ZEV serial number derives the fixed password",
         "other",
         tcp,
         "<SerialNumber>ZEV123</SerialNumber>",
         {std::string("other")},
         true,
         {{tcp, "upgrader"}, {usb, "upgrader"}, {tcp, "upgrader"}, {tcp, "other"}},
         1},
        {"only the typed password",
         "typed secret",
         usb,
         "",
         {std::string("typed secret")},
         true,
         {{tcp, "upgrader"}, {usb, "castrel"}, {tcp, "castrel"}, {tcp, "typed secret"}, {usb, "typed secret"}},
         1},
        {"a wrong typed password",
         "right",
         tcp,
         "",
         {std::string("wrong")},
         false,
         {{tcp, "upgrader"}, {usb, "castrel"}, {tcp, "castrel"}, {tcp, "wrong"}, {usb, "wrong"}, {tcp, "wrong"}},
         1},
        {"the password dialog cancelled",
         "right",
         tcp,
         "",
         {std::nullopt},
         false,
         {{tcp, "upgrader"}, {usb, "castrel"}, {tcp, "castrel"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        netdouble::Mainframe m = Mainframe("192.168.0.20", "CAS-0815", {{{"CPU", "Main", "1.0"}}});
        m.password = c.accepted;
        m.connectionTypes = c.types;
        m.infoXml = c.info;
        net->AddMainframe(m);
        const std::string package = Package(Ini("Castrel", {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}});
        CScriptedUi ui;
        ui.passwords.assign(c.typed.begin(), c.typed.end());
        CUpgradeEngine engine(ui, {.hideNonExist = true});
        ASSERT_TRUE(engine.LoadPackage(package));
        // Goes in through the selection of an entry, not through LogOn, so the path taken when a
        // mainframe is picked in the box is covered as well.
        EXPECT_EQ(engine.MainframeSelected("192.168.0.20 ( CAS-0815 )"), c.loggedOn);
        const auto attempts = net->Attempts();
        // The number of attempts is checked before the loop indexes both lists. It also catches an
        // extra attempt made after one was already accepted.
        ASSERT_EQ(attempts.size(), c.attempts.size());
        for (size_t i = 0; i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i].type, c.attempts[i].type) << "attempt " << i;
            EXPECT_EQ(attempts[i].password, c.attempts[i].password) << "attempt " << i;
            // Only the address part of the entry reaches the driver; the name in parentheses is
            // cut off.
            EXPECT_EQ(attempts[i].parameters, "192.168.0.20");
            // This test sets neither UserName nor WorkstationName, so both take their default.
            // LogOnSettingsAndEntryTexts covers the values from the registry.
            EXPECT_EQ(attempts[i].userName, "Upgrader");
            EXPECT_EQ(attempts[i].workstationName, "Upgrader");
        }
        EXPECT_EQ(ui.passwordDialogs, c.passwordDialogs);
        // Refused attempts must leave no connection behind: after six failures the count is 0, and
        // after a success on the fifth attempt it is 1.
        EXPECT_EQ(net->ConnectedNow(), c.loggedOn ? 1 : 0);
    }
}

TEST_F(EngineTest, LogOnSettingsAndEntryTexts) {
    // Replaces the password SetUp wrote and adds the two names in one commit. It is done before
    // the engine is made, so the values are in place whenever the engine reads them.
    ASSERT_EQ(comrt::registry::Edit()
                  .SetValue(kProgramSettingsKey, "UserName", "Lab 3")
                  .SetValue(kProgramSettingsKey, "WorkstationName", "Bench PC")
                  .SetValue(kProgramSettingsKey, "UpgraderPassword", "site secret")
                  .Commit(),
              S_OK);
    netdouble::Mainframe m = Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}});
    // The double now refuses the usual fixed password, and no typed one is scripted, so a
    // successful log-on shows that the registry value was used.
    m.password = "site secret";
    net->AddMainframe(m);
    CUpgradeEngine& e = Engine({.hideNonExist = true});
    ASSERT_TRUE(e.LoadPackage(Package(Ini("Castrel", {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}})));
    struct Case {
        const char* text;
        bool loggedOn;
    } cases[] = {
        {"   10.0.0.5   ", true},  // typed with blanks around it: the address alone
        {"10.0.0.5 ( CAS )", true},
        {"   ", false},
        {"10.0.0.6 ( CAS )", false},
    };
    // All cases run on one engine and the double's list of attempts keeps growing, so back() is
    // the attempt of the current case only where a log-on took place. The order of the cases
    // matters as well: each text differs from the one before, so none is passed over as unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(e.MainframeBoxLeft(c.text), c.loggedOn) << c.text;
        const auto attempts = net->Attempts();
        if (c.loggedOn) {
            EXPECT_EQ(attempts.back().parameters, "10.0.0.5");
            EXPECT_EQ(attempts.back().userName, "Lab 3");
            EXPECT_EQ(attempts.back().workstationName, "Bench PC");
            // Coming through MainframeBoxLeft, the button reads "Upgrade"; after a plain LogOn the
            // plan test finds "&Upgrade Now" for the same kind of plan.
            EXPECT_EQ(ui.UpgradeButtonText(), "Upgrade");
        }
    }
    // Leaving the box with the text of before does nothing.
    const size_t before = net->Attempts().size();
    // The text is empty here although the last case gave an address that failed. The call returns
    // true and the count below shows that nothing was sent to the driver.
    EXPECT_TRUE(e.MainframeBoxLeft(""));
    EXPECT_EQ(net->Attempts().size(), before);
}

TEST_F(EngineTest, DiscoveryThroughTheMonitorsEvents) {
    // Both mainframes are added before the package is loaded, because the load itself starts the
    // first scan. They need no modules, as nothing logs on to them.
    net->AddMainframe(Mainframe("192.168.0.20", "CAS-0815", {}));
    net->AddMainframe(Mainframe("192.168.0.21", "CAS-0816", {}));
    CUpgradeEngine& e = Engine({.hideNonExist = true});
    ASSERT_TRUE(e.LoadPackage(Package(Ini("Castrel", {}))));  // loading scans
    EXPECT_EQ(ui.Mainframes(), (std::vector<std::string>{"192.168.0.20 ( CAS-0815 )", "192.168.0.21 ( CAS-0816 )"}));
    // Repeated announcements, from the driver's own threads, in any case: one entry each.
    net->Announce("192.168.0.20", "CAS-0815");
    net->Announce("192.168.0.20", "cas-0815");
    EXPECT_EQ(ui.Mainframes().size(), 2u);
    // A second scan reports the same mainframes again and must merge them into the entries already
    // in the box.
    e.Scan();
    EXPECT_EQ(ui.Mainframes().size(), 2u);
    // Texts are cut to 99 characters, the entry to 199.
    const std::string longAddress(150, 'a'), longName(150, 'n');
    // The name is cut to 99 first, which would give 99 + 3 + 99 + 2 = 203 characters with the
    // separators. The cut to 199 then takes the closing " )" and two more letters, so 97 letters
    // of the name remain.
    net->Announce(longAddress, longName);
    const std::string entry = ui.Mainframes().back();
    EXPECT_EQ(entry, std::string(99, 'a') + " ( " + std::string(97, 'n'));
    // The key is the name in its parentheses without the address, so announcements are matched by
    // name.
    EXPECT_EQ(CMainframeList::EntryKey(u"CAS-0815"), "( CAS-0815 )");
}

TEST_F(EngineTest, VersionRulesShowMessagesOnceAndQuitStopsTheUpgrade) {
    // The record of messages already shown belongs to the process, not to an engine. Without this
    // reset, the first round would depend on which tests ran earlier in the same program.
    ResetRuleMessagesForTest();
    // The third check has no parentheses around its version and is expected to stay silent,
    // although 1.0 is not below 1.0. In message 3 the quotes are dropped and the two characters \n
    // become a line break. Message 150 comes in both rounds although its text opens with a
    // lower-case "once", and that word is not shown.
    const std::string rules =
        "[VersionCheck1]\nCPU.Main=LT (2.00.0100); Message(3)\n"
        "[VersionCheck2]\nCPU.Main=XX (1.0); Message(150)\n"
        "[VersionCheck3]\nCPU.Main=GE 1.0; Message(4)\n"
        "[Messages]\n3=ONCE; \"Line one\\nline two\"\n150=once; Every time\n4=never shown\n";
    net->AddMainframe(Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}}));
    const std::string package = Package(Ini("Castrel", {{"CPU.Main", "2.0"}}, rules), {{"fw.hex", kHex}});
    // Each round has a new interface and a new engine, so a message missing in the second round
    // can only be held back by state that outlives both.
    for (int round = 0; round < 2; ++round) {
        CScriptedUi ui;
        CUpgradeEngine e(ui, {.hideNonExist = true});
        ASSERT_TRUE(e.LoadPackage(package));
        ASSERT_TRUE(e.LogOn("10.0.0.5"));
        std::vector<std::string> texts;
        for (const ShownMessage& m : ui.messages) texts.push_back(m.text);
        if (round == 0)
            EXPECT_EQ(texts, (std::vector<std::string>{"Line one\nline two", "Every time"}));
        else
            EXPECT_EQ(texts, (std::vector<std::string>{"Every time"}));  // once per process
    }

    net->Clear();
    net->AddMainframe(Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}}));
    const std::string quit =
        Package(Ini("Castrel", {{"CPU.Main", "2.0"}}, "[VersionCheck1]\nCPU.Main=LT (2.0);Quit\n"), {{"fw.hex", kHex}});
    ASSERT_TRUE(LoadAndLogOn(quit, "10.0.0.5", {.hideNonExist = true}));  // the checks never fail the log-on
    EXPECT_TRUE(engine->StoppedByRule());
    // The row goes from 1.0 to 2.0 and would be marked without the rule.
    EXPECT_EQ(Marks(), std::vector<bool>{false});
    EXPECT_FALSE(ui.Enabled(DialogControl::UpgradeButton));
    // Called directly, as if the disabled button had been passed by: the engine itself must
    // refuse, and no load may reach the driver.
    engine->StartUpgrade();
    EXPECT_FALSE(engine->UpgradeRunning());
    EXPECT_TRUE(net->Loads().empty());
}

// The list is compared with the protocol version of the connection, not with an image version. The
// numbers count part by part, so 4.5 is the same as 4.05 and differs from 4.6.
TEST_F(EngineTest, DoNotUpgradeFromStopsThePlan) {
    struct Case {
        const char* list;
        bool stopped;
    } cases[] = {
        {"Count=2\nVersion2=4.5\n", true},     // the protocol version 4.05 (entry 1 unset: 0.00)
        {"Count=1\nVersion1=4.5.7\n", false},  // never matches: the protocol version's build is 0
        {"Count=1\nVersion1=4.6\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        net->Clear();
        net->AddMainframe(Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}}));
        const std::string package = Package(
            Ini("Castrel", {{"CPU.Main", "2.0"}}, std::string("[DoNotUpgradeFrom]\n") + c.list), {{"fw.hex", kHex}});
        CScriptedUi ui;
        CUpgradeEngine e(ui, {.hideNonExist = true});
        ASSERT_TRUE(e.LoadPackage(package));
        // A match makes the log-on itself fail, with one dialog and an empty table. This is unlike
        // a Quit rule, which lets the log-on succeed.
        EXPECT_EQ(e.LogOn("10.0.0.5"), !c.stopped);
        EXPECT_EQ(ui.notPossibleDialogs, c.stopped ? 1 : 0);
        EXPECT_EQ(ui.Table().empty(), c.stopped);
    }
}

// The limit is on the sum over all modules: each of the two has 501 images, well below 1000, and
// only together do they pass it. The plan is refused as a whole, with no rows kept from the part
// that would have fitted.
TEST_F(EngineTest, MoreModuleImagesThanRowsAreRefused) {
    std::vector<std::tuple<std::string, std::string, std::string>> many;
    for (int i = 0; i < 501; ++i) many.emplace_back("CPU", "I" + std::to_string(i), "1.0");
    net->AddMainframe(Mainframe("10.0.0.5", "CAS", {many, many}));  // 1002 images
    ASSERT_FALSE(LoadAndLogOn(Package(Ini("Castrel", {{"CPU.I0", "2.0"}}), {{"fw.hex", kHex}}), "10.0.0.5",
                              {.hideNonExist = true}));
    EXPECT_TRUE(ui.HasMessage("more than 1000 module images"));
    EXPECT_TRUE(engine->Rows().empty());
    EXPECT_FALSE(ui.Enabled(DialogControl::UpgradeButton));
}

TEST_F(EngineTest, UpgradeLoadsEachModulesImagesInOrderAndReboots) {
    // A second image with other bytes than kHex, so that a load given the wrong image shows up
    // when the bytes are compared.
    const std::string hex2 = ":02000000AABB99\r\n:00000001FF\r\n";
    netdouble::Mainframe m =
        Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}, {"CPU", "Boot", "1.0"}}, {{"DSP", "Code", "1.0"}}});
    m.loadMs = 30;
    net->AddMainframe(m);
    // Each image gets a version of its own, so the versions handed to the driver and those stored
    // after the upgrade can be traced to one section. Two sections share a.hex, which is allowed.
    const std::string package = Package(
        "[Info]\nSystemType=Castrel\nVersion=2\n[CPU.Main]\nVersion=2.0.7\nFile=a.hex\n"
        "[CPU.Boot]\nVersion=2.0.8\nFile=b.hex\n[DSP.Code]\nVersion=3.1\nFile=a.hex\n",
        {{"a.hex", kHex}, {"b.hex", hex2}});
    ASSERT_TRUE(LoadAndLogOn(package, "10.0.0.5 ( CAS-1 )", {.hideNonExist = true}));
    ASSERT_EQ(Marks(), (std::vector<bool>{true, true, true}));
    ASSERT_TRUE(RunUpgrade());

    for (const CSlotRow& r : engine->Rows()) EXPECT_EQ(r.status, S::Finished) << r.imageName;
    EXPECT_EQ(ui.Progress(), 100);
    EXPECT_EQ(ui.StatusText(), "READY - click Finish to close this program and reboot the Castrel");
    EXPECT_TRUE(ui.Enabled(DialogControl::FinishButton));
    EXPECT_TRUE(ui.Enabled(DialogControl::MainframeBox));
    EXPECT_FALSE(ui.Enabled(DialogControl::UpgradeButton));  // stays off after an upgrade
    // The end of the upgrade does not close the dialog; that is left to Finish below.
    EXPECT_EQ(ui.EndResult(), 0);

    // Module 0's two images one after the other in table order; module 1 beside them; each
    // with the bytes of its decoded image and the package's version.
    const auto loads = net->Loads();
    ASSERT_EQ(loads.size(), 3u);
    // Order is checked inside module 0 only. Module 1 has its own worker, so the place of its load
    // among the other two is not fixed.
    std::vector<std::pair<int, int>> module0;
    for (const auto& l : loads)
        if (l.module == 0) module0.emplace_back(l.module, l.image);
    EXPECT_EQ(module0, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
    for (const auto& l : loads) {
        // The position in the list of loads says nothing about the row, so each load is matched by
        // its module and image index.
        const CSlotRow& row = *std::find_if(engine->Rows().begin(), engine->Rows().end(), [&](const CSlotRow& r) {
            return r.moduleIndex == l.module && r.imageIndex == l.image;
        });
        ComPtr<CStreamOnBytes> decoded;
        // The image is decoded once more here, and the driver must have received exactly those
        // bytes and not the text of the HEX file.
        ASSERT_EQ(row.image->OpenDecodedImage(decoded), S_OK);
        EXPECT_EQ(l.bytes, std::vector<uint8_t>(decoded->Bytes(), decoded->Bytes() + decoded->Size()));
        EXPECT_EQ(CImageVersion(l.major, l.minor, l.build), row.image->Version);
    }
    // Each row went Uploading, then Finished, posted by its worker.
    for (int row = 0; row < 3; ++row) {
        std::vector<S> seen;
        for (const auto& [r, s] : ui.Posted())
            if (r == row) seen.push_back(s);
        EXPECT_EQ(seen, (std::vector<S>{S::Uploading, S::Finished})) << "row " << row;
    }

    // Finish reboots the upgraded mainframe and waits until it announces itself again.
    engine->Finish();
    EXPECT_EQ(ui.installingDialogs, 1);
    EXPECT_EQ(net->Reboots(), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(ui.EndResult(), kDialogCancel);
    EXPECT_EQ(net->ConnectedNow(), 0);
    // Read again from the double after the reboot: CPU.Main went to 2.0.7, so its build is 7, and
    // DSP.Code to 3.1, so its minor number is 1.
    const netdouble::Mainframe after = net->Get("10.0.0.5");
    EXPECT_EQ(after.modules[0][0].build, 7);
    EXPECT_EQ(after.modules[1][0].minor, 1);
}

TEST_F(EngineTest, TheDialogsUpgradesGoIntoTheHistory) {
    net->AddMainframe(Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}, {{"DSP", "Code", "1.0"}}}));
    net->Update("10.0.0.5", [](auto& m) {
        m.failing = {{1, 0}};
        m.infoXml = "<MainFrame><SerialNumber>CAS0815</SerialNumber></MainFrame>";
    });
    const std::string package = Package(Ini("Castrel", {{"CPU.Main", "2.0"}, {"DSP.Code", "2.0"}}), {{"fw.hex", kHex}});
    ASSERT_TRUE(LoadAndLogOn(package, "10.0.0.5 ( CAS )", {.hideNonExist = true, .history = true}));
    ASSERT_TRUE(RunUpgrade());
    std::vector<HistoryEntry> attempts;
    size_t skipped = 0;
    std::string error;
    ASSERT_EQ(ReadHistory(HistoryPath(), &attempts, &skipped, &error), S_OK) << error;
    ASSERT_EQ(attempts.size(), 1u) << ReadText(HistoryPath());
    const HistoryEntry& e = attempts[0];
    EXPECT_EQ(e.mode, "dialog");
    EXPECT_EQ(e.event, kHistoryEnded);
    EXPECT_EQ(e.package, package);
    EXPECT_EQ(e.mainframe.entry, "10.0.0.5 ( CAS )");
    EXPECT_EQ(e.mainframe.serial, "CAS0815");
    EXPECT_EQ(e.mainframe.result, "upload failed");
    ASSERT_EQ(e.mainframe.images.size(), 2u);
    EXPECT_EQ(e.mainframe.images[0].result, "loaded");
    EXPECT_EQ(e.mainframe.images[1].result, "failed");
    EXPECT_EQ(e.mainframe.images[1].oldVersion, "1.00");
    EXPECT_EQ(e.mainframe.images[1].newVersion, "2.00");
    // Its start and its end: two lines of one attempt.
    const std::string lines = ReadText(HistoryPath());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_EQ(lines.find("upgrader"), std::string::npos);
}

TEST_F(EngineTest, WithoutProgressInterfaceRowsShowWritingFlash) {
    netdouble::Mainframe m = Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}});
    // With progress reports, as in the test above, a row is posted as Uploading and then Finished.
    // Without them the worker adds WritingFlash in between. One row is enough here, so the posts
    // need no filter.
    m.progress = false;
    net->AddMainframe(m);
    ASSERT_TRUE(LoadAndLogOn(Package(Ini("Castrel", {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}}), "10.0.0.5",
                             {.hideNonExist = true}));
    ASSERT_TRUE(RunUpgrade());
    std::vector<S> seen;
    for (const auto& [r, s] : ui.Posted()) seen.push_back(s);
    EXPECT_EQ(seen, (std::vector<S>{S::Uploading, S::WritingFlash, S::Finished}));
}

TEST_F(EngineTest, FailedRowsAndTheirEnd) {
    netdouble::Mainframe m = Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}, {{"DSP", "Code", "1.0"}}});
    m.failing = {{0, 0}};
    net->AddMainframe(m);
    const std::string package = Package(
        "[Info]\nSystemType=Castrel\n[CPU.Main]\nVersion=2.0\nFile=fw.hex\n[DSP.Code]\nVersion=2.0\nFile=fw.hex\n",
        {{"fw.hex", kHex}});
    // The end is the same whether a tick or the last worker's last status brings it (a worker
    // is done before it posts that): with a timer that never fires the upgrade ends all the same.
    for (const bool ticks : {true, false}) {
        SCOPED_TRACE(ticks ? "with the timer" : "without a tick");
        CScriptedUi ui;
        ui.ticks = ticks;
        CUpgradeEngine e(ui, {.hideNonExist = true});
        ASSERT_TRUE(e.LoadPackage(package));
        ASSERT_TRUE(e.LogOn("10.0.0.5"));
        e.StartUpgrade();
        ASSERT_TRUE(ui.Pump(
            e, [&] { return !e.UpgradeRunning(); }, kWaitMs));
        // A failed load fails its row; the other module finishes.
        EXPECT_EQ(e.Rows()[0].status, S::Failed);
        EXPECT_EQ(e.Rows()[1].status, S::Finished);
        EXPECT_TRUE(e.Rows()[0].failed);
        EXPECT_TRUE(e.UpgradeFailed());
        EXPECT_EQ(ui.StatusText(), "Failed");
        EXPECT_EQ(ui.Progress(), 100);
        EXPECT_FALSE(ui.HasMessage("A failure occured"));  // that box is the KORAX3300's only
        EXPECT_EQ(ui.EndResult(), 0);
        EXPECT_TRUE(e.RebootNeeded());
        // A stale status for a row beyond the table is ignored, and one a worker posted before
        // a row's end that comes after it leaves the row as it ended.
        e.OnSlotStatus(5000, S::Uploading);
        e.OnSlotStatus(-1, S::Uploading);
        e.OnSlotStatus(1, S::Uploading);
        EXPECT_EQ(e.Rows()[1].status, S::Finished);
        EXPECT_EQ(ui.StatusText(), "Failed");
    }
}

TEST_F(EngineTest, AnImageThatDoesNotDecodeIsFoundBeforeAnythingIsLoaded) {
    // The DSP image decodes, the CPU image does not: nothing of the mainframe is loaded, and the
    // message names the file and the decoder's reason, without the advice for a failed upload.
    CScriptedUi ui;
    CUpgradeEngine e(ui, {.hideNonExist = true});
    net->AddMainframe(Mainframe("10.0.0.5", "CAS", {{{"CPU", "Main", "1.0"}}, {{"DSP", "Code", "1.0"}}}));
    ASSERT_TRUE(e.LoadPackage(Package(
        "[Info]\nSystemType=Castrel\n[CPU.Main]\nVersion=2.0\nFile=bad.hex\n[DSP.Code]\nVersion=2.0\nFile=fw.hex\n",
        {{"fw.hex", kHex}, {"bad.hex", ":0400000001\r\n"}})));
    ASSERT_TRUE(e.LogOn("10.0.0.5"));
    EXPECT_TRUE(e.ImageUnreadable());
    ASSERT_EQ(ui.messages.size(), 1u);
    const ShownMessage& shown = ui.messages[0];
    EXPECT_EQ(shown.icon, MessageIcon::Error);
    EXPECT_EQ(shown.text.rfind("Cannot read bad.hex (Intel HEX): line 1: ", 0), 0u) << shown.text;
    EXPECT_NE(shown.text.find("Nothing was loaded into the mainframe."), std::string::npos);
    EXPECT_EQ(shown.text.find("Minimum Mode"), std::string::npos);
    EXPECT_NE(e.Refusal().find("CPU.Main (bad.hex) cannot be decoded"), std::string::npos) << e.Refusal();
    for (const CSlotRow& r : e.Rows()) EXPECT_FALSE(r.program);
    EXPECT_FALSE(ui.Enabled(DialogControl::UpgradeButton));
    e.StartUpgrade();
    EXPECT_FALSE(e.UpgradeRunning());
    EXPECT_TRUE(net->Loads().empty());
}

TEST_F(EngineTest, RebootWaitEndsOnlyOnTheAwaitedName) {
    netdouble::Mainframe m = Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}});
    // With the automatic return switched off, the script below decides which announcements arrive
    // and in what order.
    m.comesBack = false;  // the test announces it itself
    net->AddMainframe(m);
    net->AddMainframe(Mainframe("10.0.0.6", "CAS-2", {}));
    ASSERT_TRUE(LoadAndLogOn(Package(Ini("Castrel", {{"CPU.Main", "2.0"}}), {{"fw.hex", kHex}}), "10.0.0.5 ( CAS-1 )",
                             {.hideNonExist = true}));
    ASSERT_TRUE(RunUpgrade());
    // Both start with the opposite of what is expected, so the checks at the end also fail if the
    // script is never run.
    bool other = true, awaited = false;
    // Takes the place of the installing dialog. It holds references to locals of this test, so it
    // may run only while the test body does, which is the case inside Finish.
    ui.installing = [&](IRebootWait& wait) {
        EXPECT_EQ(wait.Start(), S_OK);
        net->Announce("10.0.0.6", "CAS-2");
        // The same address with a name that merely begins with the awaited one. The comparison
        // must cover the whole name, or this announcement would end the wait too early.
        net->Announce("10.0.0.5", "CAS-1x");
        other = wait.HasReturned();
        net->Announce("10.0.0.5", "CAS-1");
        awaited = wait.WaitForReturn(kWaitMs);
        return awaited;
    };
    ui.SetMainframeText("10.0.0.6 ( CAS-2 )");  // the box moved on: the upgraded one is rebooted
    engine->Finish();
    EXPECT_FALSE(other);
    EXPECT_TRUE(awaited);
    EXPECT_EQ(net->Reboots(), std::vector<std::string>{"10.0.0.5"});
}

TEST_F(EngineTest, LoadingFailuresEndTheDialog) {
    // No package.
    {
        CScriptedUi ui;
        CUpgradeEngine e(ui, {});
        EXPECT_FALSE(e.LoadPackage(Path("missing.sesw")));
        EXPECT_TRUE(ui.HasMessage("Cannot create file object"));
        EXPECT_TRUE(ui.HasMessage("Error opening file"));
        EXPECT_EQ(ui.EndResult(), kDialogCancel);
    }
    // The pre-upgrade warning: asked with the package Version and the minimum software version.
    {
        CScriptedUi ui;
        ui.confirmUpgrade = false;
        CUpgradeEngine e(ui, {});
        EXPECT_FALSE(e.LoadPackage(Package("[Info]\nSystemType=Castrel\nVersion=7.1\n")));
        EXPECT_EQ(ui.warnings, std::vector<std::string>{"7.1|3.00.5319"});
        EXPECT_EQ(ui.EndResult(), kDialogCancel);
    }
    // The driver's classes not registered: the messages one after the other, and 1023. The
    // monitor's message says which driver is missing, not that another program holds it.
    {
        ASSERT_EQ(reinterpret_cast<PFN_DllUnregisterServer>(dlsym(library_, "DllUnregisterServer"))(), S_OK);
        CScriptedUi ui;
        CUpgradeEngine e(ui, {.noDowngradeWarnings = true});
        EXPECT_FALSE(e.LoadPackage(Package("[Info]\nSystemType=Castrel\nVersion=1\n")));
        EXPECT_TRUE(ui.HasMessage("The application is unable to locate the required file"));
        EXPECT_FALSE(ui.HasMessage("It appears that Sorvane is still running"));
        EXPECT_TRUE(ui.HasMessage("The driver for this package's system type (\"Castrel\"), the family's network "
                                  "driver (class DrvConfigurationMonitor), is not installed"));
        EXPECT_NE(e.Refusal().find("is not installed"), std::string::npos) << e.Refusal();
        EXPECT_TRUE(ui.HasMessage("The device driver does not support upgrading."));
        EXPECT_EQ(ui.EndResult(), kDialogFailure);
        CScriptedUi untyped;
        CUpgradeEngine noType(untyped, {.noDowngradeWarnings = true});
        EXPECT_FALSE(noType.LoadPackage(Package("[Info]\nVersion=1\n")));
        EXPECT_TRUE(untyped.HasMessage("images.ini contains no system type identification."));
    }
}

}  // namespace
}  // namespace flashwright::test
