// The command line of tamberlux-serve.

#include "app/serve_options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Lets tests write argument lists in braces.
TServeOptions Parse(std::vector<std::string_view> args)
{
    return ParseServeOptions(args);
}

} // namespace

TEST(ServeOptions, PortMustBeASixteenBitNumber)
{
    struct Case
    {
        const char* name;
        std::vector<std::string_view> args;
        bool accepted;
        const char* port;
    };
    // Accepted rows give the expected Port text. Every rejected row must produce an error naming
    // the range 0 to 65535.
    const Case kCases[] = {
        {"default", {}, true, "16010"},
        {"zero picks a free port", {"--port", "0"}, true, "0"},
        {"highest", {"--port=65535"}, true, "65535"},
        {"one above", {"--port", "65536"}, false, ""},
        {"low bits would be 4464", {"--port", "70000"}, false, ""},
        {"beyond 32 bits", {"--port", "4294967297"}, false, ""},
        {"empty", {"--port="}, false, ""},
        {"negative", {"--port", "-1"}, false, ""},
        {"trailing text", {"--port", "80x"}, false, ""},
        {"blank", {"--port", " 80"}, false, ""},
        {"service name", {"--port", "http"}, false, ""},
    };
    for (const Case& c : kCases) {
        // The case name is attached to every failure reported inside this loop.
        SCOPED_TRACE(c.name);
        const TServeOptions options = Parse(c.args);
        if (c.accepted) {
            EXPECT_EQ(options.Action, TServeAction::saServe);
            EXPECT_EQ(options.Port, c.port);
        } else {
            EXPECT_EQ(options.Action, TServeAction::saUsageError);
            EXPECT_NE(options.Error.find("0 to 65535"), std::string::npos) << options.Error;
        }
    }
}

TEST(ServeOptions, HiddenFlagIsOffUnlessGiven)
{
    // Without the flag, hidden files are not served.
    EXPECT_FALSE(Parse({"/srv"}).ServeHidden);
    const TServeOptions options = Parse({"--hidden", "/srv"});
    EXPECT_EQ(options.Action, TServeAction::saServe);
    EXPECT_TRUE(options.ServeHidden);
    EXPECT_EQ(options.Dir, "/srv");
    // After "--" it is a folder name.
    const TServeOptions folder = Parse({"--", "--hidden"});
    EXPECT_FALSE(folder.ServeHidden);
    EXPECT_EQ(folder.Dir, "--hidden");
    // The flag takes no value, so "--hidden=yes" is a usage error.
    EXPECT_EQ(Parse({"--hidden=yes"}).Action, TServeAction::saUsageError);
    EXPECT_NE(ServeUsageText().find("--hidden"), std::string::npos);
}
