// Values a user can type that korax3300ctl must refuse: empty, huge, negative, non-numeric and
// non-UTF-8 values, folders, FIFOs and devices where a file is read or written, empty password
// files. Each gets exit 2 and a message naming the option, what it takes and what is wrong,
// before the driver is even loaded, so no mainframe is touched.
#include "ctl_fixture.h"

namespace {

using namespace ctl_test;

TEST_F(Korax3300Ctl, BadValuesAreRefusedBeforeAnyMainframeIsTouched) {
    StartSimulator({Mainframe("IES2100001")});
    const std::string folder = (dir_ / "folder").string(), fifo = (dir_ / "fifo").string(),
                      empty = (dir_ / "empty").string(), blank = (dir_ / "blank").string();
    fs::create_directories(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(empty).flush();
    std::ofstream(blank) << "\nsecond line\n";
    auto q = [](const std::string& path) { return "'" + path + "'"; };
    const std::string csv = " --csv " + q((dir_ / "x.csv").string());
    const std::string notUtf8 = "\"$(printf '\\377\\376')\"";
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        // numbers
        {"reboot IES2100001 --wait ''", "--wait takes 0.001 to 3600 seconds (or with a unit: min ms s); \"\" is empty"},
        {"reboot IES2100001 --wait 99999999999999999999", "\"99999999999999999999\" is outside that range"},
        {"reboot IES2100001 --wait 1" + std::string(400, '0'), "is outside that range"},
        {"reboot IES2100001 --wait -5", "\"-5\" is outside that range"},
        {"reboot IES2100001 --wait soon", "\"soon\" is not a number"},
        {"reboot IES2100001 --wait 5parsecs", "\"5parsecs\" is not a number"},
        {"reboot IES2100001 --wait inf", "\"inf\" is not a number"},
        {"reboot IES2100001 --wait nan", "\"nan\" is not a number"},
        {"reboot IES2100001 --wait " + notUtf8, "\"\\xFF\\xFE\" is not a number"},
        {"send IES2100001 0x1F00 --wait 1.5", "--wait takes 0 to 25000 ms, a whole number"},
        {"send IES2100001 0x1F00 --wait 26s", "\"26s\" is outside that range"},
        {"send IES2100001 0x10000", "the message code (0xFFFF would close the connection) takes 0 to 65534"},
        {"send IES2100001 1F00", "\"1F00\" is not a whole number"},
        {"send IES2100001 0x1F00 --int 4294967296", "--int takes -2147483648 to 4294967295"},
        {"send IES2100001 0x1F00 --int -2147483649", "\"-2147483649\" is outside that range"},
        {"send IES2100001 0x1F00 --int 0x", "\"0x\" is not a whole number"},
        {"send IES2100001 0x1F00 --int 99999999999999999999999", "is outside that range"},
        {"send IES2100001 0x1F00 --double 1e999", "\"1e999\" is outside that range"},
        {"send IES2100001 0x1F00 --route recorder,-1", "the routing step's INDEX takes 0 to 2147483647"},
        {"send IES2100001 0x1F00 --route 0,1", "\"0\" is outside that range"},
        {"acquire IES2100001 --samples 99" + csv, "--samples takes 100 to 32000000 samples"},
        {"acquire IES2100001 --samples 1e20" + csv, "\"1e20\" is outside that range"},
        {"acquire IES2100001 --rate 0" + csv, "--rate takes 1 to 100000000 Hz"},
        {"acquire IES2100001 --rate 1GHz" + csv, "\"1GHz\" is not a number"},
        {"acquire IES2100001 --pre-trigger -1" + csv, "--pre-trigger takes 0 to 100 percent"},
        {"acquire IES2100001 --timeout 1e20" + csv, "--timeout takes 0.001 to 604800 seconds"},
        {"acquire IES2100001 --timeout 0" + csv, "\"0\" is outside that range"},
        {"acquire IES2100001 --channels 1,,2" + csv, "each channel of --channels takes 1 to 4, a whole number; \"\" is empty"},
        {"acquire IES2100001 --trigger 1:high" + csv, "the trigger's LEVEL takes"},
        // files
        {"load IES2100001 " + q(folder), "the image file \"" + folder + "\" is a folder, not a regular file"},
        {"load IES2100001 " + q(fifo), "the image file \"" + fifo + "\" is a FIFO, not a regular file"},
        {"load IES2100001 /dev/null", "the image file \"/dev/null\" is a device, not a regular file"},
        {"load IES2100001 ''", "the image file \"\" is an empty name"},
        {"load IES2100001 " + q(empty), "the image file \"" + empty + "\" is empty"},
        {"load IES2100001 /nonexistent/image", "cannot be opened: No such file or directory"},
        {"--password-file '' status IES2100001", "the password file \"\" is an empty name"},
        {"--password-file " + q(folder) + " status IES2100001", "is a folder, not a regular file"},
        {"--password-file " + q(fifo) + " status IES2100001", "is a FIFO, not a regular file"},
        {"--password-file " + q(empty) + " status IES2100001", "the password file \"" + empty + "\" is empty"},
        {"--password-file " + q(blank) + " status IES2100001", "holds no password (its first line is empty)"},
        {"--password-file /nonexistent status IES2100001", "cannot be opened: No such file or directory"},
        {"--password-stdin status IES2100001 </dev/null", "standard input holds no password"},
        // (A FIFO, a terminal or a device is a place acquire writes its file into, in place.)
        {"acquire IES2100001 --csv " + q(folder), "cannot write " + folder + ": it is a folder"},
        {"acquire IES2100001 --csv /nonexistent/folder/x.csv", "its folder /nonexistent/folder"},
        {"plot " + q(fifo) + " " + q(dir_ / "p.png"), "the recorded file \"" + fifo + "\" is a FIFO, not a regular file"},
        // texts
        {"info ''", "the mainframe name is empty"},
        {"info " + notUtf8, "the mainframe name is not UTF-8 text: \"\\xFF\\xFE\""},
        {"--user '' status IES2100001", "--user is empty"},
        {"--user " + notUtf8 + " status IES2100001", "--user is not UTF-8 text"},
        {"--user " + std::string(32, 'u') + " status IES2100001", "--user takes at most 31 characters"},
        {"send IES2100001 0x1F00 --string " + notUtf8, "--string takes UTF-8 text"},
    };
    for (const Case& c : cases) {
        Outcome r = Ctl(c.arguments);
        EXPECT_EQ(r.exit, kUsage) << c.arguments << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << c.arguments << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, "(korax3300ctl --help shows the usage)")) << c.arguments;
        EXPECT_EQ(r.out, "") << c.arguments;
    }
    // A driver loaded while the mainframe is attached logs its arrival at once.
    EXPECT_FALSE(Has(DriverLog(), "DeviceAttach")) << "the driver was never loaded\n" << DriverLog();
    korax3300sim::MainframeStatus status;
    ASSERT_EQ(sim_->Status(0, &status), "");
    EXPECT_TRUE(status.requestsSeen.empty());
    EXPECT_EQ(status.reboots, 0u);

    // The same values, good, are taken (with their units).
    Outcome good = Ctl("reboot IES2100001 --wait 1min");
    EXPECT_EQ(good.exit, kOk) << good.err;
    EXPECT_TRUE(Has(DriverLog(), "DeviceAttach")) << "a run that reaches the driver shows in its log";
}

}  // namespace
