// ParseRfc1123Date over arbitrary texts: no fault, and a result that is
// either 0 or a date of years 1 to 9999.

#include "util/http_date.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TDateTime value = ParseRfc1123Date(text);
    // Day 0 is 1899-12-30: year 1 starts at -693593, year 10000 at 2958466.
    if (!std::isfinite(value) || value < -693594 || value > 2958466)
        std::abort();
    return 0;
}
