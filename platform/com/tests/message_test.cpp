// Message texts: standard codes, system errors, module tables and languages.
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Follows result codes to their texts through FormatMessageW, MessageText and MessageTextFor, and
// between errno values and HRESULTs. Format wraps FormatMessageW and returns just the characters
// it reports, so an empty string means that no text was found or that it did not fit. The
// ModuleTable fixture adds a message table under a key of its own, which lets tests compare module
// texts, system texts and language choice. FormatMessageW ends its texts with CR LF, while the two
// comrt functions return them without it.
std::u16string Format(DWORD flags, const void* source, HRESULT hr, LANGID lang, DWORD size = 512) {
    // A size of 0 still gets one element, so there is a buffer to point at, while the call is told
    // the true size.
    std::vector<char16_t> buf(size ? size : 1);
    const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, static_cast<DWORD>(hr), lang,
                                   buf.data(), size, nullptr);
    return std::u16string(buf.data(), n);
}

TEST(MessageText, StandardCodesAndSystemErrors) {
    // An empty text marks a code that has no message; the call then yields nothing at all, not a
    // lone CR LF.
    struct {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {E_FAIL, "Unspecified error"},
        {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {E_ACCESSDENIED, "Access is denied."},
        {HRESULT_FROM_ERRNO(EACCES), "Access is denied."},       // EACCES is the same code
        {HRESULT_FROM_ERRNO(EIO), "Input/output error."},        // errno 5 is not ERROR_ACCESS_DENIED
        {HRESULT_FROM_ERRNO(EFAULT), "Bad address."},            // errno 14 is not E_OUTOFMEMORY
        {HRESULT_FROM_ERRNO(EKEYREVOKED), "Key has been revoked."},  // no Win32 counterpart
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {CONNECT_E_CANNOTCONNECT, "Connection attempt failed"},
        {DISP_E_TYPEMISMATCH, "Type mismatch."},
        {HRESULT_FROM_ERRNO(ENOENT), "No such file or directory."},
        {HRESULT_FROM_ERRNO(EBUSY), "Device or resource busy."},
        {static_cast<HRESULT>(0x8007FFFF), ""},  // no such errno
        {S_FALSE, ""},                           // 1 is not errno 1 (EPERM)
        {static_cast<HRESULT>(0x81016005), ""},  // a library's own code
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comrt::MessageText(c.hr), c.text) << std::hex << c.hr;
        const std::u16string formatted = Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.hr, 0);
        const std::u16string expect = *c.text ? comrt::Utf8ToUtf16(c.text) + u"\r\n" : u"";
        EXPECT_EQ(formatted, expect) << std::hex << c.hr << ": FormatMessageW ends texts with CR LF";
    }
}

TEST(MessageText, BufferTooSmallGivesNothing) {
    // The text needs 17 + 2 + 1 = 20 elements. With 19 the result is empty rather than cut short.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, E_FAIL, 0, 19), u"") << "17 characters, CR LF and NUL";
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, E_FAIL, 0, 20), u"Unspecified error\r\n");
    // A null buffer gives 0 even though the size claims 100 elements.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, E_FAIL, 0, nullptr, 100, nullptr), 0u);
}

// MAKELANGID puts the sublanguage above the low 10 bits, so German is 0x0407, US English 0x0409
// and UK English 0x0809: the two English values share only their primary part.
constexpr LANGID kGerman = MAKELANGID(0x07, SUBLANG_DEFAULT);
constexpr LANGID kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
constexpr LANGID kEnglishUK = MAKELANGID(LANG_ENGLISH, 0x02);
constexpr HRESULT kCode = static_cast<HRESULT>(0x82010001u);
constexpr HRESULT kAnyLanguageCode = static_cast<HRESULT>(0x82010002u);

// The entry with language 0 matches every request, and its text already ends in CR LF, which must
// not be doubled. The E_FAIL entry competes with the system's text for the same code.
const comrt::MessageTableEntry kTable[] = {
    {static_cast<DWORD>(kCode), kEnglishUS, u"The device did not answer."},
    {static_cast<DWORD>(kCode), kGerman, u"Das Gerät hat nicht geantwortet."},
    {static_cast<DWORD>(kAnyLanguageCode), 0, u"Any language.\r\n"},
    {static_cast<DWORD>(E_FAIL), kEnglishUS, u"The module's own text for E_FAIL."},
};

// Registers the table before each test and removes it afterwards. The key is the address of a
// member, which dies with the fixture, so an entry left behind would be keyed by an address that
// something else may reuse.
class ModuleTable : public ::testing::Test {
protected:
    void SetUp() override { comrt::RegisterMessageTable(module_, kTable, std::size(kTable)); }
    void TearDown() override { comrt::UnregisterMessageTable(module_); }
    int anchor_ = 0;
    HMODULE module_ = &anchor_;  // any distinct key serves for a table registered in-process
};

