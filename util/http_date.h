#pragma once
// Date-time values and the HTTP date texts.
//
// A TDateTime is a day count: whole days since 1899-12-30, the fraction is
// the time of day (one second = 1/86400). The value 0 means "no date". For
// days before 1899-12-30 the whole part is negative and the fraction is still
// the time of day, counted away from zero (-1.25 is 1899-12-29 06:00).
//
// Every routine here but the Date cache is stateless, and none throws: a
// text that cannot be read gives 0, a value outside the years 1 to 9999 (or
// not a number) is treated as day 0.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

using TDateTime = double;

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kMSecsPerDay = 86400000.0;
// Day count of 1970-01-01, the start of the Unix clock.
inline constexpr double kUnixDateDelta = 25569.0;

// The broken-down form of a TDateTime.
struct TDateTimeParts
{
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// Minutes to add to local time to get UTC (east of Greenwich is negative),
// for the zone state in effect now, whatever date is being converted.
[[nodiscard]] std::int32_t LocalTimeBias();

// local + LocalTimeBias() / 1440.
[[nodiscard]] TDateTime LocalTimeToUtc(TDateTime local);

// "Sun, 06 Nov 1994 08:49:37"; with withZone set, " +0100" style zone text
// follows. Fractions of a second are dropped. The HTTP server appends " GMT".
[[nodiscard]] std::string FormatRfc1123Date(bool withZone, TDateTime value);

// Reads the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT", one-digit day
// allowed); the zone name is not read and no zone correction is applied.
// Anything else, RFC 850 and asctime forms included, gives 0.
[[nodiscard]] TDateTime ParseRfc1123Date(std::string_view text);

// Reads an HTTP-date in any of its three forms, each with exactly the
// blanks shown, into whole seconds of the Unix clock:
//
//     Sun, 06 Nov 1994 08:49:37 GMT      IMF-fixdate
//     Sunday, 06-Nov-94 08:49:37 GMT     RFC 850 (two-digit year: 70-99 is
//                                        19xx, 00-69 is 20xx)
//     Sun Nov  6 08:49:37 1994           asctime (day padded with a blank)
//
// The day name must be a day name; whether it fits the date is not checked.
// False, and unixSeconds untouched, for anything else: a condition with an
// unreadable date is ignored.
[[nodiscard]] bool ParseHttpDate(std::string_view text, std::int64_t& unixSeconds);

// "1994-11-06T08:49:37"; with withZone set, "+0100" style zone text follows
// directly.
[[nodiscard]] std::string FormatIsoDateTime(bool withZone, TDateTime value);

// The current time, local and UTC.
[[nodiscard]] TDateTime Now();
[[nodiscard]] TDateTime NowUtc();

// The value of an answer's Date line, "Sun, 06 Nov 1994 08:49:37 GMT": the
// FormatRfc1123Date text (no zone) of what the clock says, followed by
// " GMT". Every answer asks for it while the text changes once a second, so
// the text is built when the clock's second differs from the one it was
// built for, and handed out again until then.
class THttpDateCache
{
public:
    using TClock = std::function<TDateTime()>;

    // The clock gives the current time in UTC.
    explicit THttpDateCache(TClock clock = NowUtc) : FClock(std::move(clock)) {}

    // The text for the clock's current second; it stays valid until the
    // next call.
    [[nodiscard]] const std::string& Text();

private:
    TClock FClock;
    bool FValid = false;
    std::int64_t FSecond = 0; // the second FText was built for
    std::string FText;
};

// The calling thread's THttpDateCache on the system clock: the Date value of
// an answer sent now.
[[nodiscard]] const std::string& CurrentHttpDate();

// Builds a day count; false (and value untouched) when the parts do not form
// a valid date and time (year 1..9999, hour 0..23, minute and second 0..59,
// millisecond 0..999).
[[nodiscard]] bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                     int millisecond, TDateTime& value);
// Same, giving 0 for invalid parts.
[[nodiscard]] TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0, int millisecond = 0);

// Splits a day count, rounded to the millisecond. Values outside the years 1
// to 9999 or not finite decode as day 0 (1899-12-30 00:00:00).
[[nodiscard]] TDateTimeParts DecodeDateTime(TDateTime value);

// Day of the week, 0 = Monday ... 6 = Sunday.
[[nodiscard]] int DayOfWeekIndex(TDateTime value);

// Conversions from and to the Unix clock (seconds since 1970-01-01, no zone
// applied: UTC in, UTC out).
[[nodiscard]] TDateTime UnixToDateTime(std::int64_t seconds, std::int64_t nanoseconds = 0);
[[nodiscard]] TDateTime TimespecToDateTime(const struct timespec& ts);
// Whole seconds, rounded to the millisecond first and then down.
[[nodiscard]] std::int64_t DateTimeToUnix(TDateTime value);
[[nodiscard]] struct timespec DateTimeToTimespec(TDateTime value);
