/*
 * Checks the date helpers built on a day-count value whose day 0 is 1899-12-30 and whose fraction
 * is the time of day. Covered are encoding and decoding, and RFC 1123 and ISO text with an
 * optional zone taken from the local bias. Also covered are the lenient RFC 1123 reader, the
 * strict three-form HTTP date reader, and Unix time and timespec conversion. The last cases cover
 * the weekday index and a per-second text cache driven by a supplied clock.
 */
#include "util/http_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

// Pins the process time zone for one test and restores the previous one.
class ScopedTimeZone
{
public:
    // Saves any previous TZ value before replacing it, and calls tzset so the C library reads the
    // new zone at once. The destructor restores the old value, or unsets TZ if there was none.
    explicit ScopedTimeZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (FOld)
            setenv("TZ", FOld->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> FOld;
};

// 1994-11-06 08:49:37, the classic HTTP example date.
TDateTime Example()
{
    return EncodeDateTime(1994, 11, 6, 8, 49, 37);
}

} // namespace

TEST(FormatRfc1123Date, FormatsWithoutZone)
{
    struct Case
    {
        const char* name;
        TDateTime value;
        const char* text;
    };
    // Formatting rounds to the millisecond and then drops the milliseconds, so 23:59:59.999 prints
    // as 23:59:59. Values outside the encodable range, such as NaN or 1e12 days, print as day 0,
    // which is Saturday 1899-12-30.
    const Case kCases[] = {
        {"example date", Example(), "Sun, 06 Nov 1994 08:49:37"},
        {"new year", EncodeDateTime(2024, 1, 1), "Mon, 01 Jan 2024 00:00:00"},
        {"fraction of a second dropped", EncodeDateTime(2023, 12, 31, 23, 59, 59, 999),
         "Sun, 31 Dec 2023 23:59:59"},
        {"leap day", EncodeDateTime(2000, 2, 29, 12, 0, 0), "Tue, 29 Feb 2000 12:00:00"},
        {"first day of 1900", EncodeDateTime(1900, 1, 1), "Mon, 01 Jan 1900 00:00:00"},
        // Before 1900 the weekday must still be right (a plain remainder of
        // a negative day count would index outside the day names).
        {"day zero", 0.0, "Sat, 30 Dec 1899 00:00:00"},
        {"before day zero", EncodeDateTime(1899, 12, 29, 6, 0, 0), "Fri, 29 Dec 1899 06:00:00"},
        {"four-digit year padding", EncodeDateTime(999, 5, 1), "Wed, 01 May 0999 00:00:00"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "Sat, 30 Dec 1899 00:00:00"},
        {"far future", 1e12, "Sat, 30 Dec 1899 00:00:00"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatRfc1123Date(false, c.value), c.text);
    }
}

// 0.1 of a day is 8640 s, which is 02:24:00 on day 45000.
TEST(FormatRfc1123Date, RoundingToTheMillisecondCarriesIntoTheNextDay)
{
    // 0.4 ms before midnight rounds up; the weekday follows the date.
    const TDateTime almostMidnight =
        EncodeDateTime(2023, 12, 31) + (kMSecsPerDay - 0.4) / kMSecsPerDay;
    EXPECT_EQ(FormatRfc1123Date(false, almostMidnight), "Mon, 01 Jan 2024 00:00:00");
    // A time of day that binary fractions cannot hold exactly is not cut to
    // the second below.
    EXPECT_EQ(FormatRfc1123Date(false, 45000 + 0.1), "Wed, 15 Mar 2023 02:24:00");
}

TEST(DateZone, ZoneTextFollowsTheLocalBias)
{
    struct Case
    {
        const char* tz;
        std::int32_t bias;
        const char* zone;
    };
    // The bias is in minutes and positive west of UTC, as the POSIX TZ text has it: EST5 gives 300
    // and the zone text -0500, and IST-5:30 gives -330 and +0530. The formatted time is the value
    // as given with the zone appended. Converting to UTC adds bias/1440 of a day, so 08:49:37 in
    // EST5 becomes 13:49:37.
    const Case kCases[] = {
        {"UTC0", 0, "+0000"},
        {"EST5", 300, "-0500"},
        {"IST-5:30", -330, "+0530"},
        {"XYZ-14", -840, "+1400"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tz);
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(LocalTimeBias(), c.bias);
        EXPECT_EQ(FormatRfc1123Date(true, Example()),
                  std::string("Sun, 06 Nov 1994 08:49:37 ") + c.zone);
        EXPECT_EQ(FormatIsoDateTime(true, Example()), std::string("1994-11-06T08:49:37") + c.zone);
        EXPECT_DOUBLE_EQ(LocalTimeToUtc(Example()), Example() + c.bias / 1440.0);
    }
}

