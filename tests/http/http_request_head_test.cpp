/*
 * Runs ParseRequestHead over a table of request heads, each parsed whole and then cut to every
 * shorter length, and adds separate checks on the views it returns, its Connection flags and its
 * size limit. A Complete result is checked for consumed bytes, version number, body framing and
 * Content-Length. An Error result is checked for the HTTP status it carries. Every cut-off head,
 * erroneous ones included, must give NeedMore, so a malformed head is reported only once its
 * closing blank line has arrived; the size-limit test is the one place here where an error comes
 * sooner.
 */
#include "http/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table row, whose status decides which later fields the test compares. Complete rows are
// compared on every field but errorStatus. Error rows are compared on errorStatus alone, plus
// verNum when it is 505.
struct Case
{
    const char* name;
    std::string head;
    TParseStatus status;
    int errorStatus; // with Error
    int verNum;      // with Complete (and 505)
    TBodyFraming framing;
    std::int64_t contentLength;
};

using S = TParseStatus;
using F = TBodyFraming;

// The Complete rows come first, then the Error rows. 9223372036854775807 is the largest signed
// 64-bit value, so the row one above it must fail with 400. A repeated Content-Length passes only
// when every value, each item of a comma list included, is the same. A coding before chunked, or
// chunked sent twice, gives 501 rather than 400.
const Case kCases[] = {
    {"plain 1.1", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", S::Complete, 0, 11, F::None, 0},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", S::Complete, 0, 11, F::None, 0},
    {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", S::Complete, 0, 10, F::None, 0},
    {"no version means 1.0", "GET /\r\n\r\n", S::Complete, 0, 10, F::None, 0},
    {"1.x answers as 1.1", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", S::Complete, 0, 11, F::None, 0},
    {"words after the version", "GET / HTTP/1.1 extra words\r\nHost: h\r\n\r\n", S::Complete, 0, 11,
     F::None, 0},
    {"empty lines before", "\r\n\n\r\nGET / HTTP/1.0\r\n\r\n", S::Complete, 0, 10, F::None, 0},
    {"lower-case method kept", "get / HTTP/1.0\r\n\r\n", S::Complete, 0, 10, F::None, 0},
    {"Content-Length with OWS", "POST / HTTP/1.0\r\nContent-Length: \t 12 \r\n\r\n", S::Complete, 0,
     10, F::ContentLength, 12},
    {"Content-Length repeated alike",
     "POST / HTTP/1.0\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n", S::Complete, 0, 10,
     F::ContentLength, 5},
    {"Content-Length at 63 bits", "POST / HTTP/1.0\r\nContent-Length: 9223372036854775807\r\n\r\n",
     S::Complete, 0, 10, F::ContentLength, 9223372036854775807},
    {"chunked alone", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n",
     S::Complete, 0, 11, F::Chunked, 0},

    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", S::Error, 505, 11, F::None, 0},
    {"HTTP/0.9 with a version word", "GET / HTTP/0.9\r\n\r\n", S::Error, 505, 11, F::None, 0},
    {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"version with two digits", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"space inside the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", S::Error, 400, 0, F::None,
     0},
    {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"leading space", " GET / HTTP/1.1\r\nHost: h\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"method alone", "GET\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"method not a token", "GE\"T / HTTP/1.0\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"control in target", "GET /a\tb HTTP/1.0\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"NUL in a field", std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26), S::Error, 400, 0,
     F::None, 0},
    {"bare CR in a field", "GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"field without colon", "GET / HTTP/1.0\r\nNoColon\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"space before colon", "GET / HTTP/1.0\r\nHost : h\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"empty field name", "GET / HTTP/1.0\r\n: v\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"obs-fold", "GET / HTTP/1.0\r\nX: a\r\n b\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", S::Error, 400, 0, F::None, 0},
    {"two Hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", S::Error, 400, 0, F::None,
     0},
    {"Content-Length differs", "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     S::Error, 400, 0, F::None, 0},
    {"Content-Length list differs", "POST / HTTP/1.0\r\nContent-Length: 5, 6\r\n\r\n", S::Error,
     400, 0, F::None, 0},
    {"Content-Length signed", "POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\n", S::Error, 400, 0,
     F::None, 0},
    {"Content-Length empty", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", S::Error, 400, 0,
     F::None, 0},
    {"Content-Length letters", "POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", S::Error, 400, 0,
     F::None, 0},
    {"Content-Length beyond 63 bits",
     "POST / HTTP/1.0\r\nContent-Length: 9223372036854775808\r\n\r\n", S::Error, 400, 0, F::None,
     0},
    {"both framings",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     S::Error, 400, 0, F::None, 0},
    {"other coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     S::Error, 501, 0, F::None, 0},
    {"chunked twice",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     S::Error, 501, 0, F::None, 0},
};

TEST(ParseRequestHead, TableWholeAndSplitAtEveryOffset)
{
    for (const Case& c : kCases) {
        // Attaches the case name to every failure in this iteration, those from the prefix loop
        // included.
        SCOPED_TRACE(c.name);
        THttpRequestHead head;
        const TParseResult r = ParseRequestHead(c.head, head);
        // ASSERT ends the whole test on a status mismatch, since the field checks below only make
        // sense for the expected outcome.
        ASSERT_EQ(r.Status, c.status);
        if (c.status == S::Complete) {
            // Each table head ends exactly at its blank line, so Consumed must cover the whole
            // string.
            EXPECT_EQ(r.Consumed, c.head.size());
            EXPECT_EQ(head.HttpVerNum, c.verNum);
            EXPECT_EQ(head.Framing, c.framing);
            EXPECT_EQ(head.ContentLength, c.contentLength);
        } else {
            EXPECT_EQ(r.ErrorStatus, c.errorStatus);
            if (c.errorStatus == 505) {
                // A version that is recognised but refused still leaves HttpVerNum set to 11 on
                // the failed head, as both 505 rows expect.
                EXPECT_EQ(head.HttpVerNum, 11);
            }
        }
        // Every shorter prefix is only a head that has not fully arrived.
        for (std::size_t k = 0; k < c.head.size(); ++k) {
            THttpRequestHead partial;
            // k starts at 0, so even the empty input must report NeedMore. A fresh head for each
            // prefix keeps one attempt from feeding the next.
            const TParseResult p = ParseRequestHead(std::string_view(c.head).substr(0, k), partial);
            ASSERT_EQ(p.Status, S::NeedMore) << "prefix of " << k << " bytes";
        }
    }
}

TEST(ParseRequestHead, ViewsPointIntoTheInputAndStopAtTheHeadEnd)
{
    // The input opens with an empty line that is skipped, and ends with four bytes after the blank
    // line.
    const std::string bytes = "\r\nGET /x?q HTTP/1.1\r\nHost: h:80\r\nX-A:  v  \r\n\r\nNEXT";
    THttpRequestHead head;
    const TParseResult r = ParseRequestHead(bytes, head);
    ASSERT_EQ(r.Status, S::Complete);
    // Parsing stops at the end of the head, so the four trailing bytes are not consumed.
    EXPECT_EQ(r.Consumed, bytes.size() - 4);
    EXPECT_EQ(head.Method, "GET");
    EXPECT_EQ(head.Target, "/x?q");
    ASSERT_EQ(head.Fields.size(), 2u);
    // Each field is kept as its whole line without the line end, and the whitespace around its
    // value is left untouched.
    EXPECT_EQ(head.Fields[0], "Host: h:80");
    EXPECT_EQ(head.Fields[1], "X-A:  v  ");
    // These comparisons show Method and the fields are views into bytes, so head is only usable
    // while bytes is alive and unchanged.
    EXPECT_GE(head.Method.data(), bytes.data());
    EXPECT_LT(head.Fields[1].data(), bytes.data() + bytes.size());
}

TEST(ParseRequestHead, ConnectionIsATokenList)
{
    struct C
    {
        const char* name;
        const char* fields;
        bool close;
        bool keepAlive;
    };
    // Connection is read as a comma list of tokens compared without regard to case. Spaces around
    // commas are allowed, and tokens are gathered from every Connection field. Both flags can be
    // set at once, and a longer word such as closed matches neither.
    const C cases[] = {
        {"none", "", false, false},
        {"close any case", "Connection: CLOSE\r\n", true, false},
        {"keep-alive in a list", "Connection: Upgrade, Keep-Alive\r\n", false, true},
        {"close among others", "Connection: keep-alive ,close\r\n", true, true},
        {"two fields", "Connection: foo\r\nConnection: close\r\n", true, false},
        {"not a whole token", "Connection: closed\r\n", false, false},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        // The request line is HTTP/1.0, so no Host field is needed.
        const std::string bytes = std::string("GET / HTTP/1.0\r\n") + c.fields + "\r\n";
        THttpRequestHead head;
        ASSERT_EQ(ParseRequestHead(bytes, head).Status, S::Complete);
        EXPECT_EQ(head.ConnectionClose, c.close);
        EXPECT_EQ(head.ConnectionKeepAlive, c.keepAlive);
    }
}

TEST(ParseRequestHead, SizeLimit)
{
    // This one field alone is longer than kMaxRequestHeadSize, so the head is over the limit
    // whatever follows.
    const std::string field = "X: " + std::string(kMaxRequestHeadSize, 'a') + "\r\n";
    THttpRequestHead head;
    // Too large before its end arrived, and too large once whole.
    const TParseResult partial = ParseRequestHead("GET / HTTP/1.0\r\n" + field, head);
    EXPECT_EQ(partial.Status, S::Error);
    // The early rejection carries the same 400 as any malformed head.
    EXPECT_EQ(partial.ErrorStatus, 400);
    const TParseResult whole = ParseRequestHead("GET / HTTP/1.0\r\n" + field + "\r\n", head);
    EXPECT_EQ(whole.Status, S::Error);
    // Just within the limit.
    const std::string line = "GET / HTTP/1.0\r\n";
    // The request line is 16 bytes, and "X: " plus the two line ends add 7, so fits is exactly
    // kMaxRequestHeadSize long. A head of that size is still accepted, so the limit includes its
    // own value.
    const std::string fits =
        line + "X: " + std::string(kMaxRequestHeadSize - line.size() - 7, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kMaxRequestHeadSize);
    EXPECT_EQ(ParseRequestHead(fits, head).Status, S::Complete);
}

} // namespace
