/*
 * Tests the conditional request helpers: ReadConditionalFields gathers If-Match, If-None-Match,
 * If-Modified-Since and If-Unmodified-Since from header lines, EvaluateConditions weighs them
 * against a document's tag and modification time, and IfRangeHolds decides whether If-Range still
 * applies. Every evaluation case goes through ReadConditionalFields first, so the field reading is
 * exercised there too. Times are whole seconds, and kLastModified is the moment every date string
 * is measured against.
 */
#include "http/http_conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kLastModified = 784111777;
// kAtLm equals kLastModified, kBeforeLm is one second earlier, and kAfterLm one second later in
// the RFC 850 form with a two-digit year.
constexpr const char* kAtLm = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBeforeLm = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfterLm = "Sunday, 06-Nov-94 08:49:38 GMT";
// The document's strong tag; its weak form is W/"abc".
constexpr const char* kTag = "\"abc\"";

} // namespace

TEST(ReadConditionalFields, CollectsTheFourFields)
{
    // Names match in any case, surrounding whitespace is dropped, and repeated If-None-Match
    // values are joined with ", ".
    const TConditionalFields f = ReadConditionalFields({
        "Host: x",
        "if-match: \"a\"",
        "If-None-Match:\t\"b\" ",
        "IF-NONE-MATCH: \"c\"",
        "If-Modified-Since: Sun Nov  6 08:49:37 1994",
        "If-Unmodified-Since: not a date",
        "If-Range: \"d\"",
    });
    EXPECT_EQ(f.IfMatch, "\"a\"");
    EXPECT_EQ(f.IfNoneMatch, "\"b\", \"c\"");
    // The asctime form parses to the same second as kLastModified.
    EXPECT_EQ(f.IfModifiedSince, kLastModified);
    // A date that does not parse leaves the field empty instead of failing the read.
    EXPECT_FALSE(f.IfUnmodifiedSince);

    // A date field sent twice is dropped altogether; neither copy is used.
    const TConditionalFields twice =
        ReadConditionalFields({std::string("If-Modified-Since: ") + kAtLm,
                               std::string("If-Modified-Since: ") + kAtLm});
    EXPECT_FALSE(twice.IfModifiedSince);
    EXPECT_FALSE(ReadConditionalFields({"Host: x"}).IfMatch);
}

TEST(EvaluateConditions, FollowsTheOrderOfPrecedence)
{
    using enum TConditionOutcome;
    struct Case
    {
        const char* name;
        std::vector<std::string> lines;
        bool safeMethod;
        TConditionOutcome outcome;
    };
    const auto line = [](const char* name, const char* value) {
        return std::string(name) + ": " + value;
    };
    // The rows follow the precedence: If-Match, or If-Unmodified-Since when there is no If-Match;
    // then If-None-Match, or If-Modified-Since when there is no If-None-Match. If-Match compares
    // strongly, so a weak tag fails, while If-None-Match compares weakly. On an unsafe method a
    // matching If-None-Match fails the precondition and If-Modified-Since is ignored. In the last
    // row If-Match holds, so the failing If-Unmodified-Since is never looked at, and the matching
    // If-None-Match gives coNotModified.
    const Case kCases[] = {
        {"no conditions", {}, true, coProceed},
        // If-Match
        {"If-Match holds", {line("If-Match", kTag)}, true, coProceed},
        {"If-Match fails", {line("If-Match", "\"zzz\"")}, true, coPreconditionFailed},
        {"If-Match star", {line("If-Match", "*")}, true, coProceed},
        {"If-Match weak never matches", {line("If-Match", "W/\"abc\"")}, true,
         coPreconditionFailed},
        {"If-Match beats If-None-Match", {line("If-Match", "\"z\""), line("If-None-Match", kTag)},
         true, coPreconditionFailed},
        // If-Unmodified-Since
        {"unmodified since", {line("If-Unmodified-Since", kAtLm)}, true, coProceed},
        {"modified since", {line("If-Unmodified-Since", kBeforeLm)}, true, coPreconditionFailed},
        {"If-Unmodified-Since invalid", {line("If-Unmodified-Since", "yesterday")}, true,
         coProceed},
        {"If-Unmodified-Since ignored with If-Match",
         {line("If-Match", kTag), line("If-Unmodified-Since", kBeforeLm)}, true, coProceed},
        // If-None-Match
        {"If-None-Match matches", {line("If-None-Match", kTag)}, true, coNotModified},
        {"If-None-Match matches weakly", {line("If-None-Match", "W/\"abc\"")}, true,
         coNotModified},
        {"If-None-Match star", {line("If-None-Match", "*")}, true, coNotModified},
        {"If-None-Match other", {line("If-None-Match", "\"zzz\"")}, true, coProceed},
        {"If-None-Match on an unsafe method", {line("If-None-Match", kTag)}, false,
         coPreconditionFailed},
        {"If-None-Match hides If-Modified-Since",
         {line("If-None-Match", "\"zzz\""), line("If-Modified-Since", kAtLm)}, true, coProceed},
        // If-Modified-Since
        {"not modified since (equal)", {line("If-Modified-Since", kAtLm)}, true, coNotModified},
        {"not modified since (later)", {line("If-Modified-Since", kAfterLm)}, true,
         coNotModified},
        {"modified since", {line("If-Modified-Since", kBeforeLm)}, true, coProceed},
        {"If-Modified-Since invalid", {line("If-Modified-Since", "Sun, 06 Nov 1994")}, true,
         coProceed},
        {"If-Modified-Since on an unsafe method", {line("If-Modified-Since", kAtLm)}, false,
         coProceed},
        // Both date conditions pass on to the tag conditions.
        {"all four, passing to 304",
         {line("If-Match", kTag), line("If-Unmodified-Since", kBeforeLm),
          line("If-None-Match", kTag), line("If-Modified-Since", kBeforeLm)},
         true, coNotModified},
    };
    // The document carries kTag and kLastModified; the final true lets If-Modified-Since count.
    const TDocumentValidators current{kTag, kLastModified};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EvaluateConditions(ReadConditionalFields(c.lines), current, c.safeMethod, true),
                  c.outcome);
    }
}

