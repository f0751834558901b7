// Registration of the SorvaneDriver type library by libSorvaneDriver.so: through regsvr as an
// administrator or installer runs it, and through the entry points themselves for what regsvr
// does not show (the ".tlb" fallback, per-user registration, failures, class objects). Every
// test has a registry of its own.
#include "test_support.h"

#include <comrt/registry.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sorvane_test::kLibid;
using sorvane_test::LibraryPath;
using sorvane_test::ServerLibrary;

const std::string kLibraryKey = "TypeLib\\{8098371E-98AD-03BF-BEF3-21B9A51D6B3E}";

GUID FamilyGuid(uint16_t nnnn) {
    return GUID{0x8098371E, 0x98AD, nnnn, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};
}

std::string RegisteredPath() {
    comrt::BStr path;
    if (FAILED(QueryPathOfRegTypeLib(kLibid, 1, 0, 0x0409, path.GetAddressOf()))) return "<not registered>";
    return path.Utf8();
}

// Interface keys that name this library.
int InterfaceKeysOfLibrary() {
    int n = 0;
    for (const std::string& iid : comrt::registry::SubKeys("Interface"))
        if (comrt::registry::GetValue("Interface\\" + iid + "\\TypeLib") == "{8098371E-98AD-03BF-BEF3-21B9A51D6B3E}")
            ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SorvaneRegistration : public sorvane_test::PrivateRegistry {
protected:
    std::string RegistryText() const { return ReadFile(dir_ / "registry"); }
};

#ifdef REGSVR
int Regsvr(const std::string& args) {
    const std::string command = std::string(REGSVR) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What an installer does: register, register again (an update), unregister.
TEST_F(SorvaneRegistration, RegsvrRegistersOnceAndUnregisters) {
    ASSERT_EQ(comrt::registry::SetValue("Unrelated\\Key", "", "kept"), S_OK);

    ASSERT_EQ(Regsvr(LibraryPath()), 0);
    EXPECT_EQ(RegisteredPath(), LibraryPath());
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(kLibid, 1, 0, 0, lib.GetAddressOf()), S_OK);
    const std::string once = RegistryText();
    const int interfaces = InterfaceKeysOfLibrary();
    EXPECT_EQ(interfaces, 50);  // every dual and event interface of the library

    ASSERT_EQ(Regsvr(LibraryPath()), 0);
    EXPECT_EQ(RegistryText(), once);
    EXPECT_EQ(comrt::registry::SubKeys(kLibraryKey), std::vector<std::string>{"1.0"});
    EXPECT_EQ(InterfaceKeysOfLibrary(), interfaces);

    ASSERT_EQ(Regsvr("-u " + LibraryPath()), 0);
    EXPECT_FALSE(comrt::registry::KeyExists(kLibraryKey));
    EXPECT_EQ(InterfaceKeysOfLibrary(), 0);
    ComPtr<ITypeLib> gone;
    EXPECT_EQ(LoadRegTypeLib(kLibid, 1, 0, 0, gone.GetAddressOf()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(comrt::registry::GetValue("Unrelated\\Key"), "kept");
}
#endif

// The library serves no class: not the family's standard classes, not any other, whatever
// interface is asked for.
TEST_F(SorvaneRegistration, NoClassObjectIsAvailable) {
    ServerLibrary server(LibraryPath());
    ASSERT_TRUE(server);
    const CLSID classes[] = {FamilyGuid(0x038E), FamilyGuid(0x0391), FamilyGuid(0x03AC),
                             FamilyGuid(0x0501), GUID_NULL,          kLibid};
    const IID interfaces[] = {IID_IClassFactory, IID_IUnknown};
    for (const CLSID& clsid : classes)
        for (const IID& iid : interfaces) {
            SCOPED_TRACE(comrt::GuidToString(clsid));
            void* out = &out;  // not null, so that clearing it shows
            EXPECT_EQ(server.getClassObject(clsid, iid, &out), CLASS_E_CLASSNOTAVAILABLE);
            EXPECT_EQ(out, nullptr);
        }
    EXPECT_EQ(server.getClassObject(FamilyGuid(0x038E), IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(server.canUnload(), S_OK);

    // Registering it registers the library and no class.
    ASSERT_EQ(server.reg(), S_OK);
    EXPECT_TRUE(comrt::registry::SubKeys("CLSID").empty());
}

// A copy of the library whose own file carries no type library registers the ".tlb" file of the
// same name beside it, under that file's path; without it, registration fails and leaves nothing.
TEST_F(SorvaneRegistration, FallsBackToTheTlbBesideTheFile) {
    const std::string stub = dir_ / "libSorvaneStub.so";
    const std::string tlb = dir_ / "libSorvaneStub.tlb";
    std::filesystem::copy_file(SORVANE_STUB_PATH, stub);
    {
        ServerLibrary server(stub);
        ASSERT_TRUE(server);
        EXPECT_TRUE(FAILED(server.reg()));
        EXPECT_FALSE(comrt::registry::KeyExists(kLibraryKey));
        EXPECT_TRUE(FAILED(server.unreg()));
    }
    std::filesystem::copy_file(LibraryPath(), tlb);
    ServerLibrary server(stub);
    ASSERT_TRUE(server);
    ASSERT_EQ(server.reg(), S_OK);
    EXPECT_EQ(RegisteredPath(), tlb);
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(kLibid, 1, 0, 0, lib.GetAddressOf()), S_OK);
    ASSERT_EQ(server.unreg(), S_OK);
    EXPECT_FALSE(comrt::registry::KeyExists(kLibraryKey));
}

// A process that asked for per-user registration gets it (in a child, since the request holds
// for the rest of the process).
TEST_F(SorvaneRegistration, PerUserWhenTheProcessAsks) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OaEnablePerUserTLibRegistration();
        ServerLibrary server(LibraryPath());
        const bool ok = server && comrt::PerUserTypeLibRegistration() && server.reg() == S_OK &&
                        RegisteredPath() == LibraryPath() && server.unreg() == S_OK &&
                        !comrt::registry::KeyExists(kLibraryKey);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A registry that cannot be written: the entry points return what the runtime's registration
// returns, unchanged.
TEST_F(SorvaneRegistration, FailureIsReturnedUnchanged) {
    const std::string blocker = dir_ / "not-a-folder";
    std::ofstream(blocker) << "x";
    sorvane_test::ScopedEnv registry("COMRT_REGISTRY", blocker + "/registry");
    ServerLibrary server(LibraryPath());
    ASSERT_TRUE(server);

    const std::u16string path = comrt::Utf8ToUtf16(LibraryPath());
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLib(path.c_str(), lib.GetAddressOf()), S_OK);
    const HRESULT direct = RegisterTypeLib(lib.Get(), path.c_str(), nullptr);
    ASSERT_TRUE(FAILED(direct));
    EXPECT_EQ(server.reg(), direct);

    const HRESULT directUnregister = UnRegisterTypeLib(kLibid, 1, 0, 0x0409, SYS_WIN64);
    ASSERT_TRUE(FAILED(directUnregister));
    EXPECT_EQ(server.unreg(), directUnregister);
}

}  // namespace
