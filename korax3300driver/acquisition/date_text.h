// Calibration information as the device carries it: a settings reply of four texts (calibration
// date, verification date, calibration laboratory, verification laboratory), the dates as the
// text "%02d-%02d-%4d" of day, month and year; automation dates are days since 30 December 1899.
#pragma once

#include <comrt/types.h>

#include <string_view>

namespace korax3300 {

class CSettingsReply;

// The automation date of a day; false for a day that does not exist or a year outside 100 to 9999.
bool DayMonthYearToDate(int day, int month, int year, DATE* date);
// Parses "dd-mm-yyyy"; false (and *date untouched) when the text is not such a date.
bool ParseDateText(std::u16string_view text, DATE* date);

// Reads the four values of a calibration information reply and hands out those named by mask
// (each output optional); a date that is not such a text is 0.
HRESULT ReadCalibrationInfo(CSettingsReply& reply, LONG mask, DATE* calibrationDate, LONG* calibrationDateConflict,
                            DATE* verificationDate, LONG* verificationDateConflict, BSTR* calibrationLab,
                            LONG* calibrationLabConflict, BSTR* verificationLab, LONG* verificationLabConflict);

}  // namespace korax3300