TEST(EvaluateConditions, WithoutTagOrTime)
{
    using enum TConditionOutcome;
    // With no tag a listed If-Match tag cannot match, yet * still proceeds and If-None-Match: *
    // still gives coNotModified; with no time both date conditions are skipped.
    const TDocumentValidators none{"", std::nullopt};
    const auto eval = [&](std::vector<std::string> lines) {
        return EvaluateConditions(ReadConditionalFields(lines), none, true, true);
    };
    EXPECT_EQ(eval({"If-Match: \"abc\""}), coPreconditionFailed);
    EXPECT_EQ(eval({"If-Match: *"}), coProceed);
    EXPECT_EQ(eval({"If-None-Match: *"}), coNotModified);
    EXPECT_EQ(eval({std::string("If-Modified-Since: ") + kAfterLm}), coProceed);
    EXPECT_EQ(eval({std::string("If-Unmodified-Since: ") + kBeforeLm}), coProceed);

    // The server set to ignore If-Modified-Since.
    const TDocumentValidators current{kTag, kLastModified};
    // With the last argument false, If-Modified-Since is ignored, so an unchanged document
    // proceeds in full.
    EXPECT_EQ(EvaluateConditions(
                  ReadConditionalFields({std::string("If-Modified-Since: ") + kAtLm}), current,
                  true, false),
              coProceed);
}

TEST(IfRangeHolds, StrongTagOrExactOldEnoughDate)
{
    struct Case
    {
        const char* name;
        const char* field;
        const char* currentTag;
        std::int64_t now;
        bool holds;
    };
    // A minute after the modification, old enough for an exact date to count.
    const std::int64_t later = kLastModified + 60;
    // A tag must be the whole field and strong on both sides; a date must equal the modification
    // time exactly, in any accepted form, and that time must be at least one second before now, so
    // now equal to kLastModified is too fresh.
    const Case kCases[] = {
        {"current strong tag", "\"abc\"", "\"abc\"", later, true},
        {"other tag", "\"abd\"", "\"abc\"", later, false},
        {"tag in a longer value", "\"abc\", \"x\"", "\"abc\"", later, false},
        {"weak tag sent", "W/\"abc\"", "\"abc\"", later, false},
        {"current tag weak", "W/\"abc\"", "W/\"abc\"", later, false},
        {"current weak, strong form sent", "\"abc\"", "W/\"abc\"", later, false},
        {"exact date", kAtLm, "\"abc\"", later, true},
        {"exact date in asctime form", "Sun Nov  6 08:49:37 1994", "\"abc\"", later, true},
        {"exact date, one second old", kAtLm, "\"abc\"", kLastModified + 1, true},
        {"exact date, too fresh", kAtLm, "\"abc\"", kLastModified, false},
        {"later date", kAfterLm, "\"abc\"", later, false},
        {"earlier date", kBeforeLm, "\"abc\"", later, false},
        {"garbage", "whenever", "\"abc\"", later, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IfRangeHolds(c.field, {c.currentTag, kLastModified}, c.now), c.holds);
    }
    // Without a modification time no date can hold.
    EXPECT_FALSE(IfRangeHolds(kAtLm, {"\"abc\"", std::nullopt}, kLastModified + 60));
}
