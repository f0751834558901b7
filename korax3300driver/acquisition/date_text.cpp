// Calibration dates (see date_text.h).
#include "acquisition/date_text.h"

#include "transport/settings_reply.h"

#include <comrt/bstr.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace korax3300 {

// Turns the four texts of a calibration information reply into automation dates and laboratory
// names. ReadCalibrationInfo reads all four settings first, so a failed read returns before an
// output is written. It then has ParseDateText check the form of the two date texts, and
// ParseDateText leaves the calendar check and the day count to DayMonthYearToDate.
bool DayMonthYearToDate(int day, int month, int year, DATE* date) {
    using namespace std::chrono;
    if (year < 100 || year > 9999) return false;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    if (!ymd.ok()) return false;
    // Day 0 of automation dates: 1 January 1900 lies two days later and gives 2.
    constexpr year_month_day epoch{std::chrono::year(1899), December, std::chrono::day(30)};
    *date = double((sys_days(ymd) - sys_days(epoch)).count());
    return true;
}

bool ParseDateText(std::u16string_view text, DATE* date) {
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F) return false;
        narrow.push_back(char(c));
    }
    int d = 0, m = 0, y = 0, used = 0;
    // %n does not count towards the result, hence 3. It stores the characters consumed, so
    // "01-02-2020x" is refused: used is 10, the size 11.
    if (std::sscanf(narrow.c_str(), "%2d-%2d-%4d%n", &d, &m, &y, &used) != 3 || size_t(used) != narrow.size())
        return false;
    return DayMonthYearToDate(d, m, y, date);
}

HRESULT ReadCalibrationInfo(CSettingsReply& reply, LONG mask, DATE* calibrationDate, LONG* calibrationDateConflict,
                            DATE* verificationDate, LONG* verificationDateConflict, BSTR* calibrationLab,
                            LONG* calibrationLabConflict, BSTR* verificationLab, LONG* verificationLabConflict) {
    comrt::BStr texts[4];
    VARIANT_BOOL conflicts[4] = {};
    for (int i = 0; i < 4; ++i)
        if (HRESULT hr = reply.ReadSetting(1u << i, texts[i].GetAddressOf(), &conflicts[i]); FAILED(hr)) return hr;
    DATE dates[2] = {0, 0};
    // The result can be ignored: a failed parse leaves the 0 set above.
    for (int i = 0; i < 2; ++i) ParseDateText(comrt::View(texts[i].Get()), &dates[i]);
    DATE* dateOut[2] = {calibrationDate, verificationDate};
    BSTR* labOut[2] = {calibrationLab, verificationLab};
    LONG* conflictOut[4] = {calibrationDateConflict, verificationDateConflict, calibrationLabConflict,
                            verificationLabConflict};
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1 << i))) continue;
        if (i < 2 && dateOut[i]) *dateOut[i] = dates[i];
        // Detach passes the string to the caller, who must free it.
        if (i >= 2 && labOut[i - 2]) *labOut[i - 2] = texts[i].Detach();
        if (conflictOut[i]) *conflictOut[i] = conflicts[i] ? 1 : 0;
    }
    return S_OK;
}

}  // namespace korax3300
