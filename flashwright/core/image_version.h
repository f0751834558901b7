// CImageVersion: the firmware version value every part of flashwright compares and shows.
//
// Three signed numbers major.minor.build, ordered lexicographically, shown as "%d.%02d.%04d"
// ("%d.%02d" when build is 0). Parse reads the loose text of images.ini and of the version
// rules: "1.2.345" is 1, 2, 345 and shows 1.02.0345; "3.1" shows 3.01; "2" shows 2.00; ".5"
// reads as 0.00. Packed() is the value of an image's Version record.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace flashwright {

class CImageVersion {
public:
    CImageVersion() = default;
    CImageVersion(int32_t major, int32_t minor, int32_t build) { Set(major, minor, build); }

    void Set(int32_t major, int32_t minor, int32_t build);
    // Major is the leading decimal number of the text (blanks, a sign, digits; 0 without one;
    // saturated at the 32-bit range). Minor is the leading number after the first dot, and
    // build the one after the next dot; a dot at the very start of the text (or of the rest
    // after the first dot) ends the reading, leaving the remaining numbers 0.
    void Parse(std::string_view text);
    static CImageVersion FromText(std::string_view text) {
        CImageVersion v;
        v.Parse(text);
        return v;
    }

    int32_t Major() const { return major_; }
    int32_t Minor() const { return minor_; }
    int32_t Build() const { return build_; }
    const std::string& Text() const { return text_; }

    // (build << 16) | ((major & 0xFF) << 8) | (minor & 0xFF); build bits above 15 are lost.
    uint32_t Packed() const;

    friend bool operator==(const CImageVersion& a, const CImageVersion& b) {
        return a.major_ == b.major_ && a.minor_ == b.minor_ && a.build_ == b.build_;
    }
    friend std::strong_ordering operator<=>(const CImageVersion& a, const CImageVersion& b) {
        if (auto c = a.major_ <=> b.major_; c != 0) return c;
        if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
        return a.build_ <=> b.build_;
    }

private:
    int32_t major_ = 0;
    int32_t minor_ = 0;
    int32_t build_ = 0;
    std::string text_ = "0.00";
};

// The leading decimal number of a text as the C runtime's atoi reads it (leading blanks, an
// optional sign, digits), saturated at the 32-bit range; 0 when there is none.
int32_t LeadingNumber(std::string_view text);

}  // namespace flashwright
