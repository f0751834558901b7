// Fixtures of the driverdefs tests: a private temporary folder, a private registry file, the
// path of the built libSorvaneDriver.so, and text forms of type-library items for messages.
#pragma once

#include <comrt/bstr.h>
#include <comrt/typeinfo.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvane_test {

// The library under test, as built (its absolute path comes from the build).
inline std::string LibraryPath() {
    return SORVANE_DRIVER_PATH;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "driverdefs-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A test whose registry is a file of its own, in a folder of its own.
class PrivateRegistry : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv registry_{"COMRT_REGISTRY", dir_ / "registry"};
};

// The four entry points of a server library, loaded by its absolute path (RTLD_LOCAL, so two
// copies of the library keep apart).
class ServerLibrary {
public:
    explicit ServerLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return;
        }
        reg = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, "DllRegisterServer"));
        unreg = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, "DllUnregisterServer"));
        getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(handle_, "DllGetClassObject"));
        canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, "DllCanUnloadNow"));
        if (!reg || !unreg || !getClassObject || !canUnload) ADD_FAILURE() << path << " lacks an entry point";
    }
    ~ServerLibrary() {
        if (handle_) dlclose(handle_);
    }
    ServerLibrary(const ServerLibrary&) = delete;
    ServerLibrary& operator=(const ServerLibrary&) = delete;
    explicit operator bool() const { return reg && unreg && getClassObject && canUnload; }

    HRESULT (*reg)() = nullptr;
    HRESULT (*unreg)() = nullptr;
    HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*canUnload)() = nullptr;

private:
    void* handle_;
};

inline constexpr GUID kLibid = comrt::ParseGuid("{8098371E-98AD-03BF-BEF3-21B9A51D6B3E}");

inline std::string Name(ITypeInfo* info, MEMBERID memid = MEMBERID_NIL) {
    comrt::BStr name;
    if (FAILED(info->GetDocumentation(memid, name.GetAddressOf(), nullptr, nullptr, nullptr))) return "?";
    return name.Utf8();
}

}  // namespace sorvane_test
