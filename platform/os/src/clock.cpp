// Tick counts, the performance counter, UTC time and FILETIME conversions; see os/clock.h.
#include "os/clock.h"

namespace os {
namespace {

// Reads the system clocks and converts between timespec, calendar fields and an int64 count of 100
// ns units since 1601-01-01. That count is the hub: GetSystemTime reads the real-time clock into
// it and then splits it into fields, and SystemTimeToFileTime builds it again from a day number
// and the time of day. The day arithmetic is relative to 1970-01-01, and kDay1601 shifts it to the
// FILETIME origin. No state is kept, and the conversions that return false leave their output
// untouched.
int64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

constexpr int64_t kTicksPerDay = 86400LL * kFileTimePerSecond;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count as months of the year before, which puts the leap day at the very
    // end of the shifted year.
    y -= m <= 2;
    // Integer division rounds towards zero, so negative years are moved down first: year -1 gives
    // era -1 and year 399 of it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: April is month 1 and starts at (153 * 1 + 2) / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term keeps day 146096, the leap day
    // that ends an era, in year 399 instead of 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: day 306 gives 1532 / 153 = 10, which is January.
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// 1601-01-01 in days since 1970-01-01.
constexpr int64_t kDay1601 = -134774;

}  // namespace

// Wraps to 0 after 2^32 ms, about 49.7 days, so differences must be taken in uint32_t.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

// CLOCK_BOOTTIME goes on counting while the machine is suspended, CLOCK_MONOTONIC does not.
uint64_t GetTickCount64() { return static_cast<uint64_t>(NowNs(CLOCK_BOOTTIME) / 1000000); }

int64_t QueryPerformanceCounter() { return NowNs(CLOCK_MONOTONIC); }

int64_t QueryPerformanceFrequency() { return 1000000000LL; }

int64_t GetSystemTimeAsFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimespecToFileTime(ts);
}

SystemTime GetSystemTime() {
    SystemTime st;
    FileTimeToSystemTime(GetSystemTimeAsFileTime(), &st);
    return st;
}

bool FileTimeToSystemTime(int64_t fileTime, SystemTime* out) {
    if (fileTime < 0 || out == nullptr)
        return false;
    const int64_t days = fileTime / kTicksPerDay;
    const int64_t rest = fileTime % kTicksPerDay;
    int64_t year = 0;
    int month = 0, day = 0;
    CivilFromDays(days + kDay1601, &year, &month, &day);
    const int64_t ms = rest / 10000;
    // The largest int64 count falls in the year 30828, so the year fits 16 bits.
    out->wYear = static_cast<uint16_t>(year);
    out->wMonth = static_cast<uint16_t>(month);
    out->wDay = static_cast<uint16_t>(day);
    out->wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    out->wHour = static_cast<uint16_t>(ms / 3600000);
    out->wMinute = static_cast<uint16_t>(ms / 60000 % 60);
    out->wSecond = static_cast<uint16_t>(ms / 1000 % 60);
    out->wMilliseconds = static_cast<uint16_t>(ms % 1000);
    return true;
}

bool SystemTimeToFileTime(const SystemTime& t, int64_t* out) {
    // The month is checked before DaysInMonth uses it as an array index.
    if (out == nullptr || t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 ||
        t.wDay < 1 || t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 ||
        t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999)
        return false;
    const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kDay1601;
    const int64_t ms = ((t.wHour * 60LL + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
    *out = days * kTicksPerDay + ms * 10000;
    return true;
}

timespec FileTimeToTimespec(int64_t fileTime) {
    const int64_t unix100ns = fileTime - kFileTimeUnixEpoch;
    int64_t sec = unix100ns / kFileTimePerSecond;
    int64_t rem = unix100ns % kFileTimePerSecond;
    // One unit before 1970 gives sec 0 and rem -1, which become -1 and 9999999.
    if (rem < 0) {  // floor, so that tv_nsec stays positive before 1970
        rem += kFileTimePerSecond;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

int64_t TimespecToFileTime(const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * kFileTimePerSecond + ts.tv_nsec / 100 +
           kFileTimeUnixEpoch;
}

FILETIME ToFileTimeStruct(int64_t fileTime) {
    const auto u = static_cast<uint64_t>(fileTime);
    return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

int64_t FromFileTimeStruct(const FILETIME& ft) {
    // The high half is widened first, because shifting a 32-bit value by 32 is undefined.
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int DayOfYear(const SystemTime& t) {
    if (t.wMonth < 1 || t.wMonth > 12)
        return 0;
    int day = t.wDay;
    for (int m = 1; m < t.wMonth; ++m)
        day += DaysInMonth(t.wYear, m);
    return day;
}

}  // namespace os
