#pragma once
// File time and size queries. Symbolic links are followed; a path holding a
// NUL byte names no file.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/http_date.h"

// Last-write time as a UTC day count; 0 when the path does not exist.
[[nodiscard]] TDateTime FileTimeUtc(std::string_view path);
// Size in bytes; -1 when the path does not exist.
[[nodiscard]] std::int64_t FileSize64(std::string_view path);
// Linux has no long-path prefix: the path is returned as given.
[[nodiscard]] std::string LongPathName(std::string_view path);
