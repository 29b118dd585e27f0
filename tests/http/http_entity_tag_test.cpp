#include "http/http_entity_tag.h"

#include <gtest/gtest.h>

TEST(BuildEntityTag, TagsFromTimeAndSize)
{
    const TDateTime t = EncodeDateTime(2024, 1, 15, 10, 30, 0);
    struct Case
    {
        const char* name;
        TDateTime lastModified;
        std::int64_t size;
        const char* tag;
    };
    const Case kCases[] = {
        // "2024-01-15T10:30:0012345" hashes to 6BCC7DD0.
        {"reference document", t, 12345, "\"NkJDQzdERDA\""},
        // Sizes past 4 GiB are written in full, so they hash differently
        // from their low 32 bits.
        {"five GiB", t, 5368709120, "\"MzE2RTBFQTU\""},
        {"empty document", t, 0, ""},
        {"negative size (not found)", t, -1, ""},
        {"unknown time", 0, 12345, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildEntityTag(c.lastModified, c.size), c.tag);
    }
}

TEST(BuildEntityTag, FractionsOfASecondDoNotChangeTheTag)
{
    // File times carry nanoseconds; the tag is defined on whole seconds.
    const TDateTime t = EncodeDateTime(2024, 1, 15, 10, 30, 0, 400);
    EXPECT_EQ(BuildEntityTag(t, 12345), "\"NkJDQzdERDA\"");
}
