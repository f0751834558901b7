// regsvr as a user runs it: exit codes, what it prints, what it leaves in the per-user and the
// machine-wide registry.
#include <comrt/registry.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Holds the result of one regsvr run. The status is the program's exit code, or -1 when the shell
// did not exit normally.
struct Outcome {
    int status;
    std::string output;  // stdout and stderr together
};

// Each test gets its own temporary directory and a registry path inside it. COMRT_REGISTRY is set
// in the test process and inherited by the child that popen starts, so regsvr and the
// comrt::registry calls in the tests work on the same file.
class Regsvr : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "regsvr-test-XXXXXX").string();
        // mkdtemp writes the real name over the X characters in place, so tmpl holds a usable path
        // only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Only the path is chosen here. No file is made, because later tests check that a run has
        // not created one.
        registry_ = dir_ + "/registry";
        setenv("COMRT_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("COMRT_REGISTRY");
        unsetenv("COMRT_SYSTEM_REGISTRY");
        std::filesystem::remove_all(dir_);
    }
    // The arguments go to the shell as they are, so callers must quote paths themselves. With cwd
    // "/a" the command becomes cd '/a' && 'regsvr' ARGS 2>&1, which changes the child's directory
    // but not the test's.
    Outcome RunRegsvr(const std::string& args, const std::string& cwd = {}) {
        std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "'" REGSVR "' " + args + " 2>&1";
        Outcome r{};
        FILE* p = popen(cmd.c_str(), "r");
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
        // Called only after the output is read to its end, since a child that still had text to
        // write could otherwise block on a full pipe or fail.
        const int status = pclose(p);
        // The wait status packs the exit code with other bits, so it must be unpacked before it is
        // compared with 0, 1 or 2.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    std::string dir_, registry_;
};

const std::string kServer = COMRT_TEST_SERVER;
// This must be the key that the library in kServer registers, or the KeyExists checks would look
// at the wrong place.
const std::string kClassKey = "CLSID\\{5E1F0100-0000-4000-8000-000000000001}\\InprocServer32";

TEST_F(Regsvr, RegistersAndUnregistersAndSaysSo) {
    Outcome r = RunRegsvr("'" + kServer + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("registered " + kServer), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(registry_), std::string::npos) << "names the registry it wrote: " << r.output;
    EXPECT_TRUE(comrt::registry::KeyExists(kClassKey));
    r = RunRegsvr("-u '" + kServer + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("unregistered " + kServer), std::string::npos) << r.output;
    EXPECT_FALSE(comrt::registry::KeyExists(kClassKey));
}

TEST_F(Regsvr, ARelativeArgumentIsMadeAbsolute) {
    const std::filesystem::path server(kServer);
    // The name resolves only from the library's own directory, so regsvr has to combine it with
    // its working directory.
    Outcome r = RunRegsvr("./" + server.filename().string(), server.parent_path().string());
    EXPECT_EQ(r.status, 0) << r.output;
    const auto registered = comrt::registry::GetValue(kClassKey);
    // A fatal check, because the next line dereferences the value.
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->front(), '/') << *registered;
}

TEST_F(Regsvr, FailuresAreNamedAndMakeTheExitCodeNonZero) {
    // Exit code 1 means a library could not be handled, 2 that the command line was wrong. The
    // third case expects 1 and still the word "registered": one bad library does not hide the
    // result for the good one.
    struct {
        const char* fault;
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"missing file", "'" + dir_ + "/missing.so'", 1, "cannot load"},
        {"not a server", "'" COMRT_LIBRARY "'", 1, "does not export DllRegisterServer"},
        {"one bad among good", "'" + kServer + "' '" + dir_ + "/missing.so'", 1, "registered"},
        {"no library", "", 2, "no library given"},
        {"unknown option", "-x '" + kServer + "'", 2, "unknown option -x"},
    };
    for (const auto& c : cases) {
        Outcome r = RunRegsvr(c.args);
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.fault << ": " << r.output;
    }
    // A damaged registry: the message says where, and the file is left as it was.
    {
        FILE* f = std::fopen(registry_.c_str(), "w");
        std::fputs("[CLSID\n", f);
        std::fclose(f);
    }
    Outcome r = RunRegsvr("'" + kServer + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("line 1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Invalid value for registry"), std::string::npos) << r.output;
}

TEST_F(Regsvr, HelpExplainsUsageAndVersionNamesTheSuite) {
    Outcome r = RunRegsvr("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Usage: regsvr [--system] [-u] LIB..."), std::string::npos) << r.output;
    r = RunRegsvr("--version");
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, and stderr is merged into it, so any additional line fails the
    // test.
    EXPECT_EQ(r.output, "regsvr (Korax3300 firmware suite) " KORAX_VERSION "\n");
}

// A library named by a link (an installed server's soname link) is registered under the link,
// which a package upgrade keeps, not under the file it points to.
TEST_F(Regsvr, ALibraryNamedByALinkIsRegisteredUnderTheLink) {
    const std::string link = dir_ + "/libserver.so.1";
    std::filesystem::create_symlink(kServer, link);
    Outcome r = RunRegsvr("'" + link + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(comrt::registry::GetValue(kClassKey), link);
}

// --system changes the machine-wide layer alone: what it registers every user's programs find
// under their own registry, and --system --unregister takes it away again.
TEST_F(Regsvr, SystemRegistersMachineWideAndUnregisters) {
    // The "machine" directory is not made here, so the run succeeds only if regsvr can cope with a
    // missing parent directory.
    const std::string machine = dir_ + "/machine/registry";
    setenv("COMRT_SYSTEM_REGISTRY", machine.c_str(), 1);
    Outcome r = RunRegsvr("--system '" + kServer + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("registered " + kServer + " in " + machine), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(registry_)) << "the per-user file is not written";
    EXPECT_TRUE(comrt::registry::KeyExists(kClassKey)) << "read under the per-user layer";

    // A per-user unregistration cannot take away the machine's registration.
    r = RunRegsvr("-u '" + kServer + "'");
    // Unregistering succeeds even though the per-user registry never held this class.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(comrt::registry::KeyExists(kClassKey));

    r = RunRegsvr("--system --unregister '" + kServer + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("unregistered " + kServer + " in " + machine), std::string::npos) << r.output;
    EXPECT_FALSE(comrt::registry::KeyExists(kClassKey));
    unsetenv("COMRT_SYSTEM_REGISTRY");
}

TEST_F(Regsvr, SystemWithoutAMachineWideRegistryIsRefused) {
    unsetenv("COMRT_SYSTEM_REGISTRY");  // a private registry alone has no machine-wide layer
    Outcome r = RunRegsvr("--system '" + kServer + "'");
    // A refusal counts as a failed operation (1), not as a usage error (2).
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("there is no machine-wide registry here"), std::string::npos) << r.output;
    // The refused run must not fall back to writing the per-user registry.
    EXPECT_FALSE(std::filesystem::exists(registry_));
}

}  // namespace