TEST(DateZone, NowAndNowUtcDifferByTheBias)
{
    // XYZ-3 is three hours east of UTC, so local minus UTC is 3 h, allowed to differ by one minute
    // for the time between the two readings.
    ScopedTimeZone tz("XYZ-3");
    const TDateTime utc = NowUtc();
    const TDateTime local = Now();
    // Both read the same clock within this test; three hours apart.
    EXPECT_NEAR((local - utc) * 24.0, 3.0, 1.0 / 60);
    // The UTC value converts to the same Unix second as time(), within 2 s.
    EXPECT_LE(std::llabs(DateTimeToUnix(utc) - static_cast<std::int64_t>(std::time(nullptr))), 2);
}

TEST(FormatIsoDateTime, FormatsWithoutZone)
{
    EXPECT_EQ(FormatIsoDateTime(false, Example()), "1994-11-06T08:49:37");
    EXPECT_EQ(FormatIsoDateTime(false, EncodeDateTime(2024, 1, 2, 3, 4, 5, 999)),
              "2024-01-02T03:04:05");
    EXPECT_EQ(FormatIsoDateTime(false, 0), "1899-12-30T00:00:00");
}

TEST(ParseRfc1123Date, ReadsOnlyTheFixedColumns)
{
    const TDateTime withTime = Example();
    const TDateTime midnight = EncodeDateTime(1994, 11, 6);
    struct Case
    {
        const char* name;
        const char* text;
        TDateTime value;
    };
    // The weekday and zone text are never checked. 16 characters give 0, while 17 give the date at
    // midnight. A time is added only when the text reaches the last seconds digit and that time is
    // valid; otherwise the date alone comes back. Month names are case-sensitive, and impossible
    // dates and year 0 give 0. The RFC 850 and asctime forms are not understood.
    const Case kCases[] = {
        {"full form with zone", "Sun, 06 Nov 1994 08:49:37 GMT", withTime},
        {"no zone", "Sun, 06 Nov 1994 08:49:37", withTime},
        {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", withTime},
        {"zone name not read", "Sun, 06 Nov 1994 08:49:37 PST", withTime},
        {"weekday not checked", "Xyz, 06 Nov 1994 08:49:37 GMT", withTime},
        {"exactly 16 characters", "Sun, 06 Nov 1994", 0},
        {"17 characters", "Sun, 06 Nov 1994 ", midnight},
        {"24 characters", "Sun, 06 Nov 1994 08:49:3", midnight},
        {"invalid time keeps the date", "Sun, 06 Nov 1994 25:49:37 GMT", midnight},
        {"time that is not a number", "Sun, 06 Nov 1994 ab:cd:ef GMT", midnight},
        {"RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"asctime form", "Sun Nov  6 08:49:37 1994", 0},
        {"day not a number", "Sun, xx Nov 1994 08:49:37 GMT", 0},
        {"year not a number", "Sun, 06 Nov 19x4 08:49:37 GMT", 0},
        {"month case matters", "Sun, 06 nov 1994 08:49:37 GMT", 0},
        {"month text spanning two names", "Sun, 06 anF 1994 08:49:37 GMT", 0},
        {"no such day", "Wed, 31 Feb 2024 08:49:37 GMT", 0},
        {"leap day", "Thu, 29 Feb 2024 00:00:00 GMT", EncodeDateTime(2024, 2, 29)},
        {"leap day of a common year", "Wed, 29 Feb 2023 00:00:00 GMT", 0},
        {"year zero", "Sun, 06 Nov 0000 08:49:37 GMT", 0},
        {"empty", "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(ParseRfc1123Date(c.text), c.value);
    }
}

TEST(ParseRfc1123Date, ReadsWhatFormatWrites)
{
    for (const TDateTime value :
         {Example(), EncodeDateTime(2024, 1, 1), EncodeDateTime(2038, 1, 19, 3, 14, 8),
          EncodeDateTime(9999, 12, 31, 23, 59, 59)}) {
        // Text written by the formatter, with GMT appended, reads back to the same value, up to
        // the last day of year 9999.
        const std::string text = FormatRfc1123Date(false, value) + " GMT";
        SCOPED_TRACE(text);
        EXPECT_DOUBLE_EQ(ParseRfc1123Date(text), value);
    }
}

TEST(ParseHttpDate, ReadsTheThreeFormsAndNothingElse)
{
    // 784111777 is Sun, 06 Nov 1994 08:49:37 UTC.
    struct Case
    {
        const char* name;
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    // Only the three HTTP forms are read, each exactly. The fixdate needs a two-digit day and GMT,
    // RFC 850 a full day name and a two-digit year, and asctime no zone. A day name must be a
    // known one but need not fit the date. An RFC 850 year below 70 means 20xx, so 24 gives
    // 1704067200. Second 60 reads as 59, and 16 Nov is 784111777 + 864000.
    constexpr Case kCases[] = {
        {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"asctime, blank-padded day", "Sun Nov  6 08:49:37 1994", true, 784111777},
        {"asctime, two-digit day", "Thu Nov 16 08:49:37 1994", true, 784111777 + 10 * 86400},
        {"RFC 850 year below 70 is 20xx", "Monday, 01-Jan-24 00:00:00 GMT", true, 1704067200},
        {"day name need not fit the date", "Mon, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"leap day", "Thu, 29 Feb 2024 12:00:00 GMT", true, 1709208000},
        {"leap second reads as :59", "Sat, 31 Dec 2016 23:59:60 GMT", true, 1483228799},
        {"before 1970", "Thu, 01 Jan 1960 00:00:00 GMT", true, -315619200},
        {"empty", "", false, 0},
        {"one-digit day in fixdate", "Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"no zone", "Sun, 06 Nov 1994 08:49:37", false, 0},
        {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
        {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"unknown day name", "Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"31 February", "Sat, 31 Feb 2024 08:49:37 GMT", false, 0},
        {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT", false, 0},
        {"short day name in RFC 850", "Sun, 06-Nov-94 08:49:37 GMT", false, 0},
        {"four-digit year in RFC 850", "Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
        {"asctime with zone", "Sun Nov  6 08:49:37 1994 GMT", false, 0},
        {"asctime zero-padded day", "Sun Nov 06 08:49:37 1994", true, 784111777},
        {"garbage", "yesterday", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The -1 start value shows that a refused text leaves the output untouched.
        std::int64_t seconds = -1;
        EXPECT_EQ(ParseHttpDate(c.text, seconds), c.ok);
        EXPECT_EQ(seconds, c.ok ? c.seconds : -1);
    }
}

TEST(ParseHttpDate, ReadsWhatTheDateLineWrites)
{
    const std::int64_t when = 1700000000;
    std::int64_t seconds = 0;
    ASSERT_TRUE(ParseHttpDate(FormatRfc1123Date(false, UnixToDateTime(when)) + " GMT", seconds));
    EXPECT_EQ(seconds, when);
}

TEST(DateEncoding, DayNumbersOfKnownDates)
{
    struct Case
    {
        const char* name;
        int year, month, day;
        TDateTime value;
    };
    // Day numbers count from 1899-12-30: the Unix epoch is day 25569, and the day before day zero
    // is -1.
    const Case kCases[] = {
        {"day zero", 1899, 12, 30, 0},         {"unix epoch", 1970, 1, 1, 25569},
        {"first day", 1, 1, 1, -693593},       {"last day", 9999, 12, 31, 2958465},
        {"day before zero", 1899, 12, 29, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(EncodeDateTime(c.year, c.month, c.day), c.value);
        const TDateTimeParts p = DecodeDateTime(c.value);
        EXPECT_EQ(p.Year, c.year);
        EXPECT_EQ(p.Month, c.month);
        EXPECT_EQ(p.Day, c.day);
    }
}

TEST(DateEncoding, InvalidPartsAreRefused)
{
    // A refused set of parts leaves the output at 42, and EncodeDateTime gives 0 for a date that
    // does not exist.
    TDateTime value = 42;
    EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, value));
    EXPECT_FALSE(TryEncodeDateTime(2024, 13, 1, 0, 0, 0, 0, value));
    EXPECT_FALSE(TryEncodeDateTime(10000, 1, 1, 0, 0, 0, 0, value));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, value));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 60, 0, 0, value));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 0, 0, 1000, value));
    EXPECT_DOUBLE_EQ(value, 42);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2023, 2, 29), 0);
}

TEST(DateEncoding, TimeOfDayBeforeDayZeroCountsAwayFromZero)
{
    // Before day zero, the time of day extends the value away from zero. Day -1 plus 6 h is -1.25,
    // not -0.75, and decoding it gives back 29 Dec at 06:00.
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0), -1.25);
    const TDateTimeParts p = DecodeDateTime(-1.25);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 6);
}

