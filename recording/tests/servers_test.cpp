// The recording servers (libCsvRecording.so, libHdf5Recording.so) as a client meets them:
// self-registration into a private registry, creation by class id and by ProgID, the recording
// interface on the same object, IDispatch through the registered type libraries, and
// unregistration.
#include <Hdf5Recording.h>
#include <SorvaneRecording.h>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/dispatch.h>
#include <comrt/server.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Server {
    const char* library;
    CLSID clsid;
    const char16_t* progId;
    IID file;  // the class's default interface, with FilePath
};

class RecordingServer : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "recordingserver.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The CSV server carries the recording interface's type library, which every recording's
        // IRecording dispatches through.
        for (const char* library : {CSV_RECORDING_LIBRARY, GetParam().library}) {
            server_ = LoadLibraryW(comrt::Utf8ToUtf16(library).c_str());
            ASSERT_NE(server_, nullptr);
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server_, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK);
        }
    }
    void TearDown() override {
        CoUninitialize();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    HMODULE server_ = nullptr;
};

TEST_P(RecordingServer, CreatedByClassIdAndDrivenThroughIDispatch) {
    const Server& server = GetParam();
    ComPtr<IDispatch> file;
    ASSERT_EQ(CoCreateInstance(server.clsid, nullptr, CLSCTX_INPROC_SERVER, server.file,
                               reinterpret_cast<void**>(file.GetAddressOf())),
              S_OK);
    ComPtr<IRecording> recording;
    EXPECT_EQ(file->QueryInterface(IID_PPV_ARGS(recording.GetAddressOf())), S_OK) << "the recording interface";

    // FilePath put and get by name through IDispatch, as a script client would.
    std::u16string name = u"FilePath";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    ASSERT_EQ(file->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    const std::u16string wanted = comrt::Utf8ToUtf16((dir_ / "x.dat").string());
    comrt::Variant path = comrt::Variant::Str(wanted.c_str());
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&path, &named, 1, 1};
    ASSERT_EQ(file->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    comrt::Variant got;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(file->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, got.Get(), nullptr, nullptr), S_OK);
    ASSERT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(comrt::View(got.bstrVal)), wanted);
    // ... and IRecording through its own type library.
    std::u16string entry = u"MainframeEntry";
    LPOLESTR entryNames[] = {entry.data()};
    EXPECT_EQ(recording->GetIDsOfNames(IID_NULL, entryNames, 1, 0, &id), S_OK);

    CLSID byProgId{};
    EXPECT_EQ(CLSIDFromProgID(server.progId, &byProgId), S_OK);
    EXPECT_EQ(byProgId, server.clsid);
    file.Reset();
    recording.Reset();

    auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(server_, "DllUnregisterServer"));
    ASSERT_NE(unreg, nullptr);
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_EQ(CoCreateInstance(server.clsid, nullptr, CLSCTX_INPROC_SERVER, server.file,
                               reinterpret_cast<void**>(file.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingServer,
                         ::testing::Values(Server{CSV_RECORDING_LIBRARY, CLSID_CsvRecording, u"Sorvane.CsvRecording",
                                                  IID_ICsvRecording},
                                           Server{HDF5_RECORDING_LIBRARY, CLSID_Hdf5Recording, u"Sorvane.Hdf5Recording",
                                                  IID_IHdf5Recording}),
                         [](const auto& info) { return info.index == 0 ? std::string("Csv") : std::string("Hdf5"); });

}  // namespace
