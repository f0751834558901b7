// Dates as the device's calibration information carries them: the text "%02d-%02d-%4d" of
// day, month and year; automation dates are days since 30 December 1899.
#pragma once

#include <comrt/types.h>

#include <string_view>

namespace korax3300 {

// The automation date of a day; false for a day that does not exist or a year outside 100 to 9999.
bool DayMonthYearToDate(int day, int month, int year, DATE* date);
// Parses "dd-mm-yyyy"; false (and *date untouched) when the text is not such a date.
bool ParseDateText(std::u16string_view text, DATE* date);

}  // namespace korax3300
