// Tick counters, UTC time and FILETIME conversions against known dates.
#include "os/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// One moment in both forms. `what` is streamed into each check, as the generated test names carry
// only an index.
struct DateCase {
    const char* what;
    int64_t fileTime;
    os::SystemTime time;  // year, month, day of week, day, hour, minute, second, ms
};

class FileTimeDates : public testing::TestWithParam<DateCase> {};

// Compares field by field, so a failure names the wrong one, then converts the expected fields
// back. The day of the week is checked only on the way out of FILETIME.
TEST_P(FileTimeDates, ConvertBothWays) {
    const DateCase& c = GetParam();
    os::SystemTime st;
    ASSERT_TRUE(os::FileTimeToSystemTime(c.fileTime, &st)) << c.what;
    EXPECT_EQ(st.wYear, c.time.wYear) << c.what;
    EXPECT_EQ(st.wMonth, c.time.wMonth) << c.what;
    EXPECT_EQ(st.wDayOfWeek, c.time.wDayOfWeek) << c.what;
    EXPECT_EQ(st.wDay, c.time.wDay) << c.what;
    EXPECT_EQ(st.wHour, c.time.wHour) << c.what;
    EXPECT_EQ(st.wMinute, c.time.wMinute) << c.what;
    EXPECT_EQ(st.wSecond, c.time.wSecond) << c.what;
    EXPECT_EQ(st.wMilliseconds, c.time.wMilliseconds) << c.what;
    int64_t back = 0;
    ASSERT_TRUE(os::SystemTimeToFileTime(c.time, &back)) << c.what;
    // A millisecond is 10000 units of 100 ns, so the remainder is taken off the expected value:
    // the leap-day case adds 1234 units and must come back without them.
    EXPECT_EQ(back, c.fileTime - c.fileTime % 10000) << c.what;  // below a millisecond is lost
}

// The cases cover the zero point, both sides of 1970 and the leap-year rules: 2024 has a February
// 29, while 1900 goes from February 28 to March 1. Days of the week count from Sunday as 0. The
// names are "case0", "case1" and so on, because gtest allows no blanks or punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Known, FileTimeDates,
    testing::Values(
        DateCase{"FILETIME zero is Monday 1601-01-01", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        DateCase{"Unix epoch, a Thursday", os::kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
        DateCase{"before 1970", os::kFileTimeUnixEpoch - 10000, {1969, 12, 3, 31, 23, 59, 59, 999}},
        DateCase{"leap day 2024, with sub-millisecond rest",
                 os::kFileTimeUnixEpoch + 1709210096789LL * 10000 + 1234, {2024, 2, 4, 29, 12, 34, 56, 789}},
        DateCase{"century not a leap year: 1900-03-01", 94405824000000000LL, {1900, 3, 4, 1, 0, 0, 0, 0}},
        DateCase{"last day of 2000", os::kFileTimeUnixEpoch + 978220800LL * 10000000, {2000, 12, 0, 31, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<DateCase>& info) { return "case" + std::to_string(info.index); });

TEST(FileTime, BadValuesAreRefused) {
    os::SystemTime st;
    EXPECT_FALSE(os::FileTimeToSystemTime(-1, &st));
    int64_t ft = 0;
    // Each entry breaks one rule: a year before 1601, February 29 in a common year, month 13, day
    // 0, hour 24 and millisecond 1000.
    const os::SystemTime bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
        {2024, 1, 0, 0, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const os::SystemTime& t : bad)
        EXPECT_FALSE(os::SystemTimeToFileTime(t, &ft)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
}

// One unit before the epoch is -100 ns. It must come out as -1 s plus 999999900 ns, since a
// timespec keeps its nanoseconds from 0 to 999999999; plain division would give 0 s and -100 ns.
TEST(FileTime, TimespecKeepsNanosecondsPositiveBefore1970) {
    const timespec before = os::FileTimeToTimespec(os::kFileTimeUnixEpoch - 1);  // 100 ns before
    EXPECT_EQ(before.tv_sec, -1);
    EXPECT_EQ(before.tv_nsec, 999999900);
    EXPECT_EQ(os::TimespecToFileTime(before), os::kFileTimeUnixEpoch - 1);
    const timespec ts{1700000000, 123456789};
    // 123456789 ns are 1234567 whole units of 100 ns; the last 89 ns are dropped.
    EXPECT_EQ(os::TimespecToFileTime(ts), os::kFileTimeUnixEpoch + 17000000001234567LL);
    const FILETIME halves = os::ToFileTimeStruct(0x01D9ABCD12345678LL);
    EXPECT_EQ(halves.dwHighDateTime, 0x01D9ABCDu);
    EXPECT_EQ(halves.dwLowDateTime, 0x12345678u);
    EXPECT_EQ(os::FromFileTimeStruct(halves), 0x01D9ABCD12345678LL);
}

TEST(Clock, NowAgreesWithTheSystemClock) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t expected =
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + os::kFileTimeUnixEpoch;
    // The tolerance of 1e7 units is one second. At this size a double is exact only to about 16
    // units, which does not matter against that margin.
    EXPECT_NEAR(static_cast<double>(os::GetSystemTimeAsFileTime()), static_cast<double>(expected), 1e7);
    const os::SystemTime st = os::GetSystemTime();
    EXPECT_GE(st.wYear, 2024);
    EXPECT_EQ(os::DayOfYear({2024, 12, 0, 31, 0, 0, 0, 0}), 366);
    EXPECT_EQ(os::DayOfYear({2023, 12, 0, 31, 0, 0, 0, 0}), 365);
    // 31 days of January, 29 of February and 1 of March make 61.
    EXPECT_EQ(os::DayOfYear({2024, 3, 0, 1, 0, 0, 0, 0}), 61);
}

TEST(Clock, TicksAndCounterAdvance) {
    // The start values are read before the sleep, so each difference below spans at least the 20
    // ms slept.
    const uint32_t t32 = os::GetTickCount();
    const uint64_t t64 = os::GetTickCount64();
    const int64_t c0 = os::QueryPerformanceCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The unsigned 32-bit difference stays right when the counter wraps, which a millisecond count
    // does after about 49.7 days.
    EXPECT_GE(static_cast<uint32_t>(os::GetTickCount() - t32), 20u);
    EXPECT_GE(os::GetTickCount64() - t64, 20u);
    // The 32-bit count is the low half of the 64-bit one: read between two wide counts, it lies
    // between their low halves (however long the thread was held up in between).
    const uint64_t before = os::GetTickCount64();
    const uint32_t narrow = os::GetTickCount();
    const uint64_t after = os::GetTickCount64();
    // Both sides are distances from `before`, so a wrap between the reads does no harm: from a low
    // half of 0xFFFFFFFE to a narrow count of 1 is 3.
    EXPECT_LE(static_cast<uint32_t>(narrow - static_cast<uint32_t>(before)), static_cast<uint32_t>(after - before));
    const int64_t ticks = os::QueryPerformanceCounter() - c0;
    EXPECT_GE(ticks, os::QueryPerformanceFrequency() / 50);  // at least 20 ms
}

}  // namespace
