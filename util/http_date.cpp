/*
 * Converts between day counts (days since 1899-12-30 held in a double), civil dates, Unix seconds
 * and the HTTP date texts. Every conversion out of a day count first goes through Split, which
 * rounds to the millisecond and maps unusable values to day 0. PartsOf and CivilFromDayNumber then
 * turn that day number into a date, so the formatters, DecodeDateTime, DayOfWeekIndex and the Unix
 * conversions all agree on the same rounded instant. Conversions into a day count go through
 * DayNumber and Combine. ParseHttpDate checks fixed column layouts strictly, while
 * ParseRfc1123Date reads its fields loosely and leaves the checking to TryEncodeDateTime.
 */
#include "util/http_date.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <time.h>

namespace {

// Three letters per name, Monday first, so a weekday index times 3 is the offset of its name.
constexpr std::string_view kDayNames = "MonTueWedThuFriSatSun";
// Three letters per name, January first, so (month - 1) times 3 is the offset of its name.
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Integer form of kMSecsPerDay, for comparing rounded millisecond counts.
constexpr std::int64_t kMSecsPerDayInt = 86400000;
// Day numbers of 0001-01-01 and of the day after 9999-12-31.
constexpr std::int64_t kFirstDay = -693593;
// Values at or past this day are outside the range that Split accepts.
constexpr std::int64_t kPastLastDay = 2958466;

bool IsLeapYear(int year)
{
    // 1900 is not a leap year and 2000 is, because of the century and 400-year exceptions.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month)
{
    // Indexed by month minus one; callers check that the month is 1..12 first.
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1899-12-30 of a proleptic Gregorian date (the civil-from-days
// pair below works in 400-year eras, so it is exact over the whole range).
std::int64_t DayNumber(int year, int month, int day)
{
    // The count uses a March-based year: January and February are months 11 and 12 of the year
    // before, so the leap day falls at its end. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy
    // 306, doe 135080, unixDays 0, result 25569.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Floor division for negative years, so that era -1 covers y from -400 to -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t unixDays = era * 146097 + doe - 719468;
    return unixDays + static_cast<std::int64_t>(kUnixDateDelta);
}

void CivilFromDayNumber(std::int64_t dayNumber, int& year, int& month, int& day)
{
    // Reverses DayNumber: shifts to days since 0000-03-01, splits them into 400-year eras of
    // 146097 days, then finds the year of the era, the day of the March-based year and the month.
    const std::int64_t z = dayNumber - static_cast<std::int64_t>(kUnixDateDelta) + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out the leap days counted so far, so the year of the era comes out as
    // 0..399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so one is added back for them.
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// A day number and a time of day as a day count. Before 1899-12-30 the time
// of day is counted away from zero, so that the whole part stays the date.
TDateTime Combine(std::int64_t dayNumber, double dayFraction)
{
    const auto whole = static_cast<double>(dayNumber);
    // Day -1 with a fraction of 0.25 gives -1.25 (1899-12-29 06:00); day 1 with 0.25 gives 1.25.
    return dayNumber < 0 ? whole - dayFraction : whole + dayFraction;
}

// Splits a day count into its day number and the milliseconds of the day,
// rounded to the millisecond. Values that are not finite or outside the years
// 1 to 9999 give day 0.
void Split(TDateTime value, std::int64_t& dayNumber, std::int64_t& msOfDay)
{
    dayNumber = 0;
    msOfDay = 0;
    // Rejects values at or below the day before 0001-01-01 and at or past the day after
    // 9999-12-31; these leave day 0 at midnight.
    if (!std::isfinite(value) || value <= static_cast<double>(kFirstDay - 1) ||
        value >= static_cast<double>(kPastLastDay))
        return;
    // trunc rather than floor keeps the whole part as the date for negative values, as Combine
    // builds them: -1.25 splits into day -1 and 21600000 ms, which is 06:00.
    const double whole = std::trunc(value);
    dayNumber = static_cast<std::int64_t>(whole);
    msOfDay = std::llround(std::fabs(value - whole) * kMSecsPerDay);
    // 23:59:59.9996 rounds up into the next day.
    if (msOfDay >= kMSecsPerDayInt) {
        msOfDay -= kMSecsPerDayInt;
        ++dayNumber;
        // Rounding past 9999-12-31 falls back to day 0 like any other value out of range.
        if (dayNumber >= kPastLastDay) {
            dayNumber = 0;
            msOfDay = 0;
        }
    }
}

TDateTimeParts PartsOf(std::int64_t dayNumber, std::int64_t msOfDay)
{
    TDateTimeParts parts;
    CivilFromDayNumber(dayNumber, parts.Year, parts.Month, parts.Day);
    // After Split, msOfDay is 0..86399999, so Hour stays within 0..23.
    parts.Hour = static_cast<int>(msOfDay / 3600000);
    parts.Minute = static_cast<int>(msOfDay / 60000 % 60);
    parts.Second = static_cast<int>(msOfDay / 1000 % 60);
    parts.Millisecond = static_cast<int>(msOfDay % 1000);
    return parts;
}

// "+0100" for a zone one hour east of Greenwich.
std::string ZoneText()
{
    // The bias is the minutes to add for UTC, so a zone east of Greenwich has a negative bias and
    // prints '+'; a zero bias prints '+' too. A bias of -330 gives a magnitude of 330 and "+0530".
    const std::int32_t bias = LocalTimeBias();
    const std::int32_t magnitude = bias < 0 ? -bias : bias;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%.2d%.2d", bias <= 0 ? "+" : "-",
                  static_cast<int>(magnitude / 60 % 100), static_cast<int>(magnitude % 60));
    return buf;
}

// A number field of a date text: optional leading blanks, then decimal
// digits only. Anything else reads as 0.
int ReadNumber(std::string_view field)
{
    // Leading blanks let " 6" read as 6. A field of blanks only, or one with any other character,
    // gives 0, which the date range checks then reject for day, month and year.
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    if (i == field.size())
        return 0;
    int value = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return 0;
        value = value * 10 + (field[i] - '0');
    }
    return value;
}

int ReadMonth(std::string_view name)
{
    // Only whole names count: "anF" spans January and February in the
    // name text but is no month.
    for (std::size_t i = 0; i + 3 <= kMonthNames.size(); i += 3)
        if (kMonthNames.substr(i, 3) == name)
            return static_cast<int>(i / 3) + 1;
    return 0;
}


// Exactly `width` decimal digits; -1 for anything else.
int StrictDigits(std::string_view text, std::size_t pos, std::size_t width)
{
    // The -1 lies outside every range the callers accept, so a field that is too short or not all
    // digits fails the later range checks.
    if (pos + width > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "hh:mm:ss" at pos; false unless it is a time of day.
bool StrictTime(std::string_view text, std::size_t pos, int& hour, int& minute, int& second)
{
    // The colons are checked here; a non-digit pair comes back as -1 and fails the range test at
    // the end.
    if (pos + 8 > text.size() || text[pos + 2] != ':' || text[pos + 5] != ':')
        return false;
    hour = StrictDigits(text, pos, 2);
    minute = StrictDigits(text, pos + 3, 2);
    second = StrictDigits(text, pos + 6, 2);
    // A leap second (60) is read as the last second of its minute.
    if (second == 60)
        second = 59;
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

constexpr std::string_view kLongDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

bool IsShortDayName(std::string_view name)
{
    // Compares exact three-letter chunks, case included, in the same way as ReadMonth.
    for (std::size_t i = 0; i + 3 <= kDayNames.size(); i += 3)
        if (kDayNames.substr(i, 3) == name)
            return true;
    return false;
}

bool StrictUnixSeconds(int year, int month, int day, int hour, int minute, int second,
                       std::int64_t& unixSeconds)
{
    // Rejects impossible dates such as 31 April or 29 February 1900; the time of day was already
    // checked by StrictTime.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    const std::int64_t days = DayNumber(year, month, day) - static_cast<std::int64_t>(kUnixDateDelta);
    // days is 64-bit, so the product and the sum are computed without overflow over the years 1 to
    // 9999.
    unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

} // namespace

std::int32_t LocalTimeBias()
{
    const std::time_t now = std::time(nullptr);
    struct tm local
    {
    };
    // Falls back to 0, that is to UTC, when the clock or the zone lookup fails.
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr)
        return 0;
    // tm_gmtoff counts seconds east of UTC, so a zone one hour east (3600) gives -60.
    return static_cast<std::int32_t>(-local.tm_gmtoff / 60);
}

TDateTime LocalTimeToUtc(TDateTime local)
{
    // There are 1440 minutes in a day, so dividing turns the bias into a day fraction: a bias of
    // -60 subtracts 1/24.
    return local + LocalTimeBias() / 1440.0;
}

std::string FormatRfc1123Date(bool withZone, TDateTime value)
{
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    // Split runs before formatting, so a value at 23:59:59.9996 prints as midnight of the next
    // day.
    Split(value, dayNumber, msOfDay);
    const TDateTimeParts p = PartsOf(dayNumber, msOfDay);
    // The weekday comes from the same rounded day as the date, so that the
    // two always agree.
    const auto weekday = static_cast<std::size_t>(((dayNumber - 2) % 7 + 7) % 7);
    char buf[64];
    // %2.2d pads the day with a zero, so day 6 prints as "06"; the 25-character text fits the
    // buffer.
    std::snprintf(buf, sizeof buf, "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d",
                  kDayNames.data() + weekday * 3, p.Day,
                  kMonthNames.data() + static_cast<std::size_t>(p.Month - 1) * 3, p.Year, p.Hour,
                  p.Minute, p.Second);
    std::string result = buf;
    if (withZone) {
        result += ' ';
        result += ZoneText();
    }
    return result;
}

TDateTime ParseRfc1123Date(std::string_view text)
{
    // Fields sit at fixed columns:
    //   Sun, 06 Nov 1994 08:49:37 GMT
    //   1234567890123456789012345
    if (text.size() <= 16)
        return 0;
    std::string s(text);
    // A one-digit day moves every later field one column left. Inserting '0' at index 5 turns
    // "Sun, 6 Nov" into "Sun, 06 Nov", so the fixed columns hold again. The length check above
    // makes index 6 readable.
    if (s[6] == ' ')
        s.insert(5, 1, '0');
    // A field that cannot be read gives 0 here, and an unknown month name gives 0;
    // TryEncodeDateTime then rejects the date and the result is 0.
    const int day = ReadNumber(std::string_view(s).substr(5, 2));
    const int month = ReadMonth(std::string_view(s).substr(8, 3));
    const int year = ReadNumber(std::string_view(s).substr(12, 4));
    TDateTime date = 0;
    if (!TryEncodeDateTime(year, month, day, 0, 0, 0, 0, date))
        return 0;
    // The time is read only when the text reaches the seconds columns. If the time fields do not
    // form a valid time, the date alone, at midnight, is returned.
    if (s.size() > 24) {
        const int hour = ReadNumber(std::string_view(s).substr(17, 2));
        const int minute = ReadNumber(std::string_view(s).substr(20, 2));
        const int second = ReadNumber(std::string_view(s).substr(23, 2));
        TDateTime withTime = 0;
        if (TryEncodeDateTime(year, month, day, hour, minute, second, 0, withTime))
            return withTime;
    }
    return date;
}

bool ParseHttpDate(std::string_view text, std::int64_t& unixSeconds)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The position of the first comma picks the form: index 3 follows a short day name, a later
    // index follows a long day name, and no comma at all means asctime.
    const std::size_t comma = text.find(',');
    if (comma == 3) {
        //   Sun, 06 Nov 1994 08:49:37 GMT
        //   01234567890123456789012345678
        if (text.size() != 29 || !IsShortDayName(text.substr(0, 3)) || text[4] != ' ' ||
            text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text.substr(25) != " GMT")
            return false;
        // A -1 from StrictDigits or a 0 from ReadMonth is left for StrictUnixSeconds to reject at
        // the end.
        day = StrictDigits(text, 5, 2);
        month = ReadMonth(text.substr(8, 3));
        year = StrictDigits(text, 12, 4);
        if (!StrictTime(text, 17, hour, minute, second))
            return false;
    } else if (comma != std::string_view::npos) {
        //   Sunday, 06-Nov-94 08:49:37 GMT
        //   (name), 01234567890123456789012 after ", "
        const std::string_view name = text.substr(0, comma);
        if (std::find(std::begin(kLongDayNames), std::end(kLongDayNames), name) ==
            std::end(kLongDayNames))
            return false;
        const std::string_view rest = text.substr(comma + 1);
        if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
            rest[10] != ' ' || rest.substr(19) != " GMT")
            return false;
        day = StrictDigits(rest, 1, 2);
        month = ReadMonth(rest.substr(4, 3));
        const int yy = StrictDigits(rest, 8, 2);
        if (yy < 0)
            return false;
        // "94" gives 1994 and "05" gives 2005.
        year = yy < 70 ? 2000 + yy : 1900 + yy;
        if (!StrictTime(rest, 11, hour, minute, second))
            return false;
    } else {
        //   Sun Nov  6 08:49:37 1994
        //   012345678901234567890123
        if (text.size() != 24 || !IsShortDayName(text.substr(0, 3)) || text[3] != ' ' ||
            text[7] != ' ' || text[10] != ' ' || text[19] != ' ')
            return false;
        month = ReadMonth(text.substr(4, 3));
        // asctime pads a one-digit day with a blank, so " 6" in columns 8 and 9 is read from
        // column 9 alone; a two-digit day starts at column 8.
        day = text[8] == ' ' ? StrictDigits(text, 9, 1) : StrictDigits(text, 8, 2);
        year = StrictDigits(text, 20, 4);
        if (!StrictTime(text, 11, hour, minute, second))
            return false;
    }
    // The date is checked once, for all three forms, after each has filled the same fields;
    // unixSeconds is written only when the check passes.
    return StrictUnixSeconds(year, month, day, hour, minute, second, unixSeconds);
}

std::string FormatIsoDateTime(bool withZone, TDateTime value)
{
    // DecodeDateTime rounds in the same way as FormatRfc1123Date, so both texts name the same
    // second.
    const TDateTimeParts p = DecodeDateTime(value);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second);
    std::string result = buf;
    if (withZone)
        result += ZoneText();
    return result;
}

TDateTime Now()
{
    struct timespec ts
    {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local
    {
    };
    long offset = 0;
    if (localtime_r(&ts.tv_sec, &local) != nullptr)
        offset = local.tm_gmtoff;
    // Adding the zone offset to the Unix seconds makes the result read as local wall time; if the
    // zone lookup fails, the offset stays 0 and the value is UTC.
    return UnixToDateTime(static_cast<std::int64_t>(ts.tv_sec) + offset, ts.tv_nsec);
}

TDateTime NowUtc()
{
    struct timespec ts
    {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimespecToDateTime(ts);
}

const std::string& THttpDateCache::Text()
{
    // The key is the second FormatRfc1123Date would show: the value rounded
    // to the millisecond, as it rounds, with its fraction then dropped.
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    const TDateTime now = FClock();
    Split(now, dayNumber, msOfDay);
    // This count changes exactly when the printed text would, because both come from the same
    // Split of the same value.
    const std::int64_t second = dayNumber * 86400 + msOfDay / 1000;
    // FValid forces the first build, since the initial FSecond of 0 could match a real clock
    // value.
    if (!FValid || second != FSecond) {
        FText = FormatRfc1123Date(false, now);
        // No zone text is asked for; " GMT" is added here because the clock gives UTC.
        FText += " GMT";
        FSecond = second;
        FValid = true;
    }
    return FText;
}

const std::string& CurrentHttpDate()
{
    // One per thread: every loop thread answers on its own.
    thread_local THttpDateCache cache;
    // The reference stays valid until this thread calls again.
    return cache.Text();
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, TDateTime& value)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999)
        return false;
    // 60LL makes the sum 64-bit; the largest result, 86399999, becomes a fraction just below 1.
    const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
    value = Combine(DayNumber(year, month, day), static_cast<double>(ms) / kMSecsPerDay);
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond)
{
    TDateTime value = 0;
    if (!TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, value))
        return 0;
    return value;
}

TDateTimeParts DecodeDateTime(TDateTime value)
{
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    Split(value, dayNumber, msOfDay);
    return PartsOf(dayNumber, msOfDay);
}

int DayOfWeekIndex(TDateTime value)
{
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    Split(value, dayNumber, msOfDay);
    // Uses the same rounded day as FormatRfc1123Date, so both give the same weekday.
    return static_cast<int>(((dayNumber - 2) % 7 + 7) % 7);
}

TDateTime UnixToDateTime(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Fold whole seconds out of the nanoseconds first so that any pair
    // normalises to a day and a time of day.
    seconds += nanoseconds / 1000000000;
    nanoseconds %= 1000000000;
    if (nanoseconds < 0) {
        nanoseconds += 1000000000;
        --seconds;
    }
    // seconds -1 gives days -1 and secOfDay 86399, which is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t secOfDay = seconds % 86400;
    if (secOfDay < 0) {
        secOfDay += 86400;
        --days;
    }
    const double fraction =
        (static_cast<double>(secOfDay) + static_cast<double>(nanoseconds) / 1e9) / kSecondsPerDay;
    // Day numbers below 0 come out negative, with the time of day counted away from zero by
    // Combine.
    return Combine(days + static_cast<std::int64_t>(kUnixDateDelta), fraction);
}

TDateTime TimespecToDateTime(const struct timespec& ts)
{
    return UnixToDateTime(static_cast<std::int64_t>(ts.tv_sec), ts.tv_nsec);
}

std::int64_t DateTimeToUnix(TDateTime value)
{
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    Split(value, dayNumber, msOfDay);
    // The millisecond rounding of Split comes first, then the fraction of a second is dropped;
    // before 1970 the day part is negative while the seconds of the day still count forward.
    return (dayNumber - static_cast<std::int64_t>(kUnixDateDelta)) * 86400 + msOfDay / 1000;
}

struct timespec DateTimeToTimespec(TDateTime value)
{
    std::int64_t dayNumber = 0;
    std::int64_t msOfDay = 0;
    Split(value, dayNumber, msOfDay);
    struct timespec ts
    {
    };
    ts.tv_sec = static_cast<std::time_t>(
        (dayNumber - static_cast<std::int64_t>(kUnixDateDelta)) * 86400 + msOfDay / 1000);
    // Only millisecond precision survives: a value 1.5 s past a whole second gives tv_nsec
    // 500000000.
    ts.tv_nsec = static_cast<long>(msOfDay % 1000 * 1000000);
    return ts;
}