TEST(DateEncoding, DecodeRoundsToTheMillisecond)
{
    // Decoding rounds to the nearest millisecond, so the encoded 250 comes back as 250 despite the
    // floating day fraction.
    const TDateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 6, 30, 13, 45, 10, 250));
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, 6);
    EXPECT_EQ(p.Day, 30);
    EXPECT_EQ(p.Hour, 13);
    EXPECT_EQ(p.Minute, 45);
    EXPECT_EQ(p.Second, 10);
    EXPECT_EQ(p.Millisecond, 250);
}

TEST(UnixTime, ConvertsBothWays)
{
    struct Case
    {
        const char* name;
        std::int64_t seconds;
        TDateTime value;
    };
    // -86400 - 3600 is one day and one hour before the epoch, 1969-12-30 23:00; 4102444800 lies
    // past the 32-bit range of seconds.
    const Case kCases[] = {
        {"epoch", 0, 25569},
        {"example date", 784111777, Example()},
        {"before the epoch", -86400 - 3600, EncodeDateTime(1969, 12, 30, 23, 0, 0)},
        {"past 2038", 4102444800, EncodeDateTime(2100, 1, 1)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(UnixToDateTime(c.seconds), c.value, 1e-9);
        EXPECT_EQ(DateTimeToUnix(c.value), c.seconds);
        const timespec ts = DateTimeToTimespec(c.value);
        EXPECT_EQ(ts.tv_sec, c.seconds);
        EXPECT_EQ(ts.tv_nsec, 0);
    }
}

TEST(UnixTime, KeepsFractionsOfASecond)
{
    timespec ts{};
    ts.tv_sec = 784111777;
    ts.tv_nsec = 500000000;
    // Half a second survives the trip to the day value and back, to the nanosecond.
    const TDateTime value = TimespecToDateTime(ts);
    EXPECT_NEAR(value, Example() + 0.5 / kSecondsPerDay, 1e-9);
    const timespec back = DateTimeToTimespec(value);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);
    EXPECT_EQ(back.tv_nsec, ts.tv_nsec);
    // Nanoseconds beyond a second and below zero normalise.
    EXPECT_NEAR(UnixToDateTime(10, 1500000000), UnixToDateTime(11, 500000000), 1e-12);
    EXPECT_NEAR(UnixToDateTime(10, -500000000), UnixToDateTime(9, 500000000), 1e-12);
}

