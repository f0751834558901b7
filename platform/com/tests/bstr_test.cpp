// BSTR allocation and UTF-8/UTF-16 conversion.
#include <comrt/bstr.h>

#include <gtest/gtest.h>

namespace {

TEST(Bstr, LengthPrefixAndTerminator) {
    BSTR b = SysAllocString(u"abc");
    ASSERT_NE(b, nullptr);
    // Length is counted in 16-bit units and byte length in bytes, so "abc" gives 3 and 6; neither
    // includes the terminator.
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[3], u'\0');
    SysFreeString(b);

    // Embedded NULs are part of the string; the length, not the terminator, says where it ends.
    BSTR z = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(z), 3u);
    EXPECT_EQ(comrt::View(z), std::u16string_view(u"a\0b", 3));
    SysFreeString(z);
}

TEST(Bstr, NullIsEmptyForReaders) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_TRUE(comrt::View(nullptr).empty());
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Bstr, OddByteLengthKeepsItsSizeAndTerminates) {
    BSTR b = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    // Three bytes hold one whole 16-bit unit, 3 / 2 = 1, and a spare byte. The terminator has to
    // follow the third byte, not the last whole unit.
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(reinterpret_cast<const char*>(b)[3], '\0');
    SysFreeString(b);
}

TEST(Bstr, ReallocFromItsOwnText) {
    BSTR b = SysAllocString(u"hello world");
    // The old string may be freed only after the five characters from offset 6 have been copied,
    // or the source would be gone.
    ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));  // source inside the old string
    EXPECT_EQ(comrt::View(b), u"world");
    ASSERT_TRUE(SysReAllocString(&b, u"x"));
    EXPECT_EQ(comrt::View(b), u"x");
    SysFreeString(b);
}

TEST(Bstr, HolderCopiesAndMoves) {
    comrt::BStr a = comrt::BStr::FromUtf8("grüße");
    comrt::BStr b = a;
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_EQ(b.Utf8(), "grüße");
    comrt::BStr c = std::move(a);
    EXPECT_EQ(a.Get(), nullptr);
    // The text has 5 UTF-16 units, although ü and ß take two bytes each and make it 7 bytes in
    // UTF-8.
    EXPECT_EQ(c.Length(), 5u);
}

struct Utf8Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf, ConvertsBothWaysAndReplacesInvalidInput) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence at the end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated sequence before ascii", "\xE2\x82z", u"\uFFFDz"},
        {"overlong encoding of '/'", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
    };
    // The number of replacement characters matters as well: a sequence that is cut short gives
    // one, as does a complete one that encodes a forbidden value. In C0 AF neither byte can start
    // a sequence, so each gives its own.
    for (const auto& c : cases) {
        EXPECT_EQ(comrt::Utf8ToUtf16(c.utf8), c.utf16) << c.what;
    }
    EXPECT_EQ(comrt::Utf16ToUtf8(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
    EXPECT_EQ(comrt::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD") << "unpaired surrogate";
}

}  // namespace
