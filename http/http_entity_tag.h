#pragma once
// Entity tags and their comparison.
//
// A tag is a CRC-32/BZIP2 of a text that names the version of a document,
// written as 8 upper-case hex digits, URL-safe Base64 without "=", and put
// between double quotes (always 13 characters):
//
//     "2024-01-15T10:30:00" + "12345"   stream: ISO time (UTC) + size
//     "1705314600.123456789-12345-987"  file: mtime s.ns - size - inode
//       -> CRC-32/BZIP2                  6BCC7DD0
//       -> URL-safe Base64, no "="       NkJDQzdERDA
//       -> between double quotes         "NkJDQzdERDA"
//
// A file's tag takes the modification time to the nanosecond and the inode
// as well as the size, so that a file rewritten within the same second, or
// replaced by another file of the same size, gets another tag. A file whose
// time lies less than a second before the answer is tagged weak (W/"..."):
// its file system may keep times too coarse to tell a second write apart,
// so such a tag must never vouch for the bytes (If-Range, If-Match).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "util/http_date.h"

// The tag of a stream handed over by an application, from its last-write
// time in whole seconds and its size; empty when the stream has no bytes or
// no known time (lastModified 0): such answers carry no ETag line.
[[nodiscard]] std::string BuildEntityTag(TDateTime lastModified, std::int64_t docSize);

// What tells one version of a file from another.
struct TFileVersion
{
    struct timespec MTime
    {
    };
    std::int64_t Size = 0;
    std::uint64_t Inode = 0;
};

// The strong tag of a file version; empty for an empty file, which carries
// no ETag line.
[[nodiscard]] std::string BuildFileEntityTag(const TFileVersion& version);

// True when a file modified at mtime may still change unseen within the
// same timestamp as seen at now: less than one second has passed (or the
// time lies ahead of the clock).
[[nodiscard]] bool IsFreshModification(const struct timespec& mtime, const struct timespec& now);

// "W/" + tag.
[[nodiscard]] std::string WeakEntityTag(std::string_view strongTag);

// Whether a field value of If-Match or If-None-Match names the current tag.
// The value is "*" (any current version of an existing document matches,
// even one without a tag) or a comma-separated list of entity tags; tags are
// compared as tags, never as substrings. Strong comparison: both tags strong
// and the same characters. Weak comparison: the same characters once "W/" is
// set aside. A value that is not such a list matches nothing. currentTag is
// empty when the document has no tag.
[[nodiscard]] bool EntityTagListMatches(std::string_view fieldValue, std::string_view currentTag,
                                        bool weakComparison);
