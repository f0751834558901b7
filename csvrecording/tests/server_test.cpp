// libCsvRecording.so as a client meets it: self-registration into a private registry, creation
// by class id and by ProgID, the recording interface on the same object, IDispatch through the
// registered SorvaneRecording type library, and unregistration.
#include <SorvaneRecording.h>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/dispatch.h>
#include <comrt/server.h>
#include <comrt/variant.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs the built server through the COM runtime instead of linking to its classes. The fixture
// makes a temporary directory, points the registry there, then loads the library and calls its
// registration entry point, so the test body can create objects at once. The test keeps to one
// order: create, drive through IDispatch, release, unregister, and then see creation refused.
class CsvServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "csvserver.XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable buffer of a local string.
        dir_ = mkdtemp(pattern.data());
        // Set before the library is loaded and registered, so that both work on the private
        // registry.
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        server_ = LoadLibraryW(comrt::Utf8ToUtf16(CSV_RECORDING_LIBRARY).c_str());
        ASSERT_NE(server_, nullptr);
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    HMODULE server_ = nullptr;
};

TEST_F(CsvServer, CreatedByClassIdAndDrivenThroughIDispatch) {
    ComPtr<ICsvRecording> csv;
    ASSERT_EQ(CoCreateInstance(CLSID_CsvRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ICsvRecording,
                               reinterpret_cast<void**>(csv.GetAddressOf())),
              S_OK);
    ComPtr<IRecording> recording;
    EXPECT_EQ(csv->QueryInterface(IID_PPV_ARGS(recording.GetAddressOf())), S_OK) << "the recording interface";

    // FilePath put and get by name through IDispatch, as a script client would.
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(csv->QueryInterface(IID_PPV_ARGS(dispatch.GetAddressOf())), S_OK);
    std::u16string name = u"FilePath";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    comrt::Variant path = comrt::Variant::Str(u"/tmp/x.csv");
    // A property put passes its new value as a named argument with the id DISPID_PROPERTYPUT,
    // hence one argument of which one is named.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&path, &named, 1, 1};
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    comrt::BStr got;
    ASSERT_EQ(csv->get_FilePath(got.GetAddressOf()), S_OK);
    EXPECT_EQ(got.Utf8(), "/tmp/x.csv");

    CLSID byProgId{};
    EXPECT_EQ(CLSIDFromProgID(u"Sorvane.CsvRecording", &byProgId), S_OK);
    EXPECT_EQ(byProgId, CLSID_CsvRecording);
    // The interfaces are let go before unregistration; csv is also filled again by the creation
    // attempt below.
    csv.Reset();
    recording.Reset();
    dispatch.Reset();

    auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(server_, "DllUnregisterServer"));
    ASSERT_NE(unreg, nullptr);
    EXPECT_EQ(unreg(), S_OK);
    // The library is still loaded here, so the refusal comes from the removed registration and not
    // from a missing file.
    EXPECT_EQ(CoCreateInstance(CLSID_CsvRecording, nullptr, CLSCTX_INPROC_SERVER, IID_ICsvRecording,
                               reinterpret_cast<void**>(csv.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
