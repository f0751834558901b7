// Calibration dates (see date_text.h).
#include "acquisition/date_text.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace korax3300 {

bool DayMonthYearToDate(int day, int month, int year, DATE* date) {
    using namespace std::chrono;
    if (year < 100 || year > 9999) return false;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    if (!ymd.ok()) return false;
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
    if (std::sscanf(narrow.c_str(), "%2d-%2d-%4d%n", &d, &m, &y, &used) != 3 || size_t(used) != narrow.size())
        return false;
    return DayMonthYearToDate(d, m, y, date);
}

}  // namespace korax3300
