// Clocks and time: the tick counter used for time-outs and log stamps, the high-resolution
// counter, the current UTC time, and Windows FILETIME values with their conversions.
//
// Ticks are milliseconds since boot on CLOCK_BOOTTIME (monotonic, and like GetTickCount it keeps
// counting through suspend). The 32-bit form wraps after about 49.7 days exactly as GetTickCount
// does; compute elapsed time as an unsigned difference (now - start) and it stays right across
// the wrap. The performance counter is nanoseconds on CLOCK_MONOTONIC.
//
// A FILETIME is here an int64: 100-nanosecond intervals since 1 January 1601 UTC (the
// comrt FILETIME struct is its two halves). Values before 1601 are negative and are refused by
// the conversions to calendar time, as Windows refuses them.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <ctime>

namespace os {

// Milliseconds since boot, wrapping at 2^32 (GetTickCount).
uint32_t GetTickCount();
// Milliseconds since boot (GetTickCount64).
uint64_t GetTickCount64();

// High-resolution counter and its ticks per second (QueryPerformanceCounter/-Frequency).
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// Calendar time, field for field as the Windows SYSTEMTIME.
struct SystemTime {
    uint16_t wYear = 1601;        // 1601 ... 30827
    uint16_t wMonth = 1;          // 1 ... 12
    uint16_t wDayOfWeek = 1;      // 0 = Sunday ... 6 = Saturday
    uint16_t wDay = 1;            // 1 ... 31
    uint16_t wHour = 0;           // 0 ... 23
    uint16_t wMinute = 0;         // 0 ... 59
    uint16_t wSecond = 0;         // 0 ... 59
    uint16_t wMilliseconds = 0;   // 0 ... 999
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline constexpr int64_t kFileTimePerSecond = 10000000LL;

// The current UTC time.
SystemTime GetSystemTime();
int64_t GetSystemTimeAsFileTime();

// Calendar time of a FILETIME; false for a negative value (before 1601).
bool FileTimeToSystemTime(int64_t fileTime, SystemTime* out);
// FILETIME of a calendar time; wDayOfWeek is ignored. False when a field is out of range
// (including 30 February and the like).
bool SystemTimeToFileTime(const SystemTime& time, int64_t* out);

// Between FILETIME and the POSIX timespec (seconds and nanoseconds since 1970; tv_nsec always
// 0 ... 999999999, also before 1970). Precision below 100 ns is dropped.
timespec FileTimeToTimespec(int64_t fileTime);
int64_t TimespecToFileTime(const timespec& ts);

// Between the int64 form and the comrt FILETIME struct.
FILETIME ToFileTimeStruct(int64_t fileTime);
int64_t FromFileTimeStruct(const FILETIME& fileTime);

// Day of the year of a calendar date, 1 January = 1, 29 February counted in leap years.
int DayOfYear(const SystemTime& time);

}  // namespace os
