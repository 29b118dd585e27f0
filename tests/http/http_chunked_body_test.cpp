/*
 * Tests DecodeChunkedBody, which reads a chunked body incrementally through a TChunkedBodyState
 * kept between calls. Each table row is split in two at every offset from 0 through its whole
 * length, so every place the decoder can stop is resumed from. A complete body must consume
 * exactly up to the next request's bytes, and each error must carry status 400. A separate test
 * feeds trailer lines until the trailer limit is passed.
 */
#include "http/http_chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case
{
    const char* name;
    std::string body; // the body, then "NEXT" belonging to the next request
    TParseStatus status;
    // Checked only for Complete rows: the sum of the chunk sizes, such as 0xa + 0x1F = 10 + 31 =
    // 41.
    std::uint64_t dataBytes;
};

using S = TParseStatus;

// NeedMore rows stop before the body ends: 7fffffffffffffff is accepted as a size, while
// 8000000000000000, one more, passes 63 bits and is an error; the too-long size line is "1;" plus
// kMaxChunkSizeLine more bytes.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\nNEXT", S::Complete, 5},
    {"two chunks, hex", "a\r\n0123456789\r\n1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\nNEXT",
     S::Complete, 41},
    {"last chunk only", "0\r\n\r\nNEXT", S::Complete, 0},
    {"bare LF", "3\nabc\n0\n\nNEXT", S::Complete, 3},
    {"extensions", "3;name=v;x\r\nabc\r\n0 ; last\r\n\r\nNEXT", S::Complete, 3},
    {"trailers", "3\r\nabc\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nNEXT", S::Complete, 3},
    {"leading zeros", "0003\r\nabc\r\n000\r\n\r\nNEXT", S::Complete, 3},
    {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\nNEXT", S::Complete, 4},
    {"largest size", "7fffffffffffffff\r\n", S::NeedMore, 0},

    {"no digits", "\r\n", S::Error, 0},
    {"not hex", "g\r\n", S::Error, 0},
    {"signed", "-1\r\n", S::Error, 0},
    {"beyond 63 bits", "8000000000000000\r\n", S::Error, 0},
    {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", S::Error, 0},
    {"bare CR after size", "3\rabc", S::Error, 0},
    {"NUL in a size line", std::string("3;\0\r\n", 5), S::Error, 0},
    {"bare CR in trailer", "0\r\nX: a\rb\r\n\r\n", S::Error, 0},
    {"size line too long", "1;" + std::string(kMaxChunkSizeLine, 'e') + "\r\n", S::Error, 0},
};

TParseResult DecodeInTwo(std::string_view bytes, std::size_t split, TChunkedBodyState& state,
                         std::size_t& consumed)
{
    TParseResult r = DecodeChunkedBody(bytes.substr(0, split), state);
    consumed = r.Consumed;
    // If the first part already finishes or fails, that result stands and the second part is never
    // fed.
    if (r.Status != S::NeedMore)
        return r;
    // A NeedMore result must take every offered byte, since the second call starts right after
    // them.
    EXPECT_EQ(r.Consumed, split);
    r = DecodeChunkedBody(bytes.substr(split), state);
    consumed += r.Consumed;
    return r;
}

TEST(DecodeChunkedBody, TableWholeAndSplitAtEveryOffset)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.body.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            TChunkedBodyState state;
            std::size_t consumed = 0;
            const TParseResult r = DecodeInTwo(c.body, split, state, consumed);
            ASSERT_EQ(r.Status, c.status);
            if (c.status == S::Complete) {
                // What the decoder left unconsumed must be exactly the next request's "NEXT".
                EXPECT_EQ(c.body.substr(consumed), "NEXT");
                EXPECT_EQ(state.DataBytes, c.dataBytes);
            }
            if (c.status == S::Error) {
                EXPECT_EQ(r.ErrorStatus, 400);
            }
        }
    }
}

TEST(DecodeChunkedBody, TrailersAreBounded)
{
    TChunkedBodyState state;
    ASSERT_EQ(DecodeChunkedBody("0\r\n", state).Status, S::NeedMore);
    const std::string line = "X: " + std::string(1000, 'v') + "\r\n";
    TParseResult r;
    // Each line is 3 + 1000 + 2 = 1005 bytes; lines go on until the total passes
    // kMaxChunkedTrailerSize, stopping early at the first result that is not NeedMore, which must
    // be Error.
    for (std::size_t total = 0; total <= kMaxChunkedTrailerSize; total += line.size()) {
        r = DecodeChunkedBody(line, state);
        if (r.Status != S::NeedMore)
            break;
    }
    EXPECT_EQ(r.Status, S::Error);
}

} // namespace