TEST(DayOfWeekIndex, MondayIsZero)
{
    // Monday is 0 and Sunday 6. 2024-01-01 was a Monday, the example date is a Sunday, and day
    // zero is a Saturday, so it gives 5.
    EXPECT_EQ(DayOfWeekIndex(EncodeDateTime(2024, 1, 1)), 0);
    EXPECT_EQ(DayOfWeekIndex(Example()), 6);
    EXPECT_EQ(DayOfWeekIndex(0), 5);
    EXPECT_EQ(DayOfWeekIndex(EncodeDateTime(1, 1, 1)), 0);
}

TEST(THttpDateCache, TextFollowsTheClockSecond)
{
    TDateTime clock = Example();
    // The clock lambda reads the local variable by reference, so each case sets the time the cache
    // sees on its next call.
    THttpDateCache cache([&] { return clock; });
    const double ms = 1.0 / kMSecsPerDay;
    // Each step moves the clock and names the text the cache must give: the
    // one FormatRfc1123Date gives for that instant, rounding included.
    struct Case
    {
        const char* name;
        TDateTime value;
        const char* text;
    };
    // The text must always equal the formatted instant, so the cache cannot keep one second's text
    // for every value inside that second. 1999.6 ms rounds to 2000 ms and gives :39. A clock set
    // back gives an earlier second, and 0.4 ms before midnight gives the next day.
    const Case kCases[] = {
        {"first call", Example(), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"same second, later", Example() + 999 * ms, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"next second", Example() + 1000 * ms, "Sun, 06 Nov 1994 08:49:38 GMT"},
        {"rounds up into the next second", Example() + 1999.6 * ms,
         "Sun, 06 Nov 1994 08:49:39 GMT"},
        {"clock set back", Example() - 1000 * ms, "Sun, 06 Nov 1994 08:49:36 GMT"},
        {"rounds into the next day", EncodeDateTime(2024, 1, 1) - 0.4 * ms,
         "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"a day later, same time of day", EncodeDateTime(2024, 1, 2),
         "Tue, 02 Jan 2024 00:00:00 GMT"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        clock = c.value;
        EXPECT_EQ(cache.Text(), c.text);
        EXPECT_EQ(cache.Text(), FormatRfc1123Date(false, c.value) + " GMT");
    }
}

TEST(THttpDateCache, SystemClockTextIsNow)
{
    // The thread's cache gives the text of the current second; a second
    // boundary may fall between the two readings, so either side counts.
    const std::string before = FormatRfc1123Date(false, NowUtc()) + " GMT";
    const std::string text = CurrentHttpDate();
    const std::string after = FormatRfc1123Date(false, NowUtc()) + " GMT";
    EXPECT_TRUE(text == before || text == after) << text;
}
