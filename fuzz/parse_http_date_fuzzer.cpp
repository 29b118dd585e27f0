// The two readers of HTTP dates over arbitrary texts. ParseHttpDate, which
// conditional requests use, either refuses a text or gives a time inside
// the years 1 to 9999; ParseRfc1123Date gives 0 or a date of those years.

#include "util/http_date.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    constexpr std::int64_t kUntouched = 0x5A5A5A5A;
    std::int64_t seconds = kUntouched;
    if (ParseHttpDate(text, seconds)) {
        // 0001-01-01 and 9999-12-31 23:59:59 in Unix seconds.
        if (seconds < -62135596800 || seconds > 253402300799)
            std::abort();
    } else if (seconds != kUntouched) {
        std::abort();
    }

    const TDateTime value = ParseRfc1123Date(text);
    // Day 0 is 1899-12-30: year 1 starts at -693593, year 10000 at 2958466.
    if (!std::isfinite(value) || value < -693594 || value > 2958466)
        std::abort();
    return 0;
}
