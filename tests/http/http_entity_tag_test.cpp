/*
 * Table-driven tests for the entity-tag helpers. They cover tags built from a modification time
 * and a size, tags built from a file version, the check for a modification less than a second old,
 * and matching an If-Match style list of tags in strong and weak modes. Each table row runs under
 * SCOPED_TRACE with its name, so a failure points at its row. The tests share no state and can run
 * in any order.
 */
#include "http/http_entity_tag.h"

#include <gtest/gtest.h>

TEST(BuildEntityTag, TagsFromTimeAndSize)
{
    // Whole-second reference time. The fraction test below adds 400 to it and must reach the same
    // tag.
    const TDateTime t = EncodeDateTime(2024, 1, 15, 10, 30, 0);
    struct Case
    {
        const char* name;
        TDateTime lastModified;
        std::int64_t size;
        const char* tag;
    };
    // An empty tag means no tag is offered. A zero size, a negative size or a zero time each
    // produce one.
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
    // The expected value matches the reference row, so the fractional part of the time is dropped
    // before hashing.
    EXPECT_EQ(BuildEntityTag(t, 12345), "\"NkJDQzdERDA\"");
}

TEST(BuildFileEntityTag, EveryPartOfTheVersionChangesTheTag)
{
    const TFileVersion base{{1705314600, 100000000}, 8, 4242};
    const std::string tag = BuildFileEntityTag(base);
    // Thirteen characters: the two quotes checked below plus eleven between them.
    ASSERT_EQ(tag.size(), 13u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // A second call on the same version must give the same tag.
    EXPECT_EQ(BuildFileEntityTag(base), tag);

    struct Case
    {
        const char* name;
        TFileVersion version;
    };
    // Each row differs from the base in exactly one field.
    const Case kCases[] = {
        {"same second, later write", {{1705314600, 600000000}, 8, 4242}},
        {"nanoseconds written in nine digits", {{1705314600, 10000000}, 8, 4242}},
        {"another size", {{1705314600, 100000000}, 9, 4242}},
        {"replaced by another file", {{1705314600, 100000000}, 8, 4243}},
        {"another second", {{1705314601, 100000000}, 8, 4242}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(BuildFileEntityTag(c.version), tag);
    }
    // A zero size gives no tag, even with a valid time and third field.
    EXPECT_EQ(BuildFileEntityTag({{1705314600, 0}, 0, 1}), "");
}

TEST(IsFreshModification, LessThanASecondAgoIsFresh)
{
    // The reference instant is 1000.5 seconds.
    const struct timespec now{1000, 500000000};
    struct Case
    {
        const char* name;
        struct timespec mtime;
        bool fresh;
    };
    // The boundary is strict. 999.500000001 is 0.999999999 s before now and counts as fresh, while
    // 999.5 is exactly 1 s before and does not. A time ahead of now also counts as fresh.
    const Case kCases[] = {
        {"same instant", {1000, 500000000}, true},
        {"just under a second", {999, 500000001}, true},
        {"exactly a second", {999, 500000000}, false},
        {"long ago", {10, 0}, false},
        {"ahead of the clock", {2000, 0}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsFreshModification(c.mtime, now), c.fresh);
    }
}

TEST(EntityTagListMatches, ComparesTagsNotSubstrings)
{
    struct Case
    {
        const char* name;
        const char* field;
        const char* current;
        bool strong; // result of the strong comparison
        bool weak;   // result of the weak comparison
    };
    // Strong mode rejects a weak tag on either side, and weak mode ignores an upper-case W/
    // prefix. A lone "*" matches anything, even an empty current tag, but "*" among other members
    // makes the list invalid. Any malformed member fails the whole list, even after a match. An
    // empty current tag never matches a real tag.
    const Case kCases[] = {
        {"same tag", "\"abc\"", "\"abc\"", true, true},
        {"among others", "\"x\", \"abc\" ,\"y\"", "\"abc\"", true, true},
        {"empty members", " , \"abc\",, ", "\"abc\"", true, true},
        {"other tag", "\"abd\"", "\"abc\"", false, false},
        {"substring of a member", "\"abcd\"", "\"abc\"", false, false},
        {"unquoted", "abc", "\"abc\"", false, false},
        {"member inside a longer text", "x\"abc\"", "\"abc\"", false, false},
        {"weak in the list", "W/\"abc\"", "\"abc\"", false, true},
        {"current is weak", "\"abc\"", "W/\"abc\"", false, true},
        {"both weak", "W/\"abc\"", "W/\"abc\"", false, true},
        {"star", "*", "\"abc\"", true, true},
        {"star without a current tag", " * ", "", true, true},
        {"star among tags is no list", "\"abc\", *", "\"abc\"", false, false},
        {"no current tag", "\"abc\"", "", false, false},
        {"unterminated", "\"abc", "\"abc\"", false, false},
        {"lower-case weak prefix", "w/\"abc\"", "\"abc\"", false, false},
        {"fault after a match", "\"abc\", junk", "\"abc\"", false, false},
        {"empty value", "", "\"abc\"", false, false},
        {"empty tag", "\"\"", "\"\"", true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntityTagListMatches(c.field, c.current, false), c.strong);
        EXPECT_EQ(EntityTagListMatches(c.field, c.current, true), c.weak);
    }
}
