// The fixture of the server tests: a private registry file and folder, the server registered
// from the build tree, VSSFiles made by class id, and shortcuts.
#pragma once

#include "StructuredStorage.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/errorinfo.h>
#include <comrt/message.h>
#include <comrt/storage.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vssautotest {

// Gives each test a server of its own: SetUp makes a temporary folder, points the runtime's
// registry into it, registers the built library and creates VSSFiles by class id, in that order
// because each step relies on the one before. Tests then build file paths with Path, get root
// storages from Create or Open, and fill streams with WriteStream. TearDown releases the object
// before closing the runtime and deleting the folder.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Automation : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vssauto.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // Set before the library registers itself, so its entries land in the test's folder.
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        HMODULE server = LoadLibraryW(comrt::Utf8ToUtf16(VSSSTORE_LIBRARY).c_str());
        ASSERT_NE(server, nullptr);
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IVSSFiles,
                                   reinterpret_cast<void**>(files_.GetAddressOf())),
                  S_OK);
    }
    void TearDown() override {
        // An interface pointer must not outlive CoUninitialize, so it is released here and not
        // left to the member's destructor.
        files_.Reset();
        CoUninitialize();
        std::filesystem::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static comrt::BStr B(const std::string& s) { return comrt::BStr::FromUtf8(s); }

    ComPtr<IVSSStorage> Create(const std::string& name, LONG flags = vssFlags_CreateSmallFile) {
        ComPtr<IVSSStorage> root;
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a
        // failure the caller gets a null pointer.
        EXPECT_EQ(files_->CreateStorage(B(Path(name)).Get(), static_cast<vssFlags>(flags), root.GetAddressOf()), S_OK);
        return root;
    }
    ComPtr<IVSSStorage> Open(const std::string& name, LONG flags = vssFlags_OpenStorageReadOnly) {
        ComPtr<IVSSStorage> root;
        EXPECT_EQ(files_->OpenStorage(B(Path(name)).Get(), static_cast<vssFlags>(flags), root.GetAddressOf()), S_OK);
        return root;
    }
    static void WriteStream(IVSSStorage* storage, const std::string& name, const std::string& data) {
        ComPtr<IVSSStream> s;
        ASSERT_EQ(storage->CreateStream(B(name).Get(), vssFlags_CreateStream, s.GetAddressOf()), S_OK);
        LONG n = 0;
        ASSERT_EQ(s->Write(reinterpret_cast<BYTE*>(const_cast<char*>(data.data())), static_cast<LONG>(data.size()), &n), S_OK);
        // A short write would still return a success code, so the count is compared too.
        ASSERT_EQ(n, static_cast<LONG>(data.size()));
    }

    std::filesystem::path dir_;
    ComPtr<IVSSFiles> files_;
};

}  // namespace vssautotest