TEST_F(ModuleTable, LanguagesFallBackAsAsked) {
    const DWORD module = FORMAT_MESSAGE_FROM_HMODULE;
    // A request that names a sublanguage needs that exact language; sublanguage 0 takes any entry
    // with the same primary language; 0 and the user default end at the English text. A language
    // without an entry gives nothing instead of falling back to English.
    struct {
        const char* what;
        HRESULT hr;
        LANGID lang;
        std::u16string expect;
    } cases[] = {
        {"exact language", kCode, kGerman, u"Das Gerät hat nicht geantwortet.\r\n"},
        {"any language prefers English", kCode, 0, u"The device did not answer.\r\n"},
        {"user default is English", kCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
         u"The device did not answer.\r\n"},
        {"another English is not US English", kCode, kEnglishUK, u""},
        {"a neutral sublanguage takes any English", kCode, MAKELANGID(LANG_ENGLISH, 0),
         u"The device did not answer.\r\n"},
        {"missing language", kCode, MAKELANGID(0x0C, SUBLANG_DEFAULT), u""},
        {"an entry for any language answers every request", kAnyLanguageCode, kGerman, u"Any language.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format(module, module_, c.hr, c.lang), c.expect) << c.what;
}

TEST_F(ModuleTable, ModuleComesBeforeSystem) {
    const DWORD both = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    // With both flags the module's table is asked first, and the system's text is used only for a
    // code the table lacks.
    EXPECT_EQ(Format(both, module_, E_FAIL, 0), u"The module's own text for E_FAIL.\r\n");
    EXPECT_EQ(Format(both, module_, E_INVALIDARG, 0), u"The parameter is incorrect.\r\n") << "system as fallback";
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, module_, E_INVALIDARG, 0), u"") << "module alone";
    // A request for German gets nothing from the system table, with no English substitute.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, E_FAIL, kGerman), u"") << "system texts are English";
    EXPECT_EQ(comrt::MessageTextFor(kCode, module_, kGerman), u"Das Gerät hat nicht geantwortet.");
    // The limit counts characters: "The device" is exactly 10.
    EXPECT_EQ(comrt::MessageTextFor(kCode, module_, 0, 10), u"The device") << "cut to the length asked";
    // kCode has a text only in the registered table, so without the module there is nothing to
    // find.
    EXPECT_EQ(comrt::MessageTextFor(kCode, nullptr), u"");
}

TEST(Modules, PathAndHandleOfLoadedCode) {
    std::string path;
    // The address of a function inside the runtime serves to find the library that contains it.
    ASSERT_EQ(comrt::GetModulePath(reinterpret_cast<const void*>(&FormatMessageW), &path), S_OK);
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("libcomrt"), std::string::npos) << path;
    // Loading a library that is already loaded returns the existing handle, which ModuleOf must
    // match. FreeLibrary below balances this load.
    HMODULE runtime = LoadLibraryW(comrt::Utf8ToUtf16(path).c_str());
    EXPECT_EQ(comrt::ModuleOf(reinterpret_cast<const void*>(&FormatMessageW)), runtime);
    FreeLibrary(runtime);
    // Static storage lies inside the program's own image; a variable on the stack would belong to
    // no module.
    static int local;
    ASSERT_EQ(comrt::GetModulePath(&local, &path), S_OK);
    EXPECT_NE(path.find("comrt_core_test"), std::string::npos) << "the program itself: " << path;
    EXPECT_EQ(comrt::GetModulePath(nullptr, &path), E_POINTER);
}

}  // namespace

// System errors keep the Windows numbers callers compare with, and no errno lands on a Win32
// code of another meaning.
TEST(SystemErrors, ErrnoTravelsAsItsWin32CodeOrInItsOwnRange) {
    // EFAULT is 14, and as a plain Win32 code 14 would read as E_OUTOFMEMORY (0x8007000E), so it
    // travels as 0xF000 + 14 = 0xF00E. Codes with a Win32 counterpart, such as ENOENT, use that
    // number.
    const struct {
        int err;
        HRESULT hr;
    } cases[] = {
        {ENOENT, static_cast<HRESULT>(0x80070002)},
        {EACCES, E_ACCESSDENIED},
        {ENOMEM, E_OUTOFMEMORY},
        {EINVAL, E_INVALIDARG},
        {EBUSY, static_cast<HRESULT>(0x80070020)},  // the sharing violation
        {EIO, static_cast<HRESULT>(0x8007045D)},
        {EFAULT, static_cast<HRESULT>(0x8007F00E)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HRESULT_FROM_ERRNO(c.err), c.hr) << c.err;
        // The way back must give the same errno, so no two rows may share an HRESULT.
        EXPECT_EQ(ErrnoFromHResult(c.hr), c.err) << std::hex << c.hr;
    }
    EXPECT_EQ(HRESULT_FROM_ERRNO(0), S_OK);
    // 0 means that the code carries no errno, as for a general failure or a success code.
    EXPECT_EQ(ErrnoFromHResult(E_FAIL), 0);
    EXPECT_EQ(ErrnoFromHResult(S_FALSE), 0);
}
