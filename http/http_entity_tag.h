#pragma once
// The entity tag of a served document, derived from its last-write time and
// size only, so that it costs no read of the file and stays the same for as
// long as the file does:
//
//     "2024-01-15T10:30:00" + "12345"   ISO time (UTC, no zone) + size
//       -> CRC-32/BZIP2                  6BCC7DD0 (8 upper-case hex digits)
//       -> URL-safe Base64, no "="       NkJDQzdERDA
//       -> between double quotes         "NkJDQzdERDA"

#include <cstdint>
#include <string>

#include "util/http_date.h"

// The tag with its double quotes, or empty when the document has no bytes or
// no known time (lastModified 0): such documents carry no ETag line.
[[nodiscard]] std::string BuildEntityTag(TDateTime lastModified, std::int64_t docSize);
