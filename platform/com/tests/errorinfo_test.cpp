// Error information: one slot per thread, taken out by the reader.
#include <comrt/errorinfo.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Sends error descriptions into the calling thread's slot, through comrt::SetErrorInfo or an
// object made with CreateErrorInfo, and reads them back with GetErrorInfo and the IErrorInfo
// getters. The tests share one main thread, so each one leaves the slot empty at its end; a
// leftover would be the next test's first read. S_FALSE stands for an empty slot, which is a
// success code, so results are compared exactly.
constexpr IID kIid = comrt::ParseGuid("{8098371E-98AD-0194-BEF3-21B9A51D6B3E}");

std::u16string Description(IErrorInfo* info) {
    comrt::BStr d;
    EXPECT_EQ(info->GetDescription(d.GetAddressOf()), S_OK);
    return std::u16string(d.View());
}

TEST(ErrorInfo, SetInOneCallAndTakenOutOnce) {
    // The arguments come back through the getters as GUID, source, description, help file and help
    // context.
    ASSERT_EQ(
        comrt::SetErrorInfo(kIid, u"Sorvane.StructuredStorage.VSSFiles.1", u"The file was not found.", u"help.chm", 7),
        S_OK);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK);
    GUID g{};
    info->GetGUID(&g);
    EXPECT_EQ(g, kIid);
    comrt::BStr source, help;
    info->GetSource(source.GetAddressOf());
    info->GetHelpFile(help.GetAddressOf());
    DWORD ctx = 0;
    info->GetHelpContext(&ctx);
    EXPECT_EQ(source.View(), u"Sorvane.StructuredStorage.VSSFiles.1");
    EXPECT_EQ(Description(info.Get()), u"The file was not found.");
    EXPECT_EQ(help.View(), u"help.chm");
    EXPECT_EQ(ctx, 7u);

    ComPtr<IErrorInfo> again;
    EXPECT_EQ(GetErrorInfo(0, again.GetAddressOf()), S_FALSE) << "reading empties the slot";
    EXPECT_EQ(again.Get(), nullptr);
}

TEST(ErrorInfo, EachThreadHasItsOwn) {
    comrt::SetErrorInfo(kIid, u"main", u"main thread's error");
    // Both start values differ from what a working worker leaves, so a step that did not run shows
    // up as a failure.
    std::u16string seenByWorker = u"unset";
    HRESULT workerFirstRead = E_FAIL;
    std::thread worker([&] {
        ComPtr<IErrorInfo> none;
        workerFirstRead = GetErrorInfo(0, none.GetAddressOf());
        comrt::SetErrorInfo(kIid, u"worker", u"worker's error");
        ComPtr<IErrorInfo> own;
        if (GetErrorInfo(0, own.GetAddressOf()) == S_OK) seenByWorker = Description(own.Get());
    });
    // Joining first makes the worker's results complete before they are compared.
    worker.join();
    EXPECT_EQ(workerFirstRead, S_FALSE) << "a new thread starts without error information";
    EXPECT_EQ(seenByWorker, u"worker's error");
    ComPtr<IErrorInfo> mine;
    ASSERT_EQ(GetErrorInfo(0, mine.GetAddressOf()), S_OK);
    EXPECT_EQ(Description(mine.Get()), u"main thread's error");
}

TEST(ErrorInfo, SetReplacesAndNullClears) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.GetAddressOf()), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"second"));
    ComPtr<IErrorInfo> second;
    ASSERT_EQ(create.As(second), S_OK);
    // Fills the slot so that the next call has something to replace; the pointer comparison below
    // then shows that the very same object comes back.
    comrt::SetErrorInfo(kIid, u"", u"first");
    ASSERT_EQ(SetErrorInfo(0, second.Get()), S_OK);
    ComPtr<IErrorInfo> got;
    ASSERT_EQ(GetErrorInfo(0, got.GetAddressOf()), S_OK);
    EXPECT_EQ(got.Get(), second.Get());
    SetErrorInfo(0, second.Get());
    SetErrorInfo(0, nullptr);
    // got still holds the object of the first read, so it is released before it serves as output
    // again.
    EXPECT_EQ(GetErrorInfo(0, got.ReleaseAndGetAddressOf()), S_FALSE);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

}  // namespace
